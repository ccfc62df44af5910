// A session against the simulated TWS through the window: connect with "c", one limit order
// from the order bar, disconnect with "d". Checked against what TWS received, orders.db and the
// page.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, waitFor } from './desktop.mjs';
import { GuiProgram } from './gui_program.mjs';
import { TwsSim } from './simulators.mjs';
import { Shots, buildDir, connectionsTo, sqliteRows } from './artefacts.mjs';
import { stepper } from './steps.mjs';

const PLACE_ORDER = 3;
const REQ_MKT_DATA = 1;

describe('TWS session through the window', () => {
  const step = stepper();
  const desktop = new Desktop();
  const shots = new Shots(desktop, 'tws');
  let sim;
  let gui;

  before(async () => {
    await desktop.startX();
    await desktop.startKeyring();
    // A market that stands still, so that the quote on show is the one the hotkey prices off.
    sim = await TwsSim.start(desktop, buildDir(), ['--market-interval-ms', '3600000']);
    desktop.writeConfig([
      '[broker]', 'broker_type = "ibkr"', 'base_url = "https://unused.invalid"',
      `gateway_address = "127.0.0.1:${sim.port}"`, 'client_id = 2001', '',
      '[account]', 'allow_live = false', '',
    ].join('\n'));
    gui = new GuiProgram(desktop, buildDir(), { env: { TALLYVOX_DEBUG: '1' } });
    await gui.ready();
    await shots.take('started');
  });

  after(async () => {
    await shots.take('end');
    if (gui) writeFileSync(join(shots.dir, 'tallyvox-gui.stderr.txt'), gui.stderr);
    if (sim) writeFileSync(join(shots.dir, 'tws-sim.stderr.txt'), sim.child.stderrText);
    await desktop.stop();
  });

  step('"c" connects to TWS as client 2001 and shows the paper account', async () => {
    await gui.press('c');
    await gui.waitText('status-text', 'IBKR', 180000);
    await gui.waitText('account-desc', /DU1234567.*Paper/);
    await shots.take('connected');
    // Records before the API start carry no client id yet.
    const clients = new Set(sim.records().map((r) => r.client_id).filter((id) => id !== -1));
    assert.deepEqual([...clients], [2001]);
    assert.equal(connectionsTo(sim.port), 1);
  });

  step('SEND places a limit order with TWS', async () => {
    await gui.press('b');
    await gui.typeInto('ob-symbol', 'AAPL');
    // TWS quotes the symbol; the fields are clicked once its quote is on show.
    await gui.waitText('ob-quote', /\d/);
    await gui.fill('qty', 'ob-qty', '3');
    await gui.fill('price', 'ob-price', '150.25');
    await gui.clickOn('send');
    // TWS may fill it before the status line is read: then the fill is what it says.
    const status = await gui.waitText('ob-status', /^(Sent|Filled|Error)/);
    await shots.take('order-sent');
    assert.match(status, /^(Sent BUY 3 AAPL LMT 150\.25|Filled BUY 3 AAPL @ 150\.25)$/);
    const placed = sim.records().filter((r) => r.msg_id === PLACE_ORDER);
    assert.equal(placed.length, 1);
    const fields = placed[0].fields;
    for (const value of ['AAPL', 'STK', 'BUY', 'LMT', 'DAY']) assert.ok(fields.includes(value), `${value} in ${fields}`);
    assert.ok(fields.some((f) => Number(f) === 3), `quantity 3 in ${fields}`);
    assert.ok(fields.some((f) => Number(f) === 150.25), `limit 150.25 in ${fields}`);
  });

  step('the order reaches orders.db', async () => {
    const db = join(desktop.configDir, 'orders.db');
    const rows = await waitFor('the AAPL order in orders.db', async () => {
      const found = await sqliteRows(db,
        "SELECT side, order_type, quantity, limit_price FROM orders WHERE instrument = 'AAPL'");
      return found.length ? found : null;
    });
    assert.equal(rows[0].side, 'BUY');
    assert.equal(Math.abs(rows[0].quantity), 3);
    assert.equal(rows[0].limit_price, 150.25);
  });

  step('the symbol shows its live TWS quote, and a limit-buy hotkey is priced off its bid', async () => {
    // TWS's quote holds still, so its age may show by now.
    assert.match(await gui.waitText('ob-quote', /^149\.99 \/ 150\.01/), /^149\.99 \/ 150\.01(\d+s old)?Last: 150\.00$/);
    await gui.leaveFields();
    await gui.press('shift+1');
    const status = await gui.waitText('ob-status', /^(Sent|Error|No)/);
    await shots.take('limit-buy');
    assert.equal(status, 'Sent BUY 1 AAPL LMT 149.99');
    const placed = await waitFor('the hotkey order at TWS', () => {
      const orders = sim.records().filter((r) => r.msg_id === PLACE_ORDER);
      return orders.length === 2 ? orders : null;
    });
    const fields = placed[1].fields;
    assert.ok(fields.includes('LMT') && fields.includes('BUY'), `${fields}`);
    assert.ok(fields.some((f) => Number(f) === 149.99), `limit 149.99 in ${fields}`);
    assert.ok(sim.records().some((r) => r.msg_id === REQ_MKT_DATA && r.fields[3] === 'AAPL'), 'quotes were asked for');
  });

  step('"d" disconnects and closes the socket', async () => {
    await gui.leaveFields();
    await gui.press('d');
    await gui.waitText('status-text', 'Disconnected');
    await shots.take('disconnected');
    await waitFor('the TWS socket to close', () => connectionsTo(sim.port) === 0);
  });
});
