'use strict';
// The Level 2 and time-and-sales panes: the order bar's symbol drives what they follow, books
// are banded by price level, prints are coloured by where they traded, broker text stays text.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

const lookupOf = (symbol) => ({ search_symbol: { value: { symbol, description: symbol, borrow_status: 'ETB' } } });

async function enterSymbol(page, symbol) {
  await page.focus('#ob-symbol');
  await page.fill('#ob-symbol', symbol);
  await page.keyboard.press('Enter');
  await h.settle(page);
  await page.evaluate(() => document.activeElement.blur());
}

async function rows(page, selector) {
  return page.$$eval(`${selector} tr`, (trs) => trs.map((tr) => ({
    cls: tr.className, cells: [...tr.children].map((td) => td.textContent),
  })));
}

test('the order bar symbol drives the depth and tape subscriptions', async () => {
  const { page, context } = await h.openConnected(browser, {}, lookupOf('AAPL'));
  await enterSymbol(page, 'AAPL');
  await h.setAnswer(page, 'search_symbol', lookupOf('MSFT').search_symbol);
  await enterSymbol(page, 'MSFT');
  const expected = [{ add: ['AAPL'], remove: [] }, { add: ['MSFT'], remove: ['AAPL'] }];
  assert.deepEqual(await h.callsOf(page, 'subscribe_depth'), expected);
  assert.deepEqual(await h.callsOf(page, 'subscribe_timeandsale'), expected);
  // The same symbol again asks for nothing more.
  await enterSymbol(page, 'MSFT');
  assert.equal((await h.callsOf(page, 'subscribe_depth')).length, 2);
  await context.close();
});

