// Realised P&L of the session's closing orders, one table row per session.
import test from 'node:test';
import assert from 'node:assert/strict';
import { realisedPnl } from '../../gui/ui/pnl.js';

// One filled order: "14:01 BUY 100 @ 50 CLOSING AAPL", optionally with other fields.
function fill(line, extra = {}) {
  const [time, side, quantity, , price, effect, symbol = 'AAPL'] = line.split(' ');
  return {
    orderChainId: `${time}-${side}`, instrument: symbol, side, status: 'FILLED',
    quantity: Number(quantity), filledQuantity: Number(quantity), averagePrice: Number(price),
    transactionTime: `2026-03-02T${time}:00Z`, legs: [{ positionEffect: effect }], ...extra,
  };
}

// The P&L shown per order, "--" for none, in the orders' own order.
function shown(orders) {
  const entries = orders.map((order) => ({ key: order.orderChainId, order }));
  const oldestFirst = [...entries].sort((a, b) => (a.order.transactionTime < b.order.transactionTime ? -1 : 1));
  const totals = realisedPnl(oldestFirst);
  return orders.map((order) => (totals.has(order.orderChainId) ? totals.get(order.orderChainId).toFixed(2) : '--'));
}

const CASES = [
  {
    name: 'a long closed in two parts, the second at a loss',
    orders: [fill('14:00 BUY 100 @ 10 OPENING'), fill('14:01 SELL 60 @ 10.5 CLOSING'), fill('14:02 SELL 40 @ 9.5 CLOSING')],
    pnl: ['--', '30.00', '-20.00'],
  },
  {
    name: 'a short covered',
    orders: [fill('14:00 SELL 50 @ 20 OPENING'), fill('14:01 BUY 50 @ 19 CLOSING')],
    pnl: ['--', '50.00'],
  },
  {
    name: 'a close larger than the lots counts the matched part',
    orders: [fill('14:00 BUY 10 @ 10 OPENING'), fill('14:01 SELL 30 @ 11 CLOSING')],
    pnl: ['--', '10.00'],
  },
  {
    name: 'lots are matched first in, first out',
    orders: [fill('14:00 BUY 10 @ 10 OPENING'), fill('14:01 BUY 10 @ 12 OPENING'), fill('14:02 SELL 15 @ 13 CLOSING')],
    pnl: ['--', '--', '35.00'],
  },
  {
    name: 'lots of another symbol are not matched',
    orders: [fill('14:00 BUY 10 @ 10 OPENING MSFT'), fill('14:01 SELL 10 @ 11 CLOSING')],
    pnl: ['--', '--'],
  },
  {
    name: 'a working order, partly filled, neither opens nor closes',
    orders: [
      fill('14:00 BUY 100 @ 10 OPENING', { status: 'WORKING', filledQuantity: 40 }),
      fill('14:01 SELL 40 @ 11 CLOSING'),
      fill('14:02 SELL 10 @ 11 CLOSING', { status: 'WORKING', filledQuantity: 5 }),
    ],
    pnl: ['--', '--', '--'],
  },
  {
    name: 'a cover of a short from before the session matches no lot, and opens none',
    orders: [fill('14:01 BUY 100 @ 50 CLOSING'), fill('14:02 BUY 100 @ 40 OPENING'), fill('14:03 SELL 100 @ 41 CLOSING')],
    pnl: ['--', '--', '100.00'],
  },
  {
    name: 'a close is matched only against lots open before it',
    orders: [fill('14:00 SELL 10 @ 20 OPENING'), fill('14:02 BUY 10 @ 18 OPENING'), fill('14:01 BUY 10 @ 19 CLOSING')],
    pnl: ['--', '--', '10.00'],
  },
  {
    name: 'a sell closes longs only, a cover shorts only, when both are open',
    orders: [
      fill('14:00 BUY 10 @ 10 OPENING'), fill('14:01 SELL 10 @ 30 OPENING'),
      fill('14:02 SELL 10 @ 12 CLOSING'), fill('14:03 BUY 10 @ 25 CLOSING'),
    ],
    pnl: ['--', '--', '20.00', '50.00'],
  },
  {
    name: 'a sell through zero opens a short with the excess, which a later cover closes',
    orders: [fill('14:00 BUY 100 @ 10 OPENING'), fill('14:01 SELL 150 @ 11 CLOSING'), fill('14:02 BUY 50 @ 12 CLOSING')],
    pnl: ['--', '100.00', '-50.00'],
  },
  {
    name: 'a cover through zero opens a long with the excess',
    orders: [fill('14:00 SELL 20 @ 30 OPENING'), fill('14:01 BUY 30 @ 29 CLOSING'), fill('14:02 SELL 10 @ 29.5 CLOSING')],
    pnl: ['--', '20.00', '5.00'],
  },
  {
    name: 'a repeated order counts once, with its latest copy',
    orders: [
      fill('14:00 BUY 10 @ 10 OPENING'),
      fill('14:01 SELL 10 @ 11 CLOSING', { orderChainId: 'S1', status: 'WORKING', filledQuantity: 0 }),
      fill('14:01 SELL 10 @ 11 CLOSING', { orderChainId: 'S1' }),
    ],
    pnl: ['--', '10.00', '10.00'],
  },
];

test('realised P&L by FIFO lots', () => {
  for (const c of CASES) assert.deepEqual(shown(c.orders), c.pnl, c.name);
});
