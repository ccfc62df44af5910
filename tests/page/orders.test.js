'use strict';
// The session order history and its realised P&L by FIFO lots.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

// One order as the program sends it; `at` is the minute of its transaction time.
function order(chain, side, effect, { sym = 'ABC', qty = 100, filled = qty, avg = null, status = 'FILLED', at = 0, limit = null } = {}) {
  return {
    account: 'A1', orderId: `${chain}-id`, orderCode: null, version: 1, clientOrderId: null, actionCode: null, legCount: 1,
    type: 'LIMIT', instrument: sym, status, finalStatus: null, side, tif: null,
    legs: [{ instrument: sym, positionEffect: effect, price: null, legRatio: 1, quantity: qty, filledQuantity: filled, remainingQuantity: null, averagePrice: avg }],
    issueTime: null, transactionTime: `2026-03-02T14:${String(at).padStart(2, '0')}:00Z`, orderChainId: chain,
    quantity: qty, limitPrice: limit, averagePrice: avg, filledQuantity: filled, remainingQuantity: null,
    rejectReason: null, timeInForce: null,
  };
}

async function orderRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('#orders-body tr')].map((tr) => {
    const cells = [...tr.children].map((td) => td.textContent);
    return { sym: cells[0], side: cells[1], pnl: cells[6], gain: tr.children[6].classList.contains('gain'), status: cells[7], dim: tr.className === 'dimmed', cancel: cells[9] === 'Cancel' };
  }));
}

const FIFO_CASES = [
  {
    name: 'a long closed in two parts, one at a gain and one at a loss',
    updates: [[
      order('o1', 'BUY', 'OPENING', { qty: 100, avg: 10, at: 1 }),
      order('c1', 'SELL', 'CLOSING', { qty: 60, avg: 10.5, at: 2 }),
      order('c2', 'SELL', 'CLOSING', { qty: 40, avg: 9.5, at: 3 }),
    ]],
    pnl: { c2: '-20.00', c1: '+30.00', o1: '--' },
  },
  {
    name: 'a short covered',
    updates: [[
      order('o1', 'SELL', 'OPENING', { qty: 50, avg: 20, at: 1 }),
      order('c1', 'BUY', 'CLOSING', { qty: 50, avg: 19, at: 2 }),
    ]],
    pnl: { c1: '+50.00', o1: '--' },
  },
  {
    name: 'a close larger than every lot counts the matched part only',
    updates: [[
      order('o1', 'BUY', 'OPENING', { qty: 10, avg: 5, at: 1 }),
      order('c1', 'SELL', 'CLOSING', { qty: 15, avg: 6, at: 2 }),
      order('c2', 'SELL', 'CLOSING', { qty: 5, avg: 7, at: 3 }),
    ]],
    pnl: { c2: '--', c1: '+10.00', o1: '--' },
  },
  {
    name: 'lots are used oldest first across symbols kept apart',
    updates: [[
      order('o1', 'BUY', 'OPENING', { qty: 10, avg: 1, at: 1 }),
      order('o2', 'BUY', 'OPENING', { qty: 10, avg: 2, at: 2 }),
      order('x1', 'BUY', 'OPENING', { sym: 'XYZ', qty: 10, avg: 100, at: 3 }),
      order('c1', 'SELL', 'CLOSING', { qty: 15, avg: 3, at: 4 }),
    ]],
    pnl: { c1: '+25.00', x1: '--', o2: '--', o1: '--' },
  },
  {
    name: 'a partly filled working order adds no lot and shows no P&L',
    updates: [[
      order('o1', 'BUY', 'OPENING', { qty: 100, filled: 50, avg: 10, status: 'WORKING', at: 1 }),
      order('c1', 'SELL', 'CLOSING', { qty: 50, avg: 11, at: 2 }),
      order('c2', 'SELL', 'CLOSING', { qty: 50, filled: 20, avg: 11, status: 'WORKING', at: 3 }),
    ]],
    pnl: { c2: '--', c1: '--', o1: '--' },
    cancel: { c2: true, c1: false, o1: true },
  },
  {
    name: 'a close before any opening in the session matches nothing, however the list is ordered',
    updates: [[
      order('c1', 'SELL', 'CLOSING', { qty: 10, avg: 12, at: 1 }),
      order('o1', 'BUY', 'OPENING', { qty: 10, avg: 10, at: 2 }),
    ]],
    pnl: { o1: '--', c1: '--' },
  },
  {
    name: 'a cover of an overnight short, then a round trip',
    updates: [[
      order('r2', 'SELL', 'CLOSING', { qty: 100, avg: 41, at: 3 }),
      order('r1', 'BUY', 'OPENING', { qty: 100, avg: 40, at: 2 }),
      order('cv', 'BUY', 'CLOSING', { qty: 100, avg: 50, at: 1 }),
    ]],
    pnl: { r2: '+100.00', r1: '--', cv: '--' },
  },
  {
    name: 'a sell through zero opens a short that a later cover closes',
    updates: [[
      order('o1', 'BUY', 'OPENING', { qty: 100, avg: 10, at: 1 }),
      order('f1', 'SELL', 'CLOSING', { qty: 150, avg: 11, at: 2 }),
      order('c1', 'BUY', 'CLOSING', { qty: 50, avg: 12, at: 3 }),
    ]],
    pnl: { c1: '-50.00', f1: '+100.00', o1: '--' },
  },
  {
    name: 'a loss that rounds to zero shows as a gain of 0.00',
    updates: [[
      order('o1', 'BUY', 'OPENING', { qty: 3, avg: 10.001, at: 1 }),
      order('c1', 'SELL', 'CLOSING', { qty: 3, avg: 10, at: 2 }),
    ]],
    pnl: { c1: '+0.00', o1: '--' },
    gain: { c1: true },
  },
  {
    name: 'the same order in two updates keeps one row with the latest copy',
    updates: [
      [order('o1', 'BUY', 'OPENING', { qty: 100, filled: 0, status: 'WORKING', at: 1 })],
      [order('o1', 'BUY', 'OPENING', { qty: 100, avg: 10, at: 1 }), order('c1', 'SELL', 'CLOSING', { qty: 100, avg: 10.25, at: 2 })],
    ],
    pnl: { c1: '+25.00', o1: '--' },
    status: { c1: 'FILLED', o1: 'FILLED' },
  },
  {
    name: 'orders that vanish from the state stay, final ones dimmed',
    updates: [
      [order('o1', 'BUY', 'OPENING', { avg: 10, at: 1 }), order('w1', 'BUY', 'OPENING', { filled: 0, status: 'WORKING', at: 2 })],
      [],
    ],
    pnl: { w1: '--', o1: '--' },
    dim: { w1: false, o1: true },
  },
];

