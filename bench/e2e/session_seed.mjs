// The trading session the end-to-end benchmarks stream quotes into: 20 symbols, a position in
// each, and an order history of any length, as DXtrade POSITIONS and ORDERS message bodies.
import { DxtradeSim } from '../../tests/e2e/simulators.mjs';

export const SYMBOLS = ['AAPL', 'MSFT', 'NVDA', 'AMZN', 'GOOGL', 'META', 'TSLA', 'SPY', 'QQQ', 'AMD',
  'NFLX', 'INTC', 'ORCL', 'IBM', 'JPM', 'BAC', 'XOM', 'CVX', 'KO', 'PEP'];

export function seedPositions(account) {
  return SYMBOLS.map((symbol, i) => ({
    uid: `BENCH-${account}-${symbol}`, accountId: account,
    positionKey: { instrumentId: 1001 + i, positionCode: `BENCH-${symbol}` },
    quantity: (i % 2 ? -1 : 1) * (100 + i), cost: 10000 + i, costBasis: 100 + i, openCost: 10000 + i,
    marginRate: 0.25, time: Date.now() - 3600000, modifiedTime: Date.now() - 60000, symbol,
  }));
}

export function seedOrders(account, orderCount) {
  const now = Date.now();
  return Array.from({ length: orderCount }, (_, i) => {
    const symbol = SYMBOLS[i % SYMBOLS.length];
    const side = i % 2 ? 'SELL' : 'BUY';
    const filled = i % 3 === 0;
    const quantity = 10 + (i % 50);
    const leg = { instrument: symbol, positionEffect: i % 4 === 1 ? 'CLOSING' : 'OPENING', legRatio: 1,
      quantity: side === 'SELL' ? -quantity : quantity, filledQuantity: filled ? quantity : 0,
      remainingQuantity: filled ? 0 : quantity, price: 100 + (i % 40) };
    if (filled) leg.averagePrice = 100 + (i % 40);
    const order = { account, orderId: 900000 + i, orderCode: `BENCH-${i}`, version: 1, clientOrderId: `bench-${i}`,
      legCount: 1, type: 'LIMIT', instrument: symbol, status: filled ? 'COMPLETED' : 'WORKING', finalStatus: filled,
      side, legs: [leg], orderChainId: 900000 + i, quantity: leg.quantity, filledQuantity: leg.filledQuantity,
      remainingQuantity: leg.remainingQuantity, timeInForce: 'DAY', limitPrice: 100 + (i % 40),
      createdTime: now - (orderCount - i) * 1000, modifiedTime: now - (orderCount - i) * 1000 };
    if (filled) order.averagePrice = 100 + (i % 40);
    return order;
  });
}

// Sends the session to the simulator's connected client.
export function seedSession(sim, account, orderCount) {
  sim.command(`message ${JSON.stringify({ type: 'POSITIONS', accountId: account, body: seedPositions(account) })}`);
  sim.command(`message ${JSON.stringify({ type: 'ORDERS', accountId: account, body: seedOrders(account, orderCount) })}`);
}

// A private X server and keyring, the simulated DXtrade server quiet on the 20 symbols, and the
// configuration and keyring entries that point the program at it.
export async function startQuietDxtrade(desktop, buildDir) {
  await desktop.startX();
  await desktop.startKeyring();
  const sim = await DxtradeSim.start(desktop, buildDir, { quoteRate: 0, quoteSymbols: SYMBOLS });
  await desktop.storeCredential('username', sim.user);
  await desktop.storeCredential('password', sim.password);
  desktop.writeConfig(`[broker]\nbroker_type = "dxtrade"\nbase_url = "${sim.baseUrl}"\n`);
  return sim;
}
