// The positions table, and the quantity held of each symbol that closing orders are sided by.
import { invoke } from './bridge.js';
import { byId, cell, rowButton, show, hide } from './dom.js';
import { isNum, fmt, sameJson } from './format.js';
import { limitPrice } from './prices.js';
import { quoteOf } from './quotes.js';
import { setOrderFailure, setOrderRefusal, setOrderStatus } from './order_bar.js';
import { feedLost, FEED_LOST_REFUSAL } from './link_health.js';

const CLOSE_BUTTON_OFFSET = 0.05;

const el = {
  count: byId('pos-count'),
  body: byId('positions-body'),
  empty: byId('positions-empty'),
};

const positions = {
  // Symbol → quantity, from the newest state's positions.
  quantities: new Map(),
  // The list the table was last built from.
  drawn: null,
};

export function takePositions(list) {
  positions.quantities = new Map();
  for (const position of list) {
    if (position && position.symbol) {
      positions.quantities.set(String(position.symbol), isNum(position.quantity) ? position.quantity : 0);
    }
  }
}

// A long is closed by selling, anything else by buying.
export function closeSide(symbol) {
  return (positions.quantities.get(symbol) || 0) > 0 ? 'SELL' : 'BUY';
}

function positionSymbol(position) {
  if (position.symbol) return String(position.symbol);
  const code = position.positionKey && position.positionKey.positionCode;
  return code ? String(code) : '';
}

async function closePositionRow(symbol) {
  if (feedLost()) return setOrderRefusal(FEED_LOST_REFUSAL);
  const price = limitPrice(quoteOf(symbol), closeSide(symbol.toUpperCase()), CLOSE_BUTTON_OFFSET);
  try {
    await invoke('close_symbol_position', { symbol, fraction: 1.0, price });
    setOrderStatus(`Closed ${symbol}`);
  } catch (err) {
    setOrderFailure('Close error: ', err);
  }
  return undefined;
}

function positionRow(position) {
  const symbol = positionSymbol(position);
  const quantity = isNum(position.quantity) ? position.quantity : 0;
  const row = document.createElement('tr');
  const action = cell('', 'act');
  if (quantity !== 0) action.append(rowButton('Close', 'btn-close', () => closePositionRow(symbol)));
  row.append(
    cell(symbol || '?'),
    cell(quantity.toFixed(1), quantity >= 0 ? 'num gain' : 'num loss'),
    cell(fmt(position.cost), 'num'),
    cell(fmt(position.costBasis), 'num'),
    action,
  );
  return row;
}

export function showEmptyPositions() {
  positions.drawn = null;
  el.count.textContent = '0';
  el.body.replaceChildren();
  show(el.empty);
}

export function drawPositions(list) {
  const valid = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object') : [];
  if (valid.length === 0) return showEmptyPositions();
  // The same positions as on screen: the rows would come out the same.
  if (positions.drawn && sameJson(positions.drawn, valid)) return undefined;
  positions.drawn = valid;
  const rows = document.createDocumentFragment();
  for (const position of valid) rows.append(positionRow(position));
  el.count.textContent = String(valid.length);
  hide(el.empty);
  el.body.replaceChildren(rows);
  return undefined;
}