test('Level 2 shows a row per venue, banded by price level; keys open and close the panes', async () => {
  const { page, context, errors } = await h.openConnected(browser, {}, lookupOf('AAPL'));
  await enterSymbol(page, 'AAPL');
  assert.equal(await page.isVisible('#market-pane'), false);
  await page.keyboard.press('2');
  assert.equal(await page.isVisible('#level2-section'), true);
  assert.equal(await page.isVisible('#l2-empty'), true);

  const book = {
    bids: [
      { price: 150.24, size: 500, venues: [{ venue: 'NSDQ', size: 300 }, { venue: '<b>ARCA</b>', size: 200 }] },
      { price: 150.23, size: 100, venues: [] },
    ],
    asks: [{ price: 150.26, size: 200, venues: [{ venue: 'BATS', size: 200 }] }, { price: 'x', size: 1 }],
  };
  await h.emit(page, 'state-update', { state: { books: { AAPL: book, MSFT: { bids: [], asks: [] } } } });
  assert.deepEqual(await rows(page, '#l2-bids-body'), [
    { cls: 'l2-band-0', cells: ['NSDQ', '300', '150.24'] },
    { cls: 'l2-band-0', cells: ['<b>ARCA</b>', '200', '150.24'] },
    { cls: 'l2-band-1', cells: ['', '100', '150.23'] },
  ]);
  assert.deepEqual(await rows(page, '#l2-asks-body'), [{ cls: 'l2-band-0', cells: ['150.26', '200', 'BATS'] }]);
  assert.equal(await page.locator('#l2-bids-body b').count(), 0);
  assert.equal(await h.text(page, '#l2-symbol'), 'AAPL');
  assert.equal(await page.isVisible('#l2-empty'), false);

  await page.keyboard.press('p');
  assert.equal(await page.isVisible('#tape-section'), true);
  await page.keyboard.press('2');
  assert.equal(await page.isVisible('#level2-section'), false);
  assert.equal(await page.isVisible('#market-pane'), true);
  await page.keyboard.press('p');
  assert.equal(await page.isVisible('#market-pane'), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the tape colours each print by where it traded and keeps only the followed symbol', async () => {
  const { page, context, errors } = await h.openConnected(browser, {}, lookupOf('AAPL'));
  await enterSymbol(page, 'AAPL');
  await page.keyboard.press('p');
  const time = h.START_TIME;
  const tape = [
    { price: 150.26, size: 100, time, exchange: 'NSDQ', at: 'ask' },
    { price: 150.24, size: 0.5, time, exchange: 'ARCA', at: 'bid' },
    { price: 150.25, size: 10, time, exchange: '<i>X</i>', at: 'between' },
    { price: 150.25, size: 10, time, exchange: 'IEX', at: null },
    { price: null, size: 1, time, exchange: 'BAD', at: 'ask' },
  ];
  await h.emit(page, 'state-update', { state: { tapes: { AAPL: tape, MSFT: [{ price: 1, size: 1, time, at: 'ask' }] } } });
  const shown = await rows(page, '#tape-body');
  assert.deepEqual(shown.map((r) => r.cls), ['print-ask', 'print-bid', 'print-between', 'print-unknown']);
  assert.deepEqual(shown.map((r) => r.cells.slice(1)), [
    ['150.26', '100', 'NSDQ'], ['150.24', '0.5', 'ARCA'], ['150.25', '10', '<i>X</i>'], ['150.25', '10', 'IEX'],
  ]);
  assert.equal(await page.locator('#tape-body i').count(), 0);
  assert.equal(await h.text(page, '#tape-symbol'), 'AAPL');

  // Many states between two frames: only the newest is drawn.
  for (let i = 0; i < 20; i += 1) {
    await page.evaluate(([p]) => window.__emit('state-update', p),
      [{ state: { tapes: { AAPL: [{ price: 100 + i, size: 1, time, exchange: 'N', at: 'ask' }] } } }]);
  }
  await h.nextFrame(page);
  assert.deepEqual((await rows(page, '#tape-body')).map((r) => r.cells[1]), ['119.00']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the help screen lists the pane keys', async () => {
  const { page, context } = await h.openPage(browser);
  await page.keyboard.press('?');
  await h.settle(page);
  const help = await h.text(page, '#splash-app-keys');
  assert.match(help, /2Level 2 pane/);
  assert.match(help, /pTime & sales pane/);
  await context.close();
});

test('at the window minimum size, with every side pane open, nothing spills out', async () => {
  const { page, context } = await h.openConnected(browser, {}, lookupOf('AAPL'));
  await page.setViewportSize({ width: 900, height: 500 });
  await enterSymbol(page, 'AAPL');
  await page.keyboard.press('2');
  await page.keyboard.press('p');
  await page.keyboard.press('l');
  await h.settle(page);
  const fit = await page.evaluate(() => {
    const inside = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return r.width > 0 && r.left >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
    };
    return {
      overflow: document.documentElement.scrollWidth - window.innerWidth,
      send: inside('ob-send'),
      positions: document.getElementById('main-area').getBoundingClientRect().width,
      level2: inside('level2-section'),
      tape: inside('tape-section'),
      locate: inside('locate-pane'),
    };
  });
  assert.equal(fit.overflow, 0);
  assert.ok(fit.positions >= 200, `positions and orders keep ${fit.positions}px`);
  assert.deepEqual({ send: fit.send, level2: fit.level2, tape: fit.tape, locate: fit.locate },
    { send: true, level2: true, tape: true, locate: true });
  await context.close();
});

test('a delayed quote is marked on the quote line, a live one is not', async () => {
  const quote = (delayed) => ({ symbol: 'AAPL', bid: 150, ask: 150.5, last: null, timestamp: null, volume: null, delayed });
  const { page, context } = await h.openConnected(browser, { prices: { AAPL: quote(true) } }, lookupOf('AAPL'));
  await enterSymbol(page, 'AAPL');
  assert.equal(await h.text(page, '#ob-quote'), '150.00 / 150.50DELAYED');
  assert.equal(await page.locator('#ob-quote .quote-delayed').count(), 1);
  for (const delayed of [false, null]) {
    await h.emit(page, 'state-update', { state: { prices: { AAPL: quote(delayed) } } });
    assert.equal(await h.text(page, '#ob-quote'), '150.00 / 150.50', String(delayed));
  }
  await context.close();
});

test('the chart follows the symbol from its prints, else its quotes, with order and position lines', async () => {
  const position = { symbol: 'AAPL', quantity: 100, cost: 14525, positionKey: { positionCode: 'P1' } };
  const working = { orderCode: 'O1', orderId: 'O1', instrument: 'AAPL', status: 'WORKING', side: 'BUY', type: 'LIMIT',
    quantity: 10, remainingQuantity: 10, limitPrice: 149.5 };
  const done = { ...working, orderCode: 'O2', orderId: 'O2', status: 'FILLED', limitPrice: 151 };
  const other = { ...working, orderCode: 'O3', orderId: 'O3', instrument: 'MSFT', limitPrice: 400 };
  const { page, context, errors } = await h.openConnected(browser,
    { positions: [position], orders: [working, done, other] }, lookupOf('AAPL'));
  await enterSymbol(page, 'AAPL');
  await page.keyboard.press('g');
  await h.settle(page);
  assert.equal(await page.isVisible('#chart-section'), true);
  await page.waitForSelector('#chart-box canvas', { state: 'attached' });
  const shown = () => page.evaluate(async () => (await import('./price_chart.js')).chartShown());

  // No prints yet: quotes make the line, one point a second.
  const quote = (bid, ask) => ({ symbol: 'AAPL', bid, ask, last: null, timestamp: null, volume: null });
  await h.emit(page, 'state-update', { state: { prices: { AAPL: quote(150, 150.2) } } });
  await h.emit(page, 'state-update', { state: { prices: { AAPL: quote(150.1, 150.3) } } });
  await page.clock.runFor(1000);
  await h.emit(page, 'state-update', { state: { prices: { AAPL: quote(150.2, 150.4) } } });
  let now = await shown();
  assert.equal(now.points, 2);
  assert.deepEqual(now.lines, [{ price: 149.5, title: 'BUY 10' }, { price: 145.25, title: 'AVG 100' }]);

  // A quote that does not change comes again as the very same object; the line still goes on
  // the next second.
  const sameQuoteAgain = () => page.evaluate(async () => {
    const { onStateUpdate } = await import('./state_update.js');
    window.unchangedQuote = window.unchangedQuote ||
      { symbol: 'AAPL', bid: 150.3, ask: 150.5, last: null, timestamp: null, volume: null };
    onStateUpdate({ state: { prices: { AAPL: window.unchangedQuote } } });
  }).then(() => page.clock.runFor(16));
  await sameQuoteAgain();
  await sameQuoteAgain();
  await page.clock.runFor(1000);
  await sameQuoteAgain();
  assert.equal((await shown()).points, 3);

  // Prints take over from quotes; an old print arriving again adds nothing.
  const t0 = h.START_TIME + 60000;
  const prints = [{ price: 150.3, size: 5, time: t0 + 2000, exchange: 'N', at: 'ask' },
    { price: 150.25, size: 5, time: t0, exchange: 'N', at: 'between' }];
  await h.emit(page, 'state-update', { state: { tapes: { AAPL: prints } } });
  await h.emit(page, 'state-update', { state: { tapes: { AAPL: prints } } });
  now = await shown();
  assert.equal(now.points, 5);

  // The order fills: its line goes.
  await h.emit(page, 'state-update', { state: { orders: [{ ...working, status: 'FILLED' }] } });
  assert.deepEqual((await shown()).lines, [{ price: 145.25, title: 'AVG 100' }]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the chart library is fetched when the chart first opens, not at start-up, and draws then', async () => {
  const { page, context, errors } = await h.openConnected(browser, {}, lookupOf('AAPL'));
  const fetched = [];
  page.on('request', (request) => fetched.push(new URL(request.url()).pathname));
  const libraryFetched = () => fetched.includes('/lightweight-charts.js');
  const libraryInPage = () => page.evaluate(() => performance.getEntriesByType('resource')
    .some((e) => new URL(e.name).pathname === '/lightweight-charts.js'));
  await enterSymbol(page, 'AAPL');
  await h.emit(page, 'state-update', { state: { prices: { AAPL: { symbol: 'AAPL', bid: 150, ask: 150.2, last: 150.1 } } } });
  assert.equal(await libraryInPage(), false, 'not loaded with the page');
  assert.equal(libraryFetched(), false);

  await page.keyboard.press('g');
  await page.waitForSelector('#chart-box canvas', { state: 'attached' });
  assert.equal(libraryFetched(), true);
  assert.equal(await h.text(page, '#chart-symbol'), 'AAPL');
  const shown = await page.evaluate(async () => (await import('./price_chart.js')).chartShown());
  assert.equal(shown.points, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a quote arriving on the order bar moves none of its fields', async () => {
  const { page, context } = await h.openConnected(browser, {}, lookupOf('AAPL'));
  await enterSymbol(page, 'AAPL');
  const places = () => page.evaluate(() => ['ob-qty', 'ob-price', 'ob-send']
    .map((id) => Math.round(document.getElementById(id).getBoundingClientRect().top)));
  const before = await places();
  assert.equal(await h.text(page, '#ob-quote'), '');
  await h.emit(page, 'state-update', { state: { prices: { AAPL: { symbol: 'AAPL', bid: 150, ask: 150.5, last: 150.2, delayed: true } } } });
  assert.notEqual(await h.text(page, '#ob-quote'), '');
  assert.deepEqual(await places(), before);
  await context.close();
});
