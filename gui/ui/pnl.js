// Realised P&L of the session's closing orders, matched FIFO against the opening lots of their
// symbol. Pure functions over orders in the page's JSON form.
import { isNum } from './format.js';

// Lots smaller than this are rounding left-overs of fractional fills.
const LOT_DUST = 0.0001;

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

export function isFinal(order) {
  return FINAL_STATUSES.has(order.status);
}

function isFilledFinalWithEffect(order, effect) {
  const legs = Array.isArray(order.legs) ? order.legs : [];
  return typeof order.instrument === 'string' && order.instrument !== ''
    && legs.length > 0 && legs[0] && legs[0].positionEffect === effect
    && isNum(order.averagePrice)
    && isNum(order.filledQuantity) && order.filledQuantity !== 0
    && isFinal(order);
}

function matchAgainstLots(order, lots) {
  const coveringShort = order.side === 'BUY';
  let toFill = Math.abs(order.filledQuantity);
  let total = 0;
  while (toFill > 0 && lots.length > 0) {
    const lot = lots[0];
    const matched = Math.min(toFill, lot.remaining);
    total += (coveringShort ? lot.price - order.averagePrice : order.averagePrice - lot.price) * matched;
    lot.remaining -= matched;
    toFill -= matched;
    if (lot.remaining <= LOT_DUST) lots.shift();
  }
  return total;
}

// entriesOldestFirst: [{ key, order }] in ascending time. Answers the total of each closing
// order that found lots, by its key.
export function realisedPnl(entriesOldestFirst) {
  const lotsBySymbol = new Map();
  for (const { order } of entriesOldestFirst) {
    if (!isFilledFinalWithEffect(order, 'OPENING')) continue;
    if (!lotsBySymbol.has(order.instrument)) lotsBySymbol.set(order.instrument, []);
    lotsBySymbol.get(order.instrument).push({ price: order.averagePrice, remaining: Math.abs(order.filledQuantity) });
  }
  const totals = new Map();
  for (const { key, order } of entriesOldestFirst) {
    if (!isFilledFinalWithEffect(order, 'CLOSING')) continue;
    const lots = lotsBySymbol.get(order.instrument);
    if (!lots || lots.length === 0) continue;
    totals.set(key, matchAgainstLots(order, lots));
  }
  return totals;
}
