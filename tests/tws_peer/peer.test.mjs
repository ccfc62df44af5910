// An independent TWS API client (@stoqey/ib) against the simulated TWS: it decodes every
// message strictly, so a field too many or too few in the simulator's layouts fails here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { IBApi, EventName } from "@stoqey/ib";

const SIM = process.env.TWS_SIM;

function startSim(args) {
  const child = spawn(SIM, args, { stdio: ["ignore", "pipe", "inherit"] });
  const port = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", (line) => resolve(Number(line)));
    child.once("exit", (code) => reject(new Error(`tws-sim exited with ${code}`)));
  });
  return { child, port };
}

// Resolves with the value `collect` returns once `done` fires; rejects on a decoding error.
function gather(ib, setup) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer from the simulator")), 20000);
    setup((value) => {
      clearTimeout(timer);
      resolve(value);
    });
  });
}

test("@stoqey/ib talks to tws-sim", { timeout: 60000 }, async (t) => {
  assert.ok(SIM, "TWS_SIM must name the tws-sim program");
  const dir = mkdtempSync(join(tmpdir(), "tws-peer-"));
  const record = join(dir, "received.jsonl");
  const { child, port } = startSim(["--port", "0", "--record", record, "--pnl-interval-ms", "3600000",
                                    "--market-interval-ms", "50"]);
  t.after(() => {
    child.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  });

  const ib = new IBApi({ host: "127.0.0.1", port: await port, clientId: 4242 });
  const errors = [];
  ib.on(EventName.error, (err, code, reqId) => errors.push(`${code} ${reqId}: ${err?.message ?? err}`));
  t.after(() => ib.disconnect());

  const accounts = gather(ib, (done) => ib.once(EventName.managedAccounts, done));
  const nextId = gather(ib, (done) => ib.once(EventName.nextValidId, done));
  ib.connect();
  assert.equal(await accounts, "DU1234567,U7654321");
  assert.equal(await nextId, 8);
  // It refuses anything above 193, so the simulator must have come down to its maximum.
  assert.equal(ib.serverVersion, 193);

  const positions = await gather(ib, (done) => {
    const seen = [];
    ib.on(EventName.position, (account, contract, pos, avgCost) =>
      seen.push([account, contract.symbol, contract.conId, pos, avgCost]));
    ib.once(EventName.positionEnd, () => done(seen));
    ib.reqPositions();
  });
  assert.deepEqual(positions, [
    ["DU1234567", "AAPL", 265598, 100, 145.25],
    ["DU1234567", "TSLA", 76792991, -100, 12.5],
    ["DU1234567", "MSFT", 272093, 0, 400],
    ["U7654321", "SPY", 756733, 10, 580],
  ]);

  const openOrders = await gather(ib, (done) => {
    const seen = [];
    const statuses = [];
    ib.on(EventName.openOrder, (orderId, contract, order, state) =>
      seen.push([orderId, contract.symbol, order.action, order.totalQuantity, order.orderType, order.lmtPrice,
                 order.tif, order.account, state.status]));
    ib.on(EventName.orderStatus, (orderId, status, filled, remaining) => statuses.push([orderId, status, filled, remaining]));
    ib.once(EventName.openOrderEnd, () => done({ seen, statuses }));
    ib.reqAllOpenOrders();
  });
  assert.deepEqual(openOrders.seen, [[7, "MSFT", "BUY", 5, "LMT", 380, "GTC", "DU1234567", "Submitted"]]);
  assert.deepEqual(openOrders.statuses, [[7, "Submitted", 0, 5]]);

  // A market order fills at once: open order, statuses, the execution and its commission.
  const stock = { symbol: "AAPL", secType: "STK", exchange: "SMART", currency: "USD" };
  const fill = await gather(ib, (done) => {
    const statuses = [];
    ib.on(EventName.orderStatus, (orderId, status) => orderId === 8 && statuses.push(status));
    ib.once(EventName.commissionReport, (report) => done({ statuses, report }));
    ib.placeOrder(8, stock, { action: "BUY", totalQuantity: 10, orderType: "MKT", tif: "DAY", account: "DU1234567",
                              transmit: true });
  });
  assert.deepEqual(fill.statuses, ["PreSubmitted", "Submitted", "Filled"]);
  assert.equal(fill.report.commission, 1);

  // A limit order below the market works until it is cancelled.
  const cancelled = await gather(ib, (done) => {
    ib.on(EventName.orderStatus, (orderId, status) => {
      if (orderId === 9 && status === "Submitted") ib.cancelOrder(9);
      if (orderId === 9 && status === "Cancelled") done(status);
    });
    ib.placeOrder(9, stock, { action: "SELL", totalQuantity: 2, orderType: "LMT", lmtPrice: 900.5, tif: "GTC",
                              account: "DU1234567", transmit: true });
  });
  assert.equal(cancelled, "Cancelled");

  const details = await gather(ib, (done) => {
    ib.once(EventName.contractDetails, (reqId, d) => done([reqId, d.contract.conId, d.longName, d.minTick]));
    ib.reqContractDetails(31, stock);
  });
  assert.deepEqual(details, [31, 265598, "APPLE INC", 0.01]);

  const samples = await gather(ib, (done) => {
    ib.once(EventName.symbolSamples, (reqId, list) => done(list.map((d) => d.contract.symbol)));
    ib.reqMatchingSymbols(32, "AA");
  });
  assert.deepEqual(samples, ["AAPL", "AAL"]);

  const pnl = await gather(ib, (done) => {
    ib.once(EventName.pnl, (reqId, daily, unrealized, realized) => done([reqId, daily, unrealized, realized]));
    ib.reqPnL(33, "DU1234567", "");
  });
  assert.deepEqual(pnl, [33, 250.75, 125.5, -20.25]);

  // Market data: top of book (live), SMART depth with each row's venue, and tick-by-tick trades.
  const top = await gather(ib, (done) => {
    const prices = new Map();
    let type = null;
    ib.on(EventName.marketDataType, (reqId, t) => reqId === 41 && (type = t));
    ib.on(EventName.tickPrice, (reqId, field, value) => {
      if (reqId !== 41) return;
      prices.set(field, value);
      if (prices.has(1) && prices.has(2) && prices.has(4)) done({ type, bid: prices.get(1), ask: prices.get(2) });
    });
    ib.reqMktData(41, stock, "", false, false);
  });
  assert.equal(top.type, 1);
  assert.ok(top.bid > 0 && top.ask > top.bid, `bid ${top.bid} ask ${top.ask}`);

  const depth = await gather(ib, (done) => {
    const rows = [];
    ib.on(EventName.updateMktDepthL2, (id, position, marketMaker, operation, side, price, size, isSmart) => {
      if (id !== 42) return;
      rows.push({ position, marketMaker, operation, side, price, size, isSmart });
      if (rows.length === 10) done(rows);
    });
    ib.reqMktDepth(42, stock, 5, true);
  });
  assert.deepEqual(depth.map((r) => [r.side, r.position, r.operation]).slice(0, 2), [[0, 0, 0], [0, 1, 0]]);
  assert.equal(depth[0].marketMaker, "NSDQ");
  assert.ok(depth.every((r) => r.isSmart === true && r.size > 0));

  const trade = await gather(ib, (done) => {
    ib.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size, attribs, exchange) => {
      if (reqId === 43) done({ tickType, time, price, size, exchange });
    });
    ib.reqTickByTickData(43, stock, "AllLast", 0, false);
  });
  assert.equal(trade.tickType, 2);
  assert.ok(trade.price > 0 && trade.size === 100 && trade.exchange.length > 0, JSON.stringify(trade));
  ib.cancelMktData(41);
  ib.cancelMktDepth(42, true);
  ib.cancelTickByTickData(43);

  // Informational farm notices aside, nothing went wrong on either side.
  assert.deepEqual(errors.filter((e) => !/^(2104|2106|2158|202) /.test(e)), []);
  const received = readFileSync(record, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const start = received.find((r) => r.msg_id === 71);
  assert.equal(start.fields[1], "4242");
  assert.equal(start.version, 193);
});
