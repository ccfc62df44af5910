// The session's order history and the orders table drawn from it, with each closing order's
// realised P&L.
import { invoke, errorText } from './bridge.js';
import { byId, cell, rowButton, show, hide } from './dom.js';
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
};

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

function pnlCell(order, totals) {
  const chainId = textOf(order.orderChainId);
  if (!chainId || !totals.has(chainId)) return cell('--', 'num');
  const total = signedCents(totals.get(chainId));
  return cell(`${total.gain ? '+' : ''}${total.text}`, total.gain ? 'num pnl gain' : 'num pnl loss');
}

async function cancelOrderRow(orderChainId) {
  try {
    await invoke('cancel_order', { orderChainId });
  } catch (err) {
    setOrderStatus(`Cancel error: ${errorText(err)}`);
  }
}

function orderRow(order, totals) {
  const final = isFinal(order);
  const chainId = textOf(order.orderChainId);
  const row = document.createElement('tr');
  if (final) row.className = 'dimmed';
  const action = cell('', 'act');
  if (chainId && !final) action.append(rowButton('Cancel', 'btn-cancel', () => cancelOrderRow(chainId)));
  row.append(
    cell(textOf(order.instrument) || '?'),
    cell(textOf(order.side) || '?', order.side === 'BUY' ? 'buy' : 'sell'),
    cell(textOf(order.type) || '?'),
    cell(Math.abs(isNum(order.quantity) ? order.quantity : 0).toFixed(1), 'num'),
    cell(fixedOr(order.limitPrice, 2, '--'), 'num'),
    cell(fixedOr(order.averagePrice, 2, '--'), 'num'),
    pnlCell(order, totals),
    cell(textOf(order.status) || '?'),
    cell(timeOfDay(order.transactionTime || order.issueTime)),
    action,
  );
  return row;
}

export function showEmptyOrders() {
  history.changed = true;
  el.count.textContent = '0';
  el.body.replaceChildren();
  show(el.empty);
}

// Rebuilds the orders table from the history when it changed since the last build.
export function drawOrders() {
  if (!history.changed) return;
  const display = historyNewestFirst();
  const oldestFirst = [...display].sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
  const totals = realisedPnl(oldestFirst);
  el.count.textContent = String(display.length);
  if (display.length === 0) showEmptyOrders();
  history.changed = false;
  if (display.length === 0) return;
  const rows = document.createDocumentFragment();
  for (const { order } of display) rows.append(orderRow(order, totals));
  hide(el.empty);
  el.body.replaceChildren(rows);
}
