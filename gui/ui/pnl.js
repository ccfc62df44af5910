// Realised P&L of the session's closing orders: the fills walked in time order, each close
// matched first in, first out against the lots of its symbol open at that moment on the other
// side. Pure functions over orders in the page's JSON form.
import { isNum } from './format.js';

// Lots smaller than this are rounding left-overs of fractional fills.
const LOT_DUST = 0.0001;

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

export function isFinal(order) {
  return FINAL_STATUSES.has(order.status);
}

// A fill that moves a position: final, filled, priced, with a side and a position effect.
function fillOf(order) {
  const legs = Array.isArray(order.legs) ? order.legs : [];
  const effect = legs.length > 0 && legs[0] ? legs[0].positionEffect : undefined;
  if (typeof order.instrument !== 'string' || order.instrument === '') return null;
  if (effect !== 'OPENING' && effect !== 'CLOSING') return null;
  if (order.side !== 'BUY' && order.side !== 'SELL') return null;
  if (!isNum(order.averagePrice) || !isNum(order.filledQuantity) || order.filledQuantity === 0) return null;
  if (!isFinal(order)) return null;
  return {
    symbol: order.instrument, side: order.side, closing: effect === 'CLOSING',
    price: order.averagePrice, quantity: Math.abs(order.filledQuantity),
  };
}

const OPPOSITE = { BUY: 'SELL', SELL: 'BUY' };

// Open lots of one symbol, by the side that opened them: longs under BUY, shorts under SELL.
function lotsOf(books, symbol) {
  if (!books.has(symbol)) books.set(symbol, { BUY: [], SELL: [] });
  return books.get(symbol);
}

// Matches a closing fill against the lots open on the other side, first in first out, and
// answers its P&L and the quantity left over.
function close(fill, lots) {
  let left = fill.quantity;
  let total = 0;
  while (left > LOT_DUST && lots.length > 0) {
    const lot = lots[0];
    const matched = Math.min(left, lot.remaining);
    total += (fill.side === 'BUY' ? lot.price - fill.price : fill.price - lot.price) * matched;
    lot.remaining -= matched;
    left -= matched;
    if (lot.remaining <= LOT_DUST) lots.shift();
  }
  return { total, left };
}

// entriesOldestFirst: [{ key, order }] in ascending time; a key given more than once counts
// with its last copy. Walks the fills in that order and answers the realised P&L of each
// closing fill that found lots, by its key.
export function realisedPnl(entriesOldestFirst) {
  const fills = new Map();
  for (const { key, order } of entriesOldestFirst) {
    fills.delete(key);
    const fill = order && typeof order === 'object' ? fillOf(order) : null;
    if (fill) fills.set(key, fill);
  }
  const books = new Map();
  const totals = new Map();
  for (const [key, fill] of fills) {
    const book = lotsOf(books, fill.symbol);
    let left = fill.quantity;
    if (fill.closing) {
      const against = book[OPPOSITE[fill.side]];
      // With no lot open, the close is of a position from before the session: nothing to
      // match, and nothing it leaves over is known to be a new position.
      if (against.length === 0) continue;
      const closed = close(fill, against);
      totals.set(key, closed.total);
      left = closed.left;
    }
    // What an opening fill buys or sells, or a close that went through zero beyond the lots.
    if (left > LOT_DUST) book[fill.side].push({ price: fill.price, remaining: left });
  }
  return totals;
}
