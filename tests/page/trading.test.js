'use strict';
// Trading hotkeys, the order bar and its symbol lookup.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

function quote(fields) {
  return { symbol: 'AAPL', bid: null, ask: null, last: null, timestamp: null, volume: null, ...fields };
}

async function setField(page, selector, value) {
  await page.fill(selector, value);
  await page.evaluate(() => document.activeElement.blur());
}

// What the program answers an order with: the page shows it as it stands.
const SENT = 'Sent as the program says';

// Each case trades its own symbol, so quotes cached by earlier cases do not leak into it.
const HOTKEY_CASES = [
  {
    name: 'a zero bid falls back to the last price',
    symbol: 'ZB',
    binding: { action: 'limit_buy', quantity: 1, price_offset: 0.05 },
    quote: { bid: 0, ask: 20.3, last: 20.1 },
    call: ['place_order', { symbol: 'ZB', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 20.15, tif: 'DAY' }],
    status: SENT,
  },
  {
    name: 'a sell is priced off the ask and rounded to cents',
    symbol: 'RC',
    binding: { action: 'limit_sell', quantity: 1, price_offset: 0.01 },
    quote: { bid: 3.3, ask: 3.333 },
    call: ['place_order', { symbol: 'RC', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 3.32, tif: 'DAY' }],
    status: SENT,
  },
  {
    name: 'a half cent rounds up although it is stored just below',
    symbol: 'HC',
    binding: { action: 'limit_buy', quantity: 1, price_offset: 0.005 },
    quote: { bid: 1 },
    call: ['place_order', { symbol: 'HC', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 1.01, tif: 'DAY' }],
    status: SENT,
  },
  {
    name: 'a limit that comes to below zero sends nothing',
    symbol: 'PN',
    binding: { action: 'limit_sell', quantity: 1, price_offset: 0.05 },
    quote: { bid: 0.01, ask: 0.03 },
    call: null,
    status: 'No price data',
  },
  {
    name: 'a limit without a quote sends nothing',
    symbol: 'NQ',
    binding: { action: 'limit_sell', quantity: 1, price_offset: 0.05 },
    call: null,
    status: 'No price data',
  },
  {
    name: 'a close leaves the price to the program, with the default offset',
    symbol: 'NQ',
    binding: { action: 'close_position', quantity: null, price_offset: null },
    call: ['close_symbol_position', { symbol: 'NQ', fraction: 1, offset: 0.02 }],
    status: SENT,
  },
  {
    name: 'closing half names the offset of its binding',
    symbol: 'CH',
    binding: { action: 'close_half', quantity: null, price_offset: 0.05 },
    quote: { bid: 10, ask: 10.1 },
    positions: [{ symbol: 'CH', quantity: 300 }],
    call: ['close_symbol_position', { symbol: 'CH', fraction: 0.5, offset: 0.05 }],
    status: SENT,
  },
  {
    name: 'a close the program finds already working says so',
    symbol: 'CS',
    binding: { action: 'close_position', quantity: null, price_offset: 0.05 },
    positions: [{ symbol: 'CS', quantity: -300 }],
    closeAnswer: { error: 'CS: 300 already working to close' },
    call: ['close_symbol_position', { symbol: 'CS', fraction: 1, offset: 0.05 }],
    status: 'Error: CS: 300 already working to close',
  },
  {
    name: 'a binding quantity of 0 falls back to the quantity field',
    symbol: 'QF',
    binding: { action: 'market_sell', quantity: 0, price_offset: null },
    qtyField: '7',
    call: ['place_order', { symbol: 'QF', side: 'SELL', orderType: 'MARKET', quantity: 7, price: null, tif: 'DAY' }],
    status: SENT,
  },
  {
    name: 'no quantity anywhere',
    symbol: 'QF',
    binding: { action: 'market_buy', quantity: null, price_offset: null },
    qtyField: '',
    call: null,
    status: 'No quantity',
  },
  {
    name: 'the full buying power at the ask',
    symbol: 'BP',
    binding: { action: 'fill_full_bp', quantity: null, price_offset: null },
    quote: { bid: 2.9, ask: 3 },
    metrics: { stockBuyingPower: 1000 },
    call: null,
    status: '100% BP = 333 shares @ $3.00',
    qty: '333',
  },
  {
    name: 'half the buying power at the last price when there is no ask',
    symbol: 'BL',
    binding: { action: 'fill_half_bp', quantity: null, price_offset: null },
    quote: { ask: 0, last: 4 },
    metrics: { stockBuyingPower: 1000 },
    call: null,
    status: '50% BP = 125 shares @ $4.00',
    qty: '125',
  },
  {
    name: 'buying power too small for one share',
    symbol: 'BS',
    binding: { action: 'fill_full_bp', quantity: null, price_offset: null },
    quote: { ask: 500 },
    metrics: { stockBuyingPower: 100 },
    call: null,
    status: 'Qty too small',
  },
  {
    name: 'an unknown action',
    symbol: 'UA',
    binding: { action: 'teleport', quantity: 1, price_offset: null },
    call: null,
    status: 'Unknown action: teleport',
  },
  {
    name: 'a failed order shows the error',
    symbol: 'FO',
    binding: { action: 'market_buy', quantity: 5, price_offset: null },
    placeOrder: { error: 'HTTP error: HTTP 400 from x: <b>no</b>' },
    call: ['place_order', { symbol: 'FO', side: 'BUY', orderType: 'MARKET', quantity: 5, price: null, tif: 'DAY' }],
    status: 'Error: HTTP error: HTTP 400 from x: <b>no</b>',
  },
  {
    name: 'a refusal by the risk limits shows as it stands',
    symbol: 'RL',
    binding: { action: 'limit_buy', quantity: 1250, price_offset: null },
    quote: { bid: 100, ask: 100.05 },
    placeOrder: { error: 'Blocked: order value 125,000.00 is over max_order_value 50,000.00' },
    call: ['place_order', { symbol: 'RL', side: 'BUY', orderType: 'LIMIT', quantity: 1250, price: 100, tif: 'DAY' }],
    status: 'Blocked: order value 125,000.00 is over max_order_value 50,000.00',
  },
  {
    name: 'a close half refused by the risk limits',
    symbol: 'RH',
    binding: { action: 'close_half', quantity: null, price_offset: null },
    positions: [{ symbol: 'RH', quantity: 3000 }],
    closeAnswer: { error: 'Blocked: order quantity 1,500 is over max_order_quantity 1,000' },
    call: ['close_symbol_position', { symbol: 'RH', fraction: 0.5, offset: 0.02 }],
    status: 'Blocked: order quantity 1,500 is over max_order_quantity 1,000',
  },
  {
    name: 'a limit hotkey refuses a stale quote',
    symbol: 'SQ',
    binding: { action: 'limit_buy', quantity: 1, price_offset: 0.05 },
    quote: { bid: 10, ask: 10.1, receivedMs: h.START_TIME - 3600 * 1000 },
    call: null,
    statusMatch: /^SQ quote is 36\d\d\.\d s old; not priced$/,
  },
  {
    name: 'a market hotkey still goes on a stale quote',
    symbol: 'SM',
    binding: { action: 'market_buy', quantity: 1, price_offset: null },
    quote: { bid: 10, ask: 10.1, receivedMs: h.START_TIME - 3600 * 1000 },
    call: ['place_order', { symbol: 'SM', side: 'BUY', orderType: 'MARKET', quantity: 1, price: null, tif: 'DAY' }],
    status: SENT,
  },
  {
    name: 'an order whose request got no answer is shown as unconfirmed',
    symbol: 'UC',
    binding: { action: 'market_buy', quantity: 77, price_offset: null },
    placeOrder: { error: 'Unconfirmed: UC BUY 77 got no answer (HTTP error: timed out); it may be live and is not sent again' },
    call: ['place_order', { symbol: 'UC', side: 'BUY', orderType: 'MARKET', quantity: 77, price: null, tif: 'DAY' }],
    status: 'Unconfirmed: UC BUY 77 got no answer (HTTP error: timed out); it may be live and is not sent again',
    statusClass: 'unconfirmed',
  },
  {
    name: 'cancel the symbol\'s orders',
    symbol: 'CO',
    binding: { action: 'cancel_symbol', quantity: null, price_offset: null },
    call: ['cancel_orders', { symbol: 'CO' }],
    status: SENT,
  },
  {
    name: 'flatten the symbol at the binding\'s offset',
    symbol: 'FS',
    binding: { action: 'flatten_symbol', quantity: null, price_offset: 0.03 },
    call: ['flatten', { symbol: 'FS', offset: 0.03 }],
    status: SENT,
  },
  {
    name: 'cancel everything needs no symbol',
    symbol: '',
    binding: { action: 'cancel_all', quantity: null, price_offset: null },
    call: ['cancel_orders', {}],
    status: SENT,
  },
  {
    name: 'nothing is sent without a symbol',
    symbol: '  ',
    binding: { action: 'market_buy', quantity: 5, price_offset: null },
    call: null,
    status: 'Enter symbol first',
  },
  {
    name: 'nothing is sent while disconnected',
    symbol: 'DC',
    binding: { action: 'market_buy', quantity: 5, price_offset: null },
    disconnect: true,
    call: null,
    status: 'Not connected',
  },
];

