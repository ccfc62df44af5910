'use strict';
// The short-locate pane: destinations, requests, quotes with their countdown, history.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

function request(id, status, { quoteExpiresIn = null, now = h.START_TIME, symbol = 'XYZ', createdAt = '2026-03-02T14:00:00Z' } = {}) {
  const quote = quoteExpiresIn === null ? null : {
    availableQuantity: 12000, ratePerShare: 0.0125, totalCost: 1.25, expiresAt: new Date(now + quoteExpiresIn).toISOString(),
  };
  return { id, symbol, requestedQuantity: 1500, destination: 'ABC_SHORT_LOCATE', status, quote, createdAt };
}

async function pageNow(page) {
  return page.evaluate(() => Date.now());
}

async function countdown(page) {
  return page.evaluate(() => {
    const c = document.getElementById('lq-countdown');
    return [c.textContent, c.className, getComputedStyle(document.getElementById('locate-quote')).display];
  });
}

async function historyRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#locate-body tr')]
    .map((tr) => [...[...tr.children].map((td) => td.textContent), tr.className]));
}

test('destination codes are labelled and show the Locate button', async () => {
  const { page, context } = await h.openConnected(browser, {});
  const cases = [
    [['ABC_SHORT_LOCATE', 'DEF_GH', 'SHORT_LOCATE'], [['ABC_SHORT_LOCATE', 'ABC'], ['DEF_GH', 'DEF GH'], ['SHORT_LOCATE', '']], true],
    [[], [], false],
  ];
  for (const [codes, options, shown] of cases) {
    await h.emit(page, 'short-locate-destinations', codes);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#loc-dest option')].map((o) => [o.value, o.textContent])), options);
    assert.equal(await page.isVisible('#locate-toggle'), shown);
  }
  await context.close();
});

test('a quote counts down, turns warning and urgent, and declines itself once at zero', async () => {
  const { page, context, errors } = await h.openConnected(browser, {}, { get_short_locate_destinations: { value: [] } });
  await h.emit(page, 'short-locate-destinations', ['ABC_SHORT_LOCATE']);
  const now = await pageNow(page);
  const quoted = request('L1', 'QUOTED', { quoteExpiresIn: 31000, now });
  await h.emit(page, 'short-locate-update', quoted);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('locate-pane')).display), 'flex', 'the pane opens');
  assert.deepEqual(await page.evaluate(() => ['lq-symbol', 'lq-avail', 'lq-rate', 'lq-total'].map((id) => document.getElementById(id).textContent)),
    ['XYZ', (12000).toLocaleString(), '$0.0125', '$1.25']);

  const steps = [
    [0, ['31s', '', 'block']],
    [1000, ['30s', 'warning', 'block']],
    [19000, ['11s', 'warning', 'block']],
    [1000, ['10s', 'urgent', 'block']],
    [9000, ['1s', 'urgent', 'block']],
    [1000, ['Expired', 'urgent', 'none']],
  ];
  for (const [ms, expected] of steps) {
    await page.clock.runFor(ms);
    assert.deepEqual(await countdown(page), expected, `after ${ms} ms`);
  }
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'decline_short_locate'), [{ locateId: 'L1' }]);

  // Until the broker reports the decline, states still carry the request as quoted.
  await h.emit(page, 'state-update', { state: h.emptyState({ short_locate_requests: [quoted] }) });
  await page.clock.runFor(3000);
  assert.equal((await countdown(page))[2], 'none');
  assert.equal((await h.callsOf(page, 'decline_short_locate')).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a later status of the shown request hides its quote; the history is newest first', async () => {
  const { page, context } = await h.openConnected(browser, {});
  const now = await pageNow(page);
  await h.emit(page, 'short-locate-update', request('L1', 'QUOTED', { quoteExpiresIn: 60000, now }));
  await h.emit(page, 'short-locate-update', request('L2', 'PENDING', { symbol: 'QQQ', createdAt: 'not a time' }));
  assert.equal((await countdown(page))[2], 'block');
  await h.emit(page, 'short-locate-update', request('L1', 'ACCEPTED', { quoteExpiresIn: 60000, now }));
  assert.equal((await countdown(page))[2], 'none');
  const rows = await historyRows(page);
  assert.deepEqual(rows.map((r) => [r[0], r[1], r[2], r[3], r[5]]), [
    ['QQQ', (1500).toLocaleString(), '--', 'PENDING', ''],
    ['XYZ', (1500).toLocaleString(), '$0.0125', 'ACCEPTED', 'dimmed'],
  ]);
  assert.equal(rows[0][4], '--', 'an unreadable time');
  await context.close();
});

const REQUEST_CASES = [
  { name: 'no symbol', symbol: ' ', qty: '100', status: 'Enter symbol', sent: null },
  { name: 'no quantity', symbol: 'xyz', qty: '0', status: 'Enter quantity', sent: null },
  { name: 'no destination', symbol: 'xyz', qty: '100', destinations: [], status: 'No destination', sent: null },
  { name: 'sent', symbol: ' xyz ', qty: '250', status: 'Locate requested for XYZ', sent: { symbol: 'XYZ', quantity: 250, destination: 'ABC_SHORT_LOCATE' } },
  { name: 'refused', symbol: 'xyz', qty: '250', answer: { error: 'no inventory' }, status: 'Error: no inventory', sent: { symbol: 'XYZ', quantity: 250, destination: 'ABC_SHORT_LOCATE' } },
];

