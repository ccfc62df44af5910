// The price chart: the followed symbol over the session so far, from its prints, or from its
// quotes while it has none, with the trader's working orders and the position's average price
// drawn as lines. Drawing is the chart library's; this module only feeds it.
import { byId, isShown, setText } from './dom.js';
import { isNum } from './format.js';
import { watchedSymbol } from './market_watch.js';
import { setMarketSectionOpen } from './market_pane.js';

// A session of one point a second is well under this; older points give way first.
const MAX_POINTS = 30000;
const WORKING = new Set(['WORKING', 'PENDING', 'PARTIALLYFILLED', 'PARTIALLY_FILLED', 'NEW', 'SUBMITTED']);

const el = { section: byId('chart-section'), symbol: byId('chart-symbol'), box: byId('chart-box') };

const chart = { api: null, series: null, shownSymbol: null, lines: [], lineKey: '' };
// The chart library is most of the page's script and the chart is seldom open: it is fetched and
// compiled the first time the chart is shown, not at start-up.
const library = { module: null, loading: null };
// symbol -> { points: [{time, value}], lastPrintMs, hasPrints, lastPrints, lastQuote, lastQuoteSecond }
const history = new Map();
let orders = [];
let positions = [];

function historyOf(symbol) {
  if (!history.has(symbol)) {
    history.set(symbol, { points: [], lastPrintMs: -Infinity, hasPrints: false, lastPrints: null, lastQuote: null,
      lastQuoteSecond: null });
  }
  return history.get(symbol);
}

// One point a second: a later value in the same second replaces the earlier one.
function addPoint(h, ms, value) {
  const time = Math.floor(ms / 1000);
  const last = h.points[h.points.length - 1];
  if (last && time < last.time) return;
  if (last && time === last.time) last.value = value; else h.points.push({ time, value });
  if (h.points.length > MAX_POINTS) h.points.splice(0, h.points.length - MAX_POINTS);
}

// Prints come newest first; the ones after the last taken are added in time order.
export function takeChartPrints(tapes) {
  if (!tapes || typeof tapes !== 'object') return;
  for (const [symbol, prints] of Object.entries(tapes)) {
    if (!Array.isArray(prints)) continue;
    const h = historyOf(symbol);
    // The very list taken before holds no print not taken then.
    if (h.lastPrints === prints) continue;
    h.lastPrints = prints;
    const fresh = prints.filter((p) => p && isNum(p.price) && isNum(p.time) && p.time > h.lastPrintMs).reverse();
    for (const p of fresh) {
      addPoint(h, p.time, p.price);
      h.lastPrintMs = p.time;
      h.hasPrints = true;
    }
  }
}

// Without prints, the chart follows the quote: the last price, else the middle of bid and ask.
// A quote object seen before within the same second would give the point it gave then.
export function takeChartQuotes(prices, nowMs) {
  if (!prices || typeof prices !== 'object') return;
  const second = Math.floor(nowMs / 1000);
  for (const symbol in prices) {
    if (!Object.prototype.hasOwnProperty.call(prices, symbol)) continue;
    const quote = prices[symbol];
    if (!quote || typeof quote !== 'object') continue;
    const h = historyOf(symbol);
    if (h.hasPrints) continue;
    if (h.lastQuote === quote && h.lastQuoteSecond === second) continue;
    h.lastQuote = quote;
    h.lastQuoteSecond = second;
    let value = null;
    if (isNum(quote.last) && quote.last > 0) value = quote.last;
    else if (isNum(quote.bid) && isNum(quote.ask) && quote.bid > 0 && quote.ask > 0) value = (quote.bid + quote.ask) / 2;
    if (value !== null) addPoint(h, nowMs, value);
  }
}

export function takeChartOrders(list) {
  if (Array.isArray(list)) orders = list;
}

export function takeChartPositions(list) {
  if (Array.isArray(list)) positions = list;
}

// The lines the chart draws for `symbol`: each working limit order, and the average price of an
// open position.
export function chartLinesFor(symbol) {
  const lines = [];
  for (const o of orders) {
    if (!o || o.instrument !== symbol || !isNum(o.limitPrice)) continue;
    if (!WORKING.has(String(o.status).toUpperCase())) continue;
    const side = typeof o.side === 'string' ? o.side : '';
    const qty = isNum(o.remainingQuantity) ? o.remainingQuantity : o.quantity;
    lines.push({ price: o.limitPrice, title: `${side} ${isNum(qty) ? qty : ''}`.trim(), kind: side === 'SELL' ? 'sell' : 'buy' });
  }
  for (const p of positions) {
    if (!p || p.symbol !== symbol || !isNum(p.quantity) || p.quantity === 0 || !isNum(p.cost)) continue;
    lines.push({ price: p.cost / Math.abs(p.quantity), title: `AVG ${p.quantity}`, kind: 'average' });
  }
  return lines;
}

const LINE_COLOURS = { buy: '#33ff77', sell: '#ff4455', average: '#e0a000' };

function loadLibrary() {
  if (library.loading) return;
  library.loading = import('./lightweight-charts.js').then((module) => {
    library.module = module;
    drawChart();
  }, (err) => {
    library.loading = null;
    console.error('Failed to load the chart:', err);
  });
}

// False while the library is still on its way.
function ensureChart() {
  if (chart.api) return true;
  if (!library.module) {
    loadLibrary();
    return false;
  }
  const { createChart, LineSeries } = library.module;
  const style = getComputedStyle(document.documentElement);
  chart.api = createChart(el.box, {
    autoSize: true,
    layout: {
      background: { color: style.getPropertyValue('--bg-secondary').trim() || '#161616' },
      textColor: style.getPropertyValue('--text-primary').trim() || '#f0f0f0',
      attributionLogo: true,
    },
    grid: { vertLines: { visible: false }, horzLines: { color: 'rgba(255,255,255,0.06)' } },
    timeScale: { timeVisible: true, secondsVisible: true },
  });
  chart.series = chart.api.addSeries(LineSeries, { lineWidth: 2, priceLineVisible: false });
  return true;
}

function drawLines(symbol) {
  const lines = chartLinesFor(symbol);
  const key = JSON.stringify(lines);
  if (key === chart.lineKey) return;
  chart.lineKey = key;
  for (const line of chart.lines) chart.series.removePriceLine(line);
  chart.lines = lines.map((l) => chart.series.createPriceLine({
    price: l.price, title: l.title, color: LINE_COLOURS[l.kind], lineWidth: 1,
    lineStyle: l.kind === 'average' ? library.module.LineStyle.Dashed : library.module.LineStyle.Solid,
    axisLabelVisible: true,
  }));
}

export function drawChart() {
  if (!isShown(el.section)) return;
  const symbol = watchedSymbol();
  setText(el.symbol, symbol || '');
  if (!ensureChart()) return;
  const points = symbol && history.has(symbol) ? history.get(symbol).points : [];
  chart.series.setData(points.map((p) => ({ time: p.time, value: p.value })));
  if (symbol !== chart.shownSymbol) {
    chart.shownSymbol = symbol;
    chart.api.timeScale().fitContent();
  }
  drawLines(symbol);
}

export function toggleChart() {
  setMarketSectionOpen(el.section, !isShown(el.section));
  drawChart();
}

// What the chart shows now, for tests and diagnostics.
export function chartShown() {
  if (!chart.series) return null;
  return {
    points: chart.series.data().length,
    lines: chart.series.priceLines().map((l) => ({ price: l.options().price, title: l.options().title })),
  };
}

export function clearChart() {
  history.clear();
  orders = [];
  positions = [];
  drawChart();
}
