'use strict';
// What a draw writes: only the cells, classes and rows whose shown value changed, and tables
// drawn change by change that end up as a table drawn whole would.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

function order(chain, { sym = 'ABC', side = 'BUY', effect = 'OPENING', qty = 10, avg = null, status = 'WORKING', at = 0, limit = 10 } = {}) {
  const filled = avg === null ? 0 : qty;
  return {
    orderChainId: chain, orderId: `${chain}-id`, instrument: sym, side, type: 'LIMIT', status, quantity: qty,
    filledQuantity: filled, limitPrice: limit, averagePrice: avg, legs: [{ instrument: sym, positionEffect: effect }],
    transactionTime: `2026-03-02T14:${String(at).padStart(2, '0')}:00Z`,
  };
}

function position(symbol, quantity, cost = 1000) {
  return { symbol, quantity, cost, costBasis: cost / 10 };
}

function quote(bid, ask, last = null) {
  return { bid, ask, last, timestamp: null, volume: null };
}

const BASE = {
  metrics: { equity: 25000, stockBuyingPower: 100000, openPl: 12.5, dayClosedPl: -3, initialMargin: 1200 },
  accounts: [{ id: 'A1', accountCode: 'ACC1', paperMoney: true }],
  current_account: { id: 'A1', accountCode: 'ACC1', paperMoney: true },
  positions: [position('AAPL', 100), position('MSFT', -50), position('NVDA', 20)],
  orders: [
    order('o1', { sym: 'AAPL', avg: 10, status: 'FILLED', at: 1 }),
    order('o2', { sym: 'MSFT', side: 'SELL', at: 2 }),
    order('o3', { sym: 'NVDA', at: 3 }),
  ],
  prices: { AAPL: quote(10, 10.05, 10.02), MSFT: quote(20, 20.1) },
  instruments: [{ symbol: 'AAPL', additionalFields: { VISION_EASY_TO_BORROW: 'true' } }],
  short_locate_requests: [{ id: 'L1', symbol: 'GME', requestedQuantity: 100, status: 'PENDING', quote: null, createdAt: null }],
  books: { AAPL: book(100) },
  tapes: { AAPL: [print(2, 10.02), print(1, 10.01)] },
};

function book(bidSize) {
  return {
    bids: [{ price: 10, size: bidSize + 50, venues: [{ venue: 'NSDQ', size: bidSize }, { venue: 'ARCA', size: 50 }] }, { price: 9.99, size: 10 }],
    asks: [{ price: 10.05, size: 70, venues: [{ venue: 'EDGX', size: 70 }] }],
  };
}

function print(second, price) {
  return { time: Date.UTC(2026, 2, 2, 14, 0, second), price, size: 100, exchange: 'NSDQ', at: 'between' };
}

// A page drawn from `state` that follows AAPL: in the order bar, Level 2 and the tape.
async function openFollowing(state) {
  const opened = await h.openConnected(browser, state, {
    search_symbol: { value: { symbol: 'AAPL', description: 'Apple Inc.' } },
  });
  const { page } = opened;
  await page.fill('#ob-symbol', 'AAPL');
  await page.press('#ob-symbol', 'Enter');
  await h.settle(page);
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('2');
  await page.keyboard.press('p');
  return opened;
}