test('flatten everything asks for the same key again and says what it will do', async () => {
  const { page, context, errors } = await h.openConnected(browser, {});
  await h.setAnswer(page, 'get_hotkeys', { value: [{ key: 'F9', action: 'flatten_all', quantity: null, price_offset: null }] });
  await h.setAnswer(page, 'flatten_preview', { value: { positions: 3, orders: 5 } });
  await h.setAnswer(page, 'flatten', { value: SENT });
  await h.emit(page, 'hotkeys-updated', null);
  await h.clearCalls(page);
  await page.keyboard.press('F9');
  await h.settle(page);
  assert.equal(await h.text(page, '#ob-status'), 'Press again to flatten 3 positions and cancel 5 orders');
  assert.equal(await page.evaluate(() => {
    const status = document.getElementById('ob-status');
    return status.scrollWidth <= status.clientWidth;
  }), true, 'the prompt is read whole');
  assert.deepEqual(await h.callsOf(page, 'flatten'), []);
  await page.keyboard.press('F9');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'flatten'), [{ offset: 0.02 }]);
  assert.equal(await h.text(page, '#ob-status'), SENT);
  // Nothing to do arms nothing.
  await h.setAnswer(page, 'flatten_preview', { value: { positions: 0, orders: 0 } });
  await page.keyboard.press('F9');
  await h.settle(page);
  await page.keyboard.press('F9');
  await h.settle(page);
  assert.equal(await h.text(page, '#ob-status'), 'Nothing to flatten');
  assert.equal((await h.callsOf(page, 'flatten')).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the program\'s notices reach the status line, and unconfirmed orders the orders table', async () => {
  const { page, context, errors } = await h.openConnected(browser, {});
  await h.emit(page, 'order-notice', { kind: 'fill', text: 'Filled BUY 2 TSLA @ 249.09' });
  assert.equal(await h.text(page, '#ob-status'), 'Filled BUY 2 TSLA @ 249.09');
  assert.equal(await page.evaluate(() => document.getElementById('ob-status').className), 'fill');
  await h.emit(page, 'unconfirmed-orders', [{ number: 3, symbol: 'AAPL', side: 'BUY', quantity: 77, sent_ms: 1 }]);
  const row = await page.evaluate(() => {
    const tr = document.querySelector('#orders-body tr.unconfirmed');
    return tr && [...tr.cells].map((td) => td.textContent);
  });
  assert.ok(row, 'an unconfirmed row');
  assert.deepEqual(row.slice(0, 4), ['AAPL', 'BUY', '--', '77.0']);
  assert.equal(row[7], 'UNCONFIRMED');
  await h.emit(page, 'order-notice', { kind: 'settled', text: 'AAPL BUY 77: the broker has it, WORKING' });
  await h.emit(page, 'unconfirmed-orders', []);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#orders-body tr.unconfirmed').length), 0);
  assert.equal(await h.text(page, '#ob-status'), 'AAPL BUY 77: the broker has it, WORKING');
  assert.deepEqual(errors, []);
  await context.close();
});

