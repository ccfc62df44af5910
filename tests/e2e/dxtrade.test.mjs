// A trading session against the simulated DXtrade server, driven through the window with real
// key presses and clicks: connect, a limit-buy hotkey, a symbol prefix that only suggests, a
// market order from the order bar, a close from the positions table, a short locate, a refused
// switch to the live account, and disconnect. Checked against what the server received, what
// orders.db holds and what the page shows.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, waitFor } from './desktop.mjs';
import { openDxtradeDesk, dxtradeGui } from './dxtrade_desk.mjs';
import { Shots, sqliteRows } from './artefacts.mjs';
import { stepper } from './steps.mjs';

const SYMBOL = 'MSFT';
const LOCATE_SYMBOL = 'TSLA';

function orderBodies(sim) {
  return sim.requests('POST', '/api/orders/single').map((r) => ({ status: r.status, body: JSON.parse(r.body) }));
}

function firstNumber(text) {
  const m = text.match(/\d+(?:\.\d+)?/);
  return m ? Number(m[0]) : NaN;
}

describe('DXtrade session through the window', () => {
  const step = stepper();
  const desktop = new Desktop();
  const shots = new Shots(desktop, 'dxtrade');
  let sim;
  let gui;

  before(async () => {
    let ca;
    ({ sim, ca } = await openDxtradeDesk(desktop, [
      '[[hotkeys]]', 'key = "Shift+!"', 'action = "limit_buy"', 'quantity = 10.0', 'price_offset = 0.01', '',
    ]));
    gui = dxtradeGui(desktop, ca);
    await gui.ready();
    await shots.take('started');
  });

  after(async () => {
    await shots.take('end');
    if (gui) writeFileSync(join(shots.dir, 'tallyvox-gui.stderr.txt'), gui.stderr);
    if (sim) writeFileSync(join(shots.dir, 'dxtrade-sim.stderr.txt'), sim.child.stderrText);
    await desktop.stop();
  });

  step('"c" connects with the keyring login and shows the paper account', async () => {
    await gui.press('c');
    // Logging in, opening the stream and the first answers take a while on a busy machine.
    await gui.waitText('status-text', 'dxTrade', 180000);
    await gui.waitText('account-desc', /Paper/);
    await shots.take('connected');
    const logins = sim.requests('POST', '/api/auth/login');
    assert.equal(logins.length, 1);
    assert.equal(JSON.parse(logins[0].body).username, sim.user);
    assert.equal(logins[0].status, 200);
    assert.ok(sim.records().some((r) => r.kind === 'ws_open'), 'the stream was opened');
  });

  step('a limit-buy hotkey prices the order off the quote on show', async () => {
    await gui.press('b');
    await gui.typeInto('ob-symbol', SYMBOL);
    await gui.waitText('ob-symbol-name', /\S/);
    const quote = await gui.waitText('ob-quote', /\d/);
    // The hotkey acts only when no text field has the focus.
    await gui.leaveFields();
    await gui.press('shift+1');
    const status = await gui.waitText('ob-status', /^(Sent|Error|No)/);
    await shots.take('limit-buy');
    const m = status.match(new RegExp(`^Sent BUY 10 ${SYMBOL} LMT (\\d+(?:\\.\\d+)?)$`));
    assert.ok(m, `status line: ${status}`);
    const price = Number(m[1]);
    assert.equal(Math.round((price - 0.01) * 100), Math.round(firstNumber(quote) * 100), `bid of "${quote}" + 0.01`);
    const orders = orderBodies(sim);
    assert.equal(orders.length, 1);
    const { body } = orders[0];
    assert.equal(body.orderType, 'LIMIT');
    assert.equal(body.orderSide, 'BUY');
    assert.equal(body.quantity, 10);
    assert.equal(body.limitPrice, price);
    assert.equal(body.timeInForce, 'DAY');
    assert.equal(body.legs[0].symbol, SYMBOL);
  });

  step('the Level 2 pane shows the symbol\'s book from the simulator', async () => {
    await gui.leaveFields();
    await gui.press('2');
    await gui.waitText('l2-symbol', SYMBOL);
    const bids = await gui.waitText('l2-bids-body', /\d/);
    const asks = await gui.waitText('l2-asks-body', /\d/);
    await shots.take('level2');
    assert.match(bids, /\d+\.\d\d/);
    assert.match(asks, /\d+\.\d\d/);
    assert.ok(sim.requests('PUT', '/api/marketdepth').length > 0, 'depth was asked for');
    await gui.press('2');
  });

  step('a prefix only suggests its symbol; keys trade the field until Tab takes the suggestion', async () => {
    const ordersBefore = orderBodies(sim).length;
    await gui.fill('symbol', 'ob-symbol', SYMBOL.slice(0, 3));
    assert.match(await gui.waitText('ob-symbol-name', /^Tab/), new RegExp(`^Tab \u2192 ${SYMBOL}( \u00b7 |$)`));
    assert.equal(gui.text('ob-quote'), '', 'no quote of another symbol on show');
    await gui.leaveFields();
    await gui.press('shift+1');
    await gui.waitText('ob-status', 'No price data');
    assert.equal(orderBodies(sim).length, ordersBefore);
    await gui.clickOn('symbol');
    await gui.waitFocus((f) => f === '#ob-symbol', '#ob-symbol');
    await gui.press('Tab');
    await waitFor(`#ob-symbol to hold ${SYMBOL}`, () => gui.value('ob-symbol') === SYMBOL, { intervalMs: 50 });
    await gui.waitText('ob-symbol-name', /^(?!Tab)\S/);
    await gui.waitText('ob-quote', /\d/);
    await shots.take('suggestion-taken');
  });

  step('SEND places a market order from the order bar', async () => {
    await gui.fill('qty', 'ob-qty', '5');
    await gui.press('shift+Tab', 'Down');
    await waitFor('the order type MARKET', () => gui.value('ob-type') === 'MARKET');
    await gui.clickOn('send');
    const status = await gui.waitText('ob-status', /^(Sent|Error)/);
    await shots.take('market-send');
    assert.equal(status, `Sent BUY 5 ${SYMBOL} MKT`);
    const orders = orderBodies(sim);
    assert.equal(orders.length, 2);
    const { body } = orders[1];
    assert.equal(body.orderType, 'MARKET');
    assert.equal(body.orderSide, 'BUY');
    assert.equal(body.quantity, 5);
    assert.equal(body.limitPrice, undefined);
    assert.equal(body.legs[0].symbol, SYMBOL);
  });

  step('Close in the positions table sells the whole position', async () => {
    await gui.clickOn(`close:${SYMBOL}`);
    const status = await gui.waitText('ob-status', /^(Sent|Close error)/);
    await shots.take('closed');
    assert.match(status, new RegExp(`^Sent SELL \\d+ ${SYMBOL} LMT \\d+\\.\\d{2}$`));
    const orders = orderBodies(sim);
    assert.equal(orders.length, 3);
    const { body } = orders[2];
    assert.equal(body.orderSide, 'SELL');
    assert.equal(body.legs[0].symbol, SYMBOL);
    assert.equal(body.legs[0].positionEffect, 'CLOSING');
    // A sell goes out with a negative quantity; the position is the market buy's 5, plus 10 if
    // the limit buy has filled meanwhile.
    assert.ok([-5, -15].includes(body.quantity), `closing quantity ${body.quantity}`);
  });

  step('every order reaches orders.db', async () => {
    const db = join(desktop.configDir, 'orders.db');
    const rows = await waitFor('three MSFT orders in orders.db', async () => {
      const found = await sqliteRows(db,
        `SELECT side, order_type, quantity, limit_price FROM orders WHERE instrument = '${SYMBOL}' ORDER BY id`);
      const kinds = new Set(found.map((r) => `${r.side} ${r.order_type} ${r.quantity}`));
      return kinds.has('BUY LIMIT 10') && kinds.has('BUY MARKET 5') && found.some((r) => r.side === 'SELL') ? found : null;
    });
    assert.ok(rows.length >= 3);
  });

  step('a short locate is requested, quoted and accepted', async () => {
    await gui.leaveFields();
    await gui.press('l');
    await gui.waitVisible('loc-symbol');
    await gui.fill('loc-symbol', 'loc-symbol', LOCATE_SYMBOL);
    await gui.fill('loc-qty', 'loc-qty', '100');
    await gui.clickOn('loc-submit');
    assert.equal(await gui.waitText('loc-status', /^(Locate requested|Error)/), `Locate requested for ${LOCATE_SYMBOL}`);
    await gui.waitVisible('lq-accept');
    await shots.take('locate-quoted');
    await gui.clickOn('lq-accept');
    assert.equal(await gui.waitText('loc-status', /^Accept/), `Accepted ${LOCATE_SYMBOL}`);
    await shots.take('locate-accepted');
    const issued = sim.requests('POST', '/api/shortlocate/issue');
    assert.equal(issued.length, 1);
    const query = new URLSearchParams(issued[0].target.split('?')[1] || '');
    assert.equal(query.get('symbol'), LOCATE_SYMBOL);
    assert.equal(query.get('quantity'), '100');
    assert.equal(sim.requests('POST', '/api/shortlocate/accept').length, 1);
  });

  step('switching to the live account is refused without asking the server', async () => {
    const switchesBefore = sim.requests('POST', '/api/accounts/switch').length;
    await gui.chooseNextOption('account-select');
    const status = await gui.waitText('status-text', /^Switch failed/);
    await shots.take('live-refused');
    const m = status.match(/^Switch failed: Blocked: (\S+) is a live account \(enable Allow Live Accounts in config\)$/);
    assert.ok(m, status);
    assert.doesNotMatch(gui.text('account-desc'), /Live/);
    assert.equal(sim.requests('POST', '/api/accounts/switch').length, switchesBefore);
  });

  step('"d" disconnects and the stream is closed', async () => {
    await gui.leaveFields();
    await gui.press('d');
    await gui.waitText('status-text', 'Disconnected');
    await shots.take('disconnected');
    await waitFor('the stream to close', () => sim.records().some((r) => r.kind === 'ws_closed'));
  });

  step('the password never shows in the debug output', async () => {
    assert.ok(gui.stderr.includes('[connect]'), 'the debug output was captured');
    assert.ok(!gui.stderr.includes(sim.password), 'the password appears on standard error');
  });
});
