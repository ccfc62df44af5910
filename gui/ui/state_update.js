// A state from the program, taken in by every part of the page at once and drawn once per
// animation frame: the newest state shows the same as drawing each one would.
import { byId } from './dom.js';
import { takePrices } from './quotes.js';
import { takeMetrics, drawMetrics, drawAccountDescription, drawAccountSelector, clearAccount } from './account.js';
import { drawPositions, showEmptyPositions } from './positions.js';
import { mergeOrders, drawOrders, showEmptyOrders } from './orders.js';
import { redrawQuoteLine, drawBorrowFromInstruments, setOrderStatus } from './order_bar.js';
import { takeLocateRequests, resetLocate } from './locate.js';
import { takeBooks, drawLevel2 } from './level2.js';
import { takeTapes, drawTape } from './tape.js';
import { takeChartPrints, takeChartQuotes, takeChartOrders, takeChartPositions, drawChart } from './price_chart.js';

const FOOTER_TIME_INTERVAL_MS = 1000;

const el = { lastUpdate: byId('last-update') };

const screen = {
  // The newest state not yet drawn.
  pending: null,
  frameRequested: false,
  quoteLineOwed: false,
  level2Owed: false,
  tapeOwed: false,
  chartOwed: false,
  footerTimer: null,
  drawSeq: 0,
};

export function onStateUpdate(payload) {
  if (!payload || !payload.state) return;
  takeState(payload.state);
  if (!screen.frameRequested) {
    screen.frameRequested = true;
    requestAnimationFrame(() => {
      screen.frameRequested = false;
      flushDraw();
    });
  }
}

export function drawState(state) {
  takeState(state);
  flushDraw();
}

function takeState(state) {
  takeMetrics(state.metrics);
  drawMetrics(state.metrics);
  mergeOrders(state.orders);
  drawAccountDescription(state.current_account);
  drawAccountSelector(state.accounts, state.current_account);
  if (state.prices && typeof state.prices === 'object') {
    takePrices(state.prices);
    screen.quoteLineOwed = true;
  }
  if (Array.isArray(state.short_locate_requests) && state.short_locate_requests.length) {
    takeLocateRequests(state.short_locate_requests);
  }
  if (Array.isArray(state.instruments)) drawBorrowFromInstruments(state.instruments);
  takeForChart(state);
  if (state.books && typeof state.books === 'object') {
    takeBooks(state.books);
    screen.level2Owed = true;
  }
  if (state.tapes && typeof state.tapes === 'object') {
    takeTapes(state.tapes);
    screen.tapeOwed = true;
  }
  scheduleFooterTime();
  screen.pending = state;
}

function takeForChart(state) {
  const before = screen.chartOwed;
  if (state.tapes && typeof state.tapes === 'object') takeChartPrints(state.tapes);
  if (state.prices && typeof state.prices === 'object') takeChartQuotes(state.prices, Date.now());
  if (Array.isArray(state.orders)) takeChartOrders(state.orders);
  if (Array.isArray(state.positions)) takeChartPositions(state.positions);
  screen.chartOwed = before || Boolean(state.tapes || state.prices || state.orders || state.positions);
}

// Draws what the newest state taken in still owes the screen.
export function flushDraw() {
  const state = screen.pending;
  if (!state) return;
  screen.pending = null;
  drawPositions(state.positions);
  drawOrders();
  if (screen.quoteLineOwed) {
    screen.quoteLineOwed = false;
    redrawQuoteLine();
  }
  // Depth and prints can come far faster than frames: only the newest is drawn.
  if (screen.level2Owed) {
    screen.level2Owed = false;
    drawLevel2();
  }
  if (screen.tapeOwed) {
    screen.tapeOwed = false;
    drawTape();
  }
  if (screen.chartOwed) {
    screen.chartOwed = false;
    drawChart();
  }
  markDrawn();
}

// A benchmark reads this to time an event's way onto the screen.
function markDrawn() {
  screen.drawSeq += 1;
  window.__tallyvoxDrawn = { seq: screen.drawSeq, time: performance.now() };
}

function scheduleFooterTime() {
  if (screen.footerTimer !== null) return;
  screen.footerTimer = setTimeout(() => {
    el.lastUpdate.textContent = `Updated: ${new Date().toLocaleTimeString()}`;
    screen.footerTimer = null;
  }, FOOTER_TIME_INTERVAL_MS);
}

// A lost connection empties the screen; the session order history stays.
export function clearScreen() {
  flushDraw();
  setOrderStatus('');
  clearAccount();
  showEmptyPositions();
  showEmptyOrders();
  resetLocate();
  clearTimeout(screen.footerTimer);
  screen.footerTimer = null;
  el.lastUpdate.textContent = '--';
}