test('trading hotkeys price, size and send orders', async () => {
  const { page, context, errors } = await h.openConnected(browser, {});
  for (const c of HOTKEY_CASES) {
    await h.setAnswer(page, 'get_hotkeys', { value: [{ key: 'F8', ...c.binding }] });
    await h.setAnswer(page, 'place_order', c.placeOrder || { value: SENT });
    await h.setAnswer(page, 'close_symbol_position', c.closeAnswer || { value: SENT });
    await h.setAnswer(page, 'cancel_orders', { value: SENT });
    await h.setAnswer(page, 'flatten', { value: SENT });
    await h.emit(page, 'hotkeys-updated', null);
    const prices = c.quote ? { [c.symbol]: quote({ symbol: c.symbol, ...c.quote }) } : {};
    await h.emit(page, 'state-update', { state: h.emptyState({ prices, positions: c.positions || [], metrics: c.metrics || null }) });
    await setField(page, '#ob-symbol', c.symbol.toLowerCase());
    await setField(page, '#ob-qty', c.qtyField === undefined ? '1' : c.qtyField);
    if (c.disconnect) await h.emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
    await h.clearCalls(page);
    await page.keyboard.press('F8');
    await h.settle(page);
    const sent = [];
    for (const name of ['place_order', 'close_symbol_position', 'cancel_orders', 'flatten']) {
      for (const args of await h.callsOf(page, name)) sent.push([name, args]);
    }
    assert.deepEqual(sent, c.call ? [c.call] : [], c.name);
    if (c.statusMatch) assert.match(await h.text(page, '#ob-status'), c.statusMatch, c.name);
    else assert.equal(await h.text(page, '#ob-status'), c.status, c.name);
    // A refusal by the risk limits is read whole, never cut short.
    if (c.status && c.status.startsWith('Blocked: ')) {
      assert.equal(await page.evaluate(() => {
        const status = document.getElementById('ob-status');
        return status.scrollWidth <= status.clientWidth;
      }), true, c.name);
    }
    if (c.qty) assert.equal(await page.inputValue('#ob-qty'), c.qty, c.name);
    if (c.statusClass) assert.equal(await page.evaluate(() => document.getElementById('ob-status').className), c.statusClass, c.name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('b and s choose the side and pre-price on the far side of the spread', async () => {
  const { page, context } = await h.openConnected(browser, { prices: { AAPL: quote({ bid: 0, ask: 10.5, last: 10.25 }) } });
  await setField(page, '#ob-symbol', 'AAPL');
  const cases = [['s', 'SELL', '10.25'], ['b', 'BUY', '10.50']];
  for (const [key, side, price] of cases) {
    await page.keyboard.press(key);
    assert.equal(await page.inputValue('#ob-price'), price, key);
    assert.equal(await page.evaluate(() => document.querySelector('.side-btn.active').textContent), side, key);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ob-symbol', key);
    await page.evaluate(() => document.activeElement.blur());
  }
  await context.close();
});

const SEND_CASES = [
  { name: 'no symbol', fields: { '#ob-symbol': '' }, status: 'Enter symbol' },
  { name: 'no quantity', fields: { '#ob-qty': '' }, status: 'Enter quantity' },
  { name: 'zero quantity', fields: { '#ob-qty': '0' }, status: 'Enter quantity' },
  { name: 'limit without price', fields: {}, status: 'Enter price' },
  {
    name: 'limit buy',
    fields: { '#ob-price': '12.5' },
    status: SENT,
    sent: { symbol: 'MSFT', side: 'BUY', orderType: 'LIMIT', quantity: 3, price: 12.5, tif: 'DAY' },
  },
  {
    name: 'market sell good till cancelled',
    side: '#ob-sell',
    selects: { '#ob-type': 'MARKET', '#ob-tif': 'GTC' },
    status: SENT,
    sent: { symbol: 'MSFT', side: 'SELL', orderType: 'MARKET', quantity: 3, price: null, tif: 'GTC' },
  },
  {
    name: 'refused by the risk limits',
    fields: { '#ob-price': '1250' },
    answer: { error: 'Blocked: limit price 1,250.00 is 9,900.00% from the reference price 12.50, over max_price_deviation_pct 5' },
    status: 'Blocked: limit price 1,250.00 is 9,900.00% from the reference price 12.50, over max_price_deviation_pct 5',
    sent: { symbol: 'MSFT', side: 'BUY', orderType: 'LIMIT', quantity: 3, price: 1250, tif: 'DAY' },
  },
  {
    name: 'refused by the program',
    fields: { '#ob-price': '12.5' },
    answer: { error: 'Not connected' },
    status: 'Error: Not connected',
    sent: { symbol: 'MSFT', side: 'BUY', orderType: 'LIMIT', quantity: 3, price: 12.5, tif: 'DAY' },
  },
];

test('SEND checks its fields and sends what the bar shows', async () => {
  const { page, context } = await h.openConnected(browser, {});
  for (const c of SEND_CASES) {
    await h.setAnswer(page, 'place_order', c.answer || { value: SENT });
    await page.click('#ob-buy');
    await page.selectOption('#ob-type', 'LIMIT');
    await page.selectOption('#ob-tif', 'DAY');
    const fields = { '#ob-symbol': ' msft', '#ob-qty': '3', '#ob-price': '', ...c.fields };
    for (const [selector, value] of Object.entries(fields)) await setField(page, selector, value);
    for (const [selector, value] of Object.entries(c.selects || {})) await page.selectOption(selector, value);
    if (c.side) await page.click(c.side);
    await h.clearCalls(page);
    await page.click('#ob-send');
    await h.settle(page);
    assert.deepEqual(await h.callsOf(page, 'place_order'), c.sent ? [c.sent] : [], c.name);
    assert.equal(await h.text(page, '#ob-status'), c.status, c.name);
    assert.equal(await page.isDisabled('#ob-send'), false, c.name);
  }
  await context.close();
});

test('symbol lookup waits 350 ms after the last keystroke and shows the answer as text', async () => {
  const answer = { symbol: 'AAP', description: '<i>Advance</i> Auto', borrow_status: 'HTB' };
  const { page, context } = await h.openConnected(browser,
    { prices: { AAP: { symbol: 'AAP', bid: 150, ask: 150.5, last: null, timestamp: null, volume: null } } },
    { search_symbol: { value: answer } });
  await page.focus('#ob-symbol');
  for (const ch of 'aap') {
    await page.keyboard.type(ch);
    await page.clock.runFor(200);
  }
  assert.deepEqual(await h.callsOf(page, 'search_symbol'), []);
  await page.clock.runFor(149);
  assert.deepEqual(await h.callsOf(page, 'search_symbol'), []);
  await page.clock.runFor(1);
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'search_symbol'), [{ query: 'aap' }]);
  assert.equal(await h.text(page, '#ob-symbol-name'), '<i>Advance</i> Auto');
  assert.equal(await page.locator('#ob-symbol-name i').count(), 0);
  assert.equal(await h.text(page, '#ob-borrow'), 'HTB');
  assert.equal(await page.getAttribute('#ob-borrow', 'class'), 'htb');
  assert.equal(await h.text(page, '#ob-quote'), '150.00 / 150.50');
  assert.deepEqual(await h.callsOf(page, 'subscribe_quotes'), [{ symbols: ['AAP'] }]);

  await page.keyboard.press('Enter');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'search_symbol')).length, 2, 'Enter looks up at once');
  assert.deepEqual(await h.callsOf(page, 'place_order'), []);
  await context.close();
});

