// The session's order history and the orders table drawn from it, with each closing order's
// realised P&L.
import { invoke, errorText } from './bridge.js';
import { byId, show, hide, setText } from './dom.js';
import { KeyedRows } from './keyed_rows.js';
import { isNum, textOf, fixedOr, timeOfDay, sameJson, signedCents } from './format.js';
import { isFinal, realisedPnl } from './pnl.js';
import { setOrderStatus } from './order_bar.js';
import { flushDraw } from './state_update.js';

const el = {
  count: byId('ord-count'),
  body: byId('orders-body'),
  empty: byId('orders-empty'),
};

const history = {
  // Chain key → the latest copy of the order, in the order first seen.
  orders: new Map(),
  // Set when the history changed since the table was last built.
  changed: true,
  // The orders list of the last state merged.
  merged: null,
  // Orders sent whose fate is unknown: the program has no answer and the broker's list does not
  // show them. They may be live, so they stay on screen, in their own colour, until settled.
  unconfirmed: [],
};

// The program's list of unconfirmed orders, each {number, symbol, side, quantity, sent_ms}.
export function setUnconfirmedOrders(list) {
  history.unconfirmed = Array.isArray(list) ? list.filter((o) => o && typeof o === 'object') : [];
  history.changed = true;
  drawOrders();
}

function unconfirmedRow(order) {
  return {
    className: 'unconfirmed',
    cells: [
      [textOf(order.symbol) || '?'],
      [textOf(order.side) || '?', order.side === 'BUY' ? 'buy' : 'sell'],
      ['--'],
      [Math.abs(isNum(order.quantity) ? order.quantity : 0).toFixed(1), 'num'],
      ['--', 'num'],
      ['--', 'num'],
      ['--', 'num'],
      ['UNCONFIRMED'],
      [isNum(order.sent_ms) ? new Date(order.sent_ms).toLocaleTimeString() : '--'],
    ],
    button: false,
  };
}

function chainKey(order) {
  return textOf(order.orderChainId) || textOf(order.orderId) || null;
}

function orderTimeText(order) {
  return textOf(order.transactionTime || order.issueTime);
}

// What is on screen stays until the next state shows the emptied history.
export function clearOrderHistory() {
  flushDraw();
  history.orders.clear();
  history.changed = true;
  history.merged = null;
}

// A broker's refusal of an order as it happens: the status line last said the order was sent, so
// it says the order was refused, too.
export function onOrderRejected(rejection) {
  if (!rejection || typeof rejection !== 'object') return;
  const code = textOf(rejection.order_code);
  const what = [textOf(rejection.symbol), code && `order ${code}`].filter(Boolean).join(' ');
  setOrderStatus(`Rejected${what ? ` ${what}` : ''}: ${textOf(rejection.reason) || 'no reason given'}`);
}

// Takes a state's orders into the history.
export function mergeOrders(orders) {
  if (!Array.isArray(orders)) return;
  // The bridge hands over the very list of the state before when the orders did not change.
  if (orders === history.merged) return;
  history.merged = orders;
  for (const order of orders) {
    if (!order || typeof order !== 'object') continue;
    const key = chainKey(order);
    if (key === null) continue;
    const known = history.orders.get(key);
    if (known === undefined || !sameJson(known, order)) history.changed = true;
    history.orders.set(key, order);
  }
}

// Newest first; Array.prototype.sort is stable, so equal times keep the order first seen.
function historyNewestFirst() {
  const entries = [...history.orders.entries()].map(([key, order]) => ({ key, order, time: orderTimeText(order) }));
  return entries.sort((a, b) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0));
}

// The P&L cell of an order: text and class.
function pnlCell(order, totals) {
  const chainId = textOf(order.orderChainId);
  if (!chainId || !totals.has(chainId)) return ['--', 'num'];
  const total = signedCents(totals.get(chainId));
  return [`${total.gain ? '+' : ''}${total.text}`, total.gain ? 'num pnl gain' : 'num pnl loss'];
}

async function cancelOrderRow(orderChainId) {
  try {
    await invoke('cancel_order', { orderChainId });
  } catch (err) {
    setOrderStatus(`Cancel error: ${errorText(err)}`);
  }
}

function orderRow(order, pnl) {
  const final = isFinal(order);
  return {
    className: final ? 'dimmed' : '',
    cells: [
      [textOf(order.instrument) || '?'],
      [textOf(order.side) || '?', order.side === 'BUY' ? 'buy' : 'sell'],
      [textOf(order.type) || '?'],
      [Math.abs(isNum(order.quantity) ? order.quantity : 0).toFixed(1), 'num'],
      [fixedOr(order.limitPrice, 2, '--'), 'num'],
      [fixedOr(order.averagePrice, 2, '--'), 'num'],
      pnl,
      [textOf(order.status) || '?'],
      [timeOfDay(order.transactionTime || order.issueTime)],
    ],
    button: Boolean(textOf(order.orderChainId)) && !final,
  };
}

const table = new KeyedRows(el.body, {
  describe: (order, pnlText, pnlClass) => (pnlText === null ? unconfirmedRow(order) : orderRow(order, [pnlText, pnlClass])),
  button: { label: 'Cancel', className: 'btn-cancel', press: (order) => cancelOrderRow(textOf(order.orderChainId)) },
});

export function showEmptyOrders() {
  history.changed = true;
  setText(el.count, '0');
  table.clear();
  show(el.empty);
}

// Draws the orders table from the history when it changed since the last draw; rows are kept
// by chain key, so only what an order shows differently is written.
export function drawOrders() {
  if (!history.changed) return;
  const display = historyNewestFirst();
  const oldestFirst = [...display].sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  const totals = realisedPnl(oldestFirst);
  history.changed = false;
  const unconfirmed = history.unconfirmed.map((order) => ({ key: `unconfirmed-${order.number}`, parts: [order, null, null] }));
  if (display.length === 0 && unconfirmed.length === 0) {
    showEmptyOrders();
    history.changed = false;
    return;
  }
  const rows = display.map(({ key, order }) => ({ key, parts: [order, ...pnlCell(order, totals)] }));
  table.draw([...unconfirmed, ...rows]);
  setText(el.count, String(display.length + unconfirmed.length));
  hide(el.empty);
}