test('realised P&L by FIFO lots', async () => {
  const { page, context, errors } = await h.openConnected(browser, {});
  for (const c of FIFO_CASES) {
    // An account switch empties the history; the page clears it when the trader picks another account.
    await h.emit(page, 'state-update', { state: h.emptyState({ accounts: [{ id: 'A1' }, { id: c.name }] }) });
    await page.selectOption('#account-select', c.name);
    await h.settle(page);
    for (const orders of c.updates) await h.emit(page, 'state-update', { state: h.emptyState({ orders }) });
    const rows = await orderRows(page);
    const chains = Object.keys(c.pnl);
    assert.equal(rows.length, chains.length, c.name);
    assert.equal(await h.text(page, '#ord-count'), String(chains.length), c.name);
    chains.forEach((chain, i) => {
      assert.equal(rows[i].pnl, c.pnl[chain], `${c.name}: P&L of ${chain}`);
      if (c.status) assert.equal(rows[i].status, c.status[chain], `${c.name}: status of ${chain}`);
      if (c.dim) assert.equal(rows[i].dim, c.dim[chain], `${c.name}: dimming of ${chain}`);
      if (c.cancel) assert.equal(rows[i].cancel, c.cancel[chain], `${c.name}: cancel of ${chain}`);
      if (c.gain && chain in c.gain) assert.equal(rows[i].gain, c.gain[chain], `${c.name}: colour of ${chain}`);
    });
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('a disconnection empties the tables but keeps the history for the next state', async () => {
  const first = order('o1', 'BUY', 'OPENING', { avg: 10, at: 1 });
  const { page, context } = await h.openConnected(browser, { orders: [first], metrics: { equity: 5, openPl: -1 } });
  assert.equal((await orderRows(page)).length, 1);
  await h.emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.deepEqual(await page.evaluate(() => ({
    rows: document.querySelectorAll('#orders-body tr').length,
    empty: getComputedStyle(document.getElementById('orders-empty')).display,
    count: document.getElementById('ord-count').textContent,
    openPl: [document.getElementById('m-openpl').textContent, document.getElementById('m-openpl').className],
    bar: document.getElementById('order-bar').className,
    status: document.getElementById('status-text').textContent,
  })), { rows: 0, empty: 'block', count: '0', openPl: ['--', 'metric-value'], bar: 'hidden', status: 'Disconnected' });
  await h.emit(page, 'connection-status', { connected: true, account: 'A1', status: 'Connected' });
  await h.emit(page, 'state-update', { state: h.emptyState({ orders: [order('o2', 'SELL', 'CLOSING', { avg: 11, at: 2 })] }) });
  assert.deepEqual((await orderRows(page)).map((r) => r.pnl), ['+100.00', '--']);
  await context.close();
});

test('Cancel and Close act on their row', async () => {
  const working = order('777', 'BUY', 'OPENING', { filled: 0, status: 'WORKING', at: 1 });
  const { page, context } = await h.openConnected(browser, {
    orders: [working],
    positions: [{ symbol: 'ABC', quantity: -20, cost: 100, costBasis: 5 }, { symbol: 'FLAT', quantity: 0 }],
    prices: { ABC: { symbol: 'ABC', bid: 9.9, ask: 10, last: null, timestamp: null, volume: null } },
  }, { cancel_order: { error: 'order gone' }, close_symbol_position: { value: 'Sent BUY 20 ABC LMT 10.02' } });
  await page.click('#orders-body .btn-cancel');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'cancel_order'), [{ orderChainId: '777' }]);
  assert.equal(await h.text(page, '#ob-status'), 'Cancel error: order gone');
  assert.equal(await page.locator('#positions-body .btn-close').count(), 1, 'no Close for a flat position');
  await page.click('#positions-body .btn-close');
  await h.settle(page);
  // The program prices the close, marketable by the same offset as the Close hotkey.
  assert.deepEqual(await h.callsOf(page, 'close_symbol_position'), [{ symbol: 'ABC', fraction: 1, offset: 0.02 }]);
  assert.equal(await h.text(page, '#ob-status'), 'Sent BUY 20 ABC LMT 10.02');
  await context.close();
});

test('states that arrive within one frame all reach the history; the frame draws the newest', async () => {
  const { page, context } = await h.openConnected(browser, {});
  const opening = order('o1', 'BUY', 'OPENING', { avg: 10, at: 1 });
  const working = order('c1', 'SELL', 'CLOSING', { filled: 0, status: 'WORKING', at: 2 });
  const closed = order('c1', 'SELL', 'CLOSING', { avg: 12, at: 2 });
  const states = [
    h.emptyState({ orders: [opening], positions: [{ symbol: 'ABC', quantity: 100 }] }),
    h.emptyState({ orders: [working], positions: [{ symbol: 'ABC', quantity: 100 }] }),
    h.emptyState({ orders: [closed], positions: [] }),
    h.emptyState({ orders: [], positions: [{ symbol: 'XYZ', quantity: -5 }], metrics: { equity: 7 } }),
  ];
  const seqBefore = await page.evaluate(() => window.__tallyvoxDrawn.seq);
  await page.evaluate((list) => list.forEach((state) => window.__emit('state-update', { state })), states);
  await h.nextFrame(page);
  assert.equal(await page.evaluate(() => window.__tallyvoxDrawn.seq), seqBefore + 1, 'one draw for the frame');
  assert.deepEqual((await orderRows(page)).map((r) => [r.status, r.pnl]), [['FILLED', '+200.00'], ['FILLED', '--']]);
  assert.equal(await h.text(page, '#ord-count'), '2');
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#positions-body tr')]
    .map((tr) => tr.children[0].textContent)), ['XYZ']);
  assert.equal(await h.text(page, '#m-equity'), '7.00');
  // The same orders again change nothing on screen; a changed copy of one redraws its row.
  await h.emit(page, 'state-update', { state: h.emptyState({ orders: [closed] }) });
  assert.equal(await h.text(page, '#ord-count'), '2');
  await h.emit(page, 'state-update', { state: h.emptyState({ orders: [{ ...opening, averagePrice: 11 }] }) });
  assert.deepEqual((await orderRows(page)).map((r) => [r.status, r.pnl]), [['FILLED', '+100.00'], ['FILLED', '--']]);
  await context.close();
});

