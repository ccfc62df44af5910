// What one draw of the page costs in headless Chromium, with 20 positions and 300 orders on
// screen, for states that change one thing: a quote of the order bar's symbol, one order's
// status, one position's quantity, or nothing. Each state hands over the unchanged parts of the
// one before as the very same values, as the program's bridge does. A draw here includes the
// style and layout it causes. The end-to-end benchmark streams quotes only; this one shows what
// an order or position change costs. Figures only; nothing is asserted.
//
//   node bench/page/draw.bench.mjs [--draws N]
import { createRequire } from 'node:module';
import { loadNote, fmt } from '../e2e/figures.mjs';

const require = createRequire(import.meta.url);
const h = require('../../tests/page/harness.js');

const args = process.argv.slice(2);
const drawsIndex = args.indexOf('--draws');
const draws = drawsIndex >= 0 ? Number(args[drawsIndex + 1]) : 400;

const SYMBOLS = ['AAPL', 'MSFT', 'NVDA', 'AMZN', 'GOOGL', 'META', 'TSLA', 'SPY', 'QQQ', 'AMD',
  'NFLX', 'INTC', 'ORCL', 'IBM', 'JPM', 'BAC', 'XOM', 'CVX', 'KO', 'PEP'];

function session() {
  const positions = SYMBOLS.map((symbol, i) => ({ symbol, quantity: (i % 2 ? -1 : 1) * (100 + i), cost: 10000 + i, costBasis: 100 + i }));
  const orders = Array.from({ length: 300 }, (_, i) => {
    const symbol = SYMBOLS[i % SYMBOLS.length];
    const filled = i % 3 === 0;
    return {
      orderChainId: 900000 + i, orderId: 900000 + i, instrument: symbol, side: i % 2 ? 'SELL' : 'BUY', type: 'LIMIT',
      status: filled ? 'COMPLETED' : 'WORKING', quantity: 10 + (i % 50), filledQuantity: filled ? 10 + (i % 50) : 0,
      limitPrice: 100 + (i % 40), averagePrice: filled ? 100 + (i % 40) : null,
      legs: [{ positionEffect: i % 4 === 1 ? 'CLOSING' : 'OPENING' }],
      transactionTime: new Date(Date.UTC(2026, 2, 2, 14, 0, i)).toISOString().replace('.000', ''),
    };
  });
  const prices = Object.fromEntries(SYMBOLS.map((symbol, i) => [symbol, { bid: 100 + i, ask: 100.05 + i, last: 100.02 + i }]));
  return h.emptyState({
    metrics: { equity: 25000, stockBuyingPower: 100000, openPl: 12.5, dayClosedPl: -3, initialMargin: 1200 },
    accounts: [{ id: 'A1', accountCode: 'ACC1', paperMoney: true }],
    current_account: { id: 'A1', accountCode: 'ACC1', paperMoney: true },
    positions, orders, prices,
  });
}

const CASES = ['nothing changed', "a quote of the bar's symbol", 'one order of 300 changes status',
  'one position of 20 changes quantity'];

// Runs inside the page: `count` draws of the case's states, each turned from the one before.
async function drawCase([name, count]) {
  const changes = {
    'nothing changed': (state) => ({ ...state }),
    "a quote of the bar's symbol": (state, n) => ({
      ...state, prices: { ...state.prices, AAPL: { ...state.prices.AAPL, bid: 100 + (n % 7) / 100 } },
    }),
    'one order of 300 changes status': (state, n) => ({
      ...state, orders: state.orders.map((o, i) => (i === 10 ? { ...o, status: n % 2 ? 'PARTIALLY_FILLED' : 'WORKING' } : o)),
    }),
    'one position of 20 changes quantity': (state, n) => ({
      ...state, positions: state.positions.map((p, i) => (i === 5 ? { ...p, quantity: 100 + (n % 9) } : p)),
    }),
  };
  const { flushDraw } = await import('./state_update.js');
  let state = window.__benchState;
  for (let n = 0; n < count; n += 1) {
    state = changes[name](state, n);
    window.__emit('state-update', { state });
    flushDraw();
    // The style and layout the draw caused.
    void document.body.offsetHeight;
  }
  window.__benchState = state;
}

const browser = await h.launchBrowser();
try {
  const { page, context } = await h.openConnected(browser, session(), {
    search_symbol: { value: { symbol: 'AAPL', description: 'Apple Inc.' } },
  });
  await page.fill('#ob-symbol', 'AAPL');
  await page.press('#ob-symbol', 'Enter');
  await h.settle(page);
  console.log(`page draw: 20 positions, 300 orders, ${draws} draws per case, style and layout included`);
  await page.evaluate((state) => {
    window.__benchState = state;
    window.__emit('state-update', { state });
  }, session());
  await h.nextFrame(page);
  // The page's clock is frozen: the time is taken out here, over all draws of a case at once.
  for (const name of CASES) {
    await page.evaluate(drawCase, [name, 20]);
    const start = performance.now();
    await page.evaluate(drawCase, [name, draws]);
    const perDraw = (performance.now() - start) / draws;
    console.log(`  ${name.padEnd(38)} ${fmt(perDraw, 3)} ms a draw`);
  }
  console.log(`  ${loadNote()}`);
  await context.close();
} catch (err) {
  console.log(`page draw: not measured: ${err.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