// The page with BASE drawn, following AAPL, and every mutation from then on recorded as where it
// happened: a table body's own rows coming or going, a cell by row and column, or an element by
// id and class.
async function openWatched() {
  const opened = await openFollowing(BASE);
  const { page } = opened;
  await h.emit(page, 'state-update', { state: h.emptyState(BASE) });
  await page.evaluate(() => {
    const where = (record) => {
      const node = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
      const attribute = record.type === 'attributes' ? `@${record.attributeName}` : '';
      if (node.tagName === 'TBODY' && record.type === 'childList') {
        return `${node.id} rows +${record.addedNodes.length} -${record.removedNodes.length}`;
      }
      const tr = node.closest('tbody > tr');
      if (tr) {
        const td = node.closest('td');
        const column = td ? ` column ${[...tr.children].indexOf(td)}` : '';
        return `${tr.parentElement.id} row ${[...tr.parentElement.children].indexOf(tr)}${column}${attribute}`;
      }
      const owner = node.closest('[id]');
      return `${owner.id}${node === owner ? '' : ` .${node.className}`}${attribute}`;
    };
    window.__mutations = [];
    // The footer's clock ticks on its own.
    const footer = document.getElementById('footer');
    new MutationObserver((records) => {
      for (const record of records) if (!footer.contains(record.target)) window.__mutations.push(where(record));
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  return opened;
}

async function mutationsAfter(page, act) {
  await page.evaluate(() => { window.__mutations = []; });
  await act();
  return page.evaluate(() => [...window.__mutations].sort());
}

const withOrder = (chain, change) => BASE.orders.map((o) => (o.orderChainId === chain ? { ...o, ...change } : o));

const CHANGE_CASES = [
  { name: 'the same state again', state: {}, touched: [] },
  { name: 'a quote for a symbol not in the order bar', state: { prices: { ...BASE.prices, MSFT: quote(20.01, 20.1) } }, touched: [] },
  {
    name: "a quote that moves the bar symbol's bid",
    state: { prices: { ...BASE.prices, AAPL: quote(10.01, 10.05, 10.02) } },
    touched: ['ob-quote .bid'],
  },
  {
    name: 'one metric',
    state: { metrics: { ...BASE.metrics, equity: 25001 } },
    touched: ['m-equity'],
  },
  {
    name: "one position's quantity",
    state: { positions: [BASE.positions[0], position('MSFT', -60), BASE.positions[2]] },
    touched: ['positions-body row 1 column 1'],
  },
  {
    name: "one order's status, to final",
    state: { orders: withOrder('o2', { status: 'CANCELLED' }) },
    // Newest first: o2 is the second row. Final rows dim and lose their Cancel.
    touched: ['orders-body row 1 column 7', 'orders-body row 1 column 9', 'orders-body row 1@class'],
  },
  {
    name: 'a new order',
    state: { orders: [...BASE.orders, order('o4', { sym: 'AMD', at: 4 })] },
    touched: ['ord-count', 'orders-body rows +1 -0'],
  },
  {
    name: "one venue's size in the book",
    state: { books: { AAPL: book(200) } },
    touched: ['l2-bids-body row 0 column 1'],
  },
  {
    name: 'a new print',
    state: { tapes: { AAPL: [print(3, 10.03), ...BASE.tapes.AAPL] } },
    touched: ['tape-body rows +1 -0'],
  },
  {
    name: "a locate request's status",
    state: { short_locate_requests: [{ ...BASE.short_locate_requests[0], status: 'FAILED' }] },
    touched: ['locate-body row 0 column 3', 'locate-body row 0 column 3@class', 'locate-body row 0@class'],
  },
  {
    name: 'a removed position',
    state: { positions: [BASE.positions[0], BASE.positions[2]] },
    touched: ['pos-count', 'positions-body rows +0 -1'],
  },
];

test('a state changes on screen only what it shows differently', async () => {
  const { page, context, errors } = await openWatched();
  const seen = {};
  for (const c of CHANGE_CASES) {
    // Back to BASE first, unwatched; then the change.
    await h.emit(page, 'state-update', { state: h.emptyState(BASE) });
    seen[c.name] = await mutationsAfter(page, () => h.emit(page, 'state-update', { state: h.emptyState({ ...BASE, ...c.state }) }));
  }
  assert.deepEqual(seen, Object.fromEntries(CHANGE_CASES.map((c) => [c.name, [...c.touched].sort()])));
  await page.evaluate((state) => {
    window.__drawn = state;
    window.__emit('state-update', { state });
  }, h.emptyState(BASE));
  await h.nextFrame(page);
  const again = await mutationsAfter(page, async () => {
    await page.evaluate(() => window.__emit('state-update', { state: { ...window.__drawn } }));
    await h.nextFrame(page);
  });
  assert.deepEqual(again, [], 'the very same parts again');
  assert.deepEqual(errors, []);
  await context.close();
});

// Each sequence is drawn state by state on one page, and on another page all within one frame,
// which draws the tables whole from nothing: both must show the same, and their buttons must act
// on the same rows.
const SEQUENCES = [
  {
    name: 'orders arrive, change status, move to the top by time and leave the state',
    states: [
      { orders: [order('a', { at: 1 }), order('b', { sym: 'XYZ', side: 'SELL', at: 2 })] },
      { orders: [order('a', { at: 5, status: 'FILLED', avg: 10 }), order('b', { sym: 'XYZ', side: 'SELL', at: 2 })] },
      { orders: [order('c', { effect: 'CLOSING', side: 'SELL', at: 6, status: 'FILLED', avg: 11 })] },
      { orders: [order('b', { sym: 'XYZ', side: 'SELL', at: 7, status: 'CANCELLED' }), order('d', { at: 0 })] },
      { orders: [] },
    ],
  },
  {
    name: 'positions come, go, reorder, flip sign and repeat a symbol',
    states: [
      { positions: [position('AAPL', 1), position('MSFT', 2), position('NVDA', 3)] },
      { positions: [position('NVDA', 3), position('AAPL', -1, 50), position('MSFT', 0)] },
      { positions: [position('AMD', 5), position('AMD', 6), { positionKey: { positionCode: 'PC-1' }, quantity: -2 }, { quantity: null }] },
      { positions: [position('AMD', 6), { quantity: 4 }, position('AAPL', 1)] },
    ],
  },
  {
    name: 'tables emptied and filled again',
    states: [
      { positions: [position('AAPL', 1)], orders: [order('a', { at: 1 })] },
      { positions: [], orders: [] },
      { positions: [position('MSFT', -3)], orders: [order('a', { at: 1, status: 'REJECTED' }), order('z', { at: 1 })] },
    ],
  },
  {
    name: 'book levels come, go and shift bands; prints arrive, repeat and fall off',
    states: [
      { books: { AAPL: book(100) }, tapes: { AAPL: [print(1, 10)] } },
      { books: { AAPL: { bids: [{ price: 10.01, size: 5 }, ...book(100).bids], asks: [] } },
        tapes: { AAPL: [print(2, 10.02), print(2, 10.02), print(1, 10)] } },
      { books: { AAPL: { bids: [{ price: 9.99, size: 10, venues: [{ venue: 'ARCA', size: 4 }, { venue: 'NSDQ', size: 6 }] }],
        asks: book(1).asks } },
      tapes: { AAPL: Array.from({ length: 105 }, (_, i) => print(60 - (i % 50), 10 + i / 100)) } },
      { books: { AAPL: { bids: [], asks: [] } }, tapes: { AAPL: [] } },
      { books: { AAPL: book(7) }, tapes: { AAPL: [print(9, 11)] } },
    ],
  },
  {
    name: 'orders reversed in time',
    states: [
      { orders: [1, 2, 3, 4, 5].map((at) => order(`r${at}`, { at })) },
      { orders: [1, 2, 3, 4, 5].map((at) => order(`r${at}`, { at: 10 - at })) },
      { orders: [order('r3', { at: 3 }), order('r5', { at: 20, limit: 11 })] },
    ],
  },
];

async function shownTables(page) {
  return page.evaluate(() => Object.fromEntries(
    ['positions-body', 'orders-body', 'l2-bids-body', 'l2-asks-body', 'tape-body', 'pos-count', 'ord-count',
      'positions-empty', 'orders-empty', 'l2-empty', 'tape-empty'].map((id) => {
      const element = document.getElementById(id);
      return [id, id.endsWith('-empty') ? getComputedStyle(element).display : element.innerHTML];
    }),
  ));
}

// Presses every row button, top to bottom, and answers the commands they sent.
async function pressEveryButton(page) {
  await h.clearCalls(page);
  const buttons = page.locator('#positions-body button, #orders-body button');
  for (let i = 0; i < await buttons.count(); i += 1) await buttons.nth(i).click();
  await h.settle(page);
  return page.evaluate(() => window.__bridge.calls.filter((c) => c.name === 'cancel_order' || c.name === 'close_symbol_position'));
}

test('tables drawn change by change show what tables drawn whole show', async () => {
  for (const sequence of SEQUENCES) {
    const states = sequence.states.map((state) => h.emptyState(state));
    const stepwise = await openFollowing({});
    for (const state of states) await h.emit(stepwise.page, 'state-update', { state });
    const whole = await openFollowing({});
    await whole.page.evaluate((list) => list.forEach((state) => window.__emit('state-update', { state })), states);
    await h.nextFrame(whole.page);
    assert.deepEqual(await shownTables(stepwise.page), await shownTables(whole.page), sequence.name);
    assert.deepEqual(await pressEveryButton(stepwise.page), await pressEveryButton(whole.page), `${sequence.name}: buttons`);
    assert.deepEqual([...stepwise.errors, ...whole.errors], [], sequence.name);
    await stepwise.context.close();
    await whole.context.close();
  }
});