test('requesting a locate checks its fields; Enter in the symbol field requests', async () => {
  const { page, context } = await h.openConnected(browser, {});
  await page.keyboard.press('l');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loc-symbol');
  for (const c of REQUEST_CASES) {
    await h.emit(page, 'short-locate-destinations', c.destinations || ['ABC_SHORT_LOCATE']);
    await h.setAnswer(page, 'request_short_locate', c.answer || { value: null });
    await page.fill('#loc-qty', c.qty);
    await page.fill('#loc-symbol', c.symbol);
    await h.clearCalls(page);
    await page.press('#loc-symbol', 'Enter');
    await h.settle(page);
    assert.deepEqual(await h.callsOf(page, 'request_short_locate'), c.sent ? [c.sent] : [], c.name);
    assert.equal(await h.text(page, '#loc-status'), c.status, c.name);
    assert.equal(await page.isDisabled('#loc-submit'), false, c.name);
  }
  await context.close();
});

test('Accept and Decline answer the shown request', async () => {
  const { page, context } = await h.openConnected(browser, {}, { decline_short_locate: { error: 'too late' } });
  const now = await pageNow(page);
  await h.emit(page, 'short-locate-update', request('L9', 'QUOTED', { quoteExpiresIn: 60000, now }));
  await page.keyboard.press('l');
  const cases = [['#lq-accept', 'accept_short_locate', 'Accepted XYZ'], ['#lq-decline', 'decline_short_locate', 'Decline error: too late']];
  for (const [button, command, status] of cases) {
    await page.click(button);
    await h.settle(page);
    assert.deepEqual(await h.callsOf(page, command), [{ locateId: 'L9' }]);
    assert.equal(await h.text(page, '#loc-status'), status);
  }
  await context.close();
});

test('an answered quote stops counting and is never declined on its own; both buttons wait for the answer', async () => {
  const { page, context } = await h.openConnected(browser, {},
    { accept_short_locate: { held: true }, decline_short_locate: { held: true } });
  const buttons = () => page.evaluate(() => ['lq-accept', 'lq-decline'].map((id) => document.getElementById(id).disabled));
  const cases = [
    { id: 'L1', button: '#lq-accept', command: 'accept_short_locate', answer: { value: null }, status: 'Accepted XYZ' },
    { id: 'L2', button: '#lq-accept', command: 'accept_short_locate', answer: { error: 'timed out' }, status: 'Accept error: timed out' },
    { id: 'L3', button: '#lq-decline', command: 'decline_short_locate', answer: { value: null }, status: 'Declined XYZ' },
  ];
  await page.keyboard.press('l');
  for (const c of cases) {
    const quoted = request(c.id, 'QUOTED', { quoteExpiresIn: 20000, now: await pageNow(page) });
    await h.emit(page, 'short-locate-update', quoted);
    await page.clock.runFor(5000);
    assert.equal((await countdown(page))[0], '15s', c.id);
    await h.clearCalls(page);
    await page.click(c.button);
    await h.settle(page);
    assert.deepEqual(await buttons(), [true, true], `${c.id}: both wait for the answer`);
    await page.click('#lq-decline', { force: true });
    await page.clock.runFor(20000);
    assert.equal((await countdown(page))[0], '15s', `${c.id}: the countdown stopped`);
    await h.release(page, c.command, c.answer);
    assert.deepEqual(await buttons(), [false, false], c.id);
    assert.equal(await h.text(page, '#loc-status'), c.status, c.id);
    // States still report it quoted until the broker catches up: no countdown, no decline.
    await h.emit(page, 'state-update', { state: h.emptyState({ short_locate_requests: [quoted] }) });
    await page.clock.runFor(30000);
    await h.settle(page);
    assert.deepEqual([...await h.callsOf(page, 'accept_short_locate'), ...await h.callsOf(page, 'decline_short_locate')],
      [{ locateId: c.id }], `${c.id}: one answer, the trader's`);
  }
  await context.close();
});

test('a lost connection clears the locate pane', async () => {
  const { page, context } = await h.openConnected(browser, {});
  await h.emit(page, 'short-locate-destinations', ['ABC_SHORT_LOCATE']);
  const now = await pageNow(page);
  await h.emit(page, 'short-locate-update', request('L1', 'QUOTED', { quoteExpiresIn: 60000, now }));
  await h.emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.deepEqual(await page.evaluate(() => ['locate-pane', 'locate-toggle', 'locate-quote', 'locate-empty']
    .map((id) => getComputedStyle(document.getElementById(id)).display)), ['none', 'none', 'none', 'block']);
  await page.clock.runFor(70000);
  assert.deepEqual(await h.callsOf(page, 'decline_short_locate'), [], 'the stopped countdown declines nothing');
  await context.close();
});

test('a pane opened by a locate update leaves the keyboard to the trading hotkeys', async () => {
  const { page, context } = await h.openConnected(browser, {
    prices: { AAPL: { symbol: 'AAPL', bid: 10, ask: 10.1, last: null, timestamp: null, volume: null } },
  });
  await page.fill('#ob-symbol', 'AAPL');
  await page.evaluate(() => document.activeElement.blur());
  await h.emit(page, 'short-locate-destinations', ['ABC_SHORT_LOCATE']);
  const now = await pageNow(page);
  await h.emit(page, 'short-locate-update', request('L1', 'QUOTED', { quoteExpiresIn: 60000, now }));
  assert.equal(await page.isVisible('#locate-pane'), true);
  await page.keyboard.press('Shift+Digit1');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'place_order')).length, 1);
  assert.equal(await page.inputValue('#loc-symbol'), '');
  await context.close();
});