test('the bar shows only what belongs to the symbol in its field; a prefix match is taken with Tab', async () => {
  const aapl = quote({ symbol: 'AAPL', bid: 190, ask: 190.5 });
  const { page, context } = await h.openConnected(browser, { prices: { AAPL: aapl } },
    { search_symbol: { value: { symbol: 'AAPL', description: 'Apple Inc', borrow_status: 'ETB' } } });
  const bar = () => page.evaluate(() => ({
    symbol: document.getElementById('ob-symbol').value,
    name: document.getElementById('ob-symbol-name').textContent,
    badge: document.getElementById('ob-borrow').textContent,
    quote: document.getElementById('ob-quote').textContent,
    price: document.getElementById('ob-price').value,
  }));

  // A prefix: the answer is offered, nothing of AAPL is shown as the field's, and keys trade "AA".
  await page.focus('#ob-symbol');
  await page.keyboard.type('aa');
  await page.clock.runFor(350);
  await h.settle(page);
  assert.deepEqual(await bar(), { symbol: 'aa', name: 'Tab \u2192 AAPL \u00b7 Apple Inc', badge: '', quote: '', price: '' });
  await h.emit(page, 'state-update', { state: h.emptyState({ prices: { AAPL: aapl } }) });
  assert.equal(await h.text(page, '#ob-quote'), '', 'a new quote of AAPL does not show for AA');
  assert.deepEqual(await h.callsOf(page, 'subscribe_quotes'), []);

  // Tab takes it: the field holds AAPL, and AAPL's details show.
  await page.keyboard.press('Tab');
  await h.settle(page);
  assert.deepEqual(await bar(), { symbol: 'AAPL', name: 'Apple Inc', badge: 'ETB', quote: '190.00 / 190.50', price: '' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ob-symbol');
  assert.deepEqual(await h.callsOf(page, 'subscribe_quotes'), [{ symbols: ['AAPL'] }]);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('b');
  assert.equal(await page.inputValue('#ob-price'), '190.50');

  // An edit to an unknown symbol takes AAPL's name, badge, quote and price away at once.
  await h.setAnswer(page, 'search_symbol', { value: null });
  await page.keyboard.press('End');
  await page.keyboard.type('X');
  assert.deepEqual(await bar(), { symbol: 'AAPLX', name: '', badge: '', quote: '', price: '' });
  await h.emit(page, 'state-update', { state: h.emptyState({ prices: { AAPL: aapl } }) });
  await page.clock.runFor(350);
  await h.settle(page);
  assert.deepEqual(await bar(), { symbol: 'AAPLX', name: '', badge: '', quote: '', price: '' });
  await h.clearCalls(page);
  await page.click('#ob-send');
  await h.settle(page);
  assert.equal(await h.text(page, '#ob-status'), 'Enter price');
  assert.deepEqual(await h.callsOf(page, 'place_order'), []);
  await context.close();
});

test('the type select enables the price only for limit orders', async () => {
  const { page, context } = await h.openConnected(browser, {});
  for (const [type, disabled, opacity] of [['MARKET', true, '0.4'], ['LIMIT', false, '1']]) {
    await page.selectOption('#ob-type', type);
    assert.equal(await page.isDisabled('#ob-price'), disabled, type);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('ob-price')).opacity), opacity, type);
  }
  await context.close();
});