test('a disconnection with a state still waiting for its frame ends with empty tables', async () => {
  const { page, context } = await h.openConnected(browser, {});
  await page.evaluate((state) => {
    window.__emit('state-update', { state });
    window.__emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
  }, h.emptyState({ orders: [order('o1', 'BUY', 'OPENING', { avg: 10, at: 1 })], positions: [{ symbol: 'ABC', quantity: 1 }] }));
  await h.nextFrame(page);
  assert.deepEqual(await page.evaluate(() => [
    document.querySelectorAll('#orders-body tr').length, document.querySelectorAll('#positions-body tr').length,
    document.getElementById('ord-count').textContent]), [0, 0, '0']);
  await context.close();
});

test('a refusal from the broker reaches the status line as it happens', async () => {
  const { page, context } = await h.openConnected(browser, {});
  const cases = [
    [{ order_code: '12', symbol: 'AAPL', reason: 'The API is read-only (321)' }, 'Rejected AAPL order 12: The API is read-only (321)'],
    [{ order_code: '', symbol: 'ZZZZ', reason: 'Unknown symbol' }, 'Rejected ZZZZ: Unknown symbol'],
    [{ order_code: '', symbol: '', reason: '' }, 'Rejected: no reason given'],
    [{ order_code: '7', symbol: '<b>X</b>', reason: '<img src=x>' }, 'Rejected <b>X</b> order 7: <img src=x>'],
  ];
  for (const [payload, shown] of cases) {
    await h.emit(page, 'order-rejected', payload);
    assert.equal(await h.text(page, '#ob-status'), shown);
  }
  assert.equal(await page.evaluate(() => document.querySelectorAll('#ob-status *').length), 0);
  await context.close();
});
