// The risk limits through the window against the simulated DXtrade server: a hotkey whose order
// is worth more than max_order_value sends nothing and says why on the status line; one under
// the limit goes out.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop } from './desktop.mjs';
import { openDxtradeDesk, dxtradeGui } from './dxtrade_desk.mjs';
import { Shots } from './artefacts.mjs';
import { stepper } from './steps.mjs';

const SYMBOL = 'MSFT';

// An order, and the margin check that goes ahead of it.
const ORDER_PATHS = new Set(['/api/orders/single', '/api/prospectiveMetrics/orders/single']);

function orderRequests(sim) {
  return sim.records().filter((r) => r.kind === 'http' && ORDER_PATHS.has(r.path));
}

describe('risk limits through the window', () => {
  const step = stepper();
  const desktop = new Desktop();
  const shots = new Shots(desktop, 'risk');
  let sim;
  let gui;

  before(async () => {
    // Whatever the simulator's price, 10,000 shares are worth more than 50,000 and 10 less.
    let ca;
    ({ sim, ca } = await openDxtradeDesk(desktop, [
      '[risk]', 'max_order_value = 50000.0', '',
      '[[hotkeys]]', 'key = "Shift+!"', 'action = "limit_buy"', 'quantity = 10000.0', '',
      '[[hotkeys]]', 'key = "Shift+@"', 'action = "limit_buy"', 'quantity = 10.0', '',
    ]));
    gui = dxtradeGui(desktop, ca);
    await gui.ready();
  });

  after(async () => {
    await shots.take('end');
    if (gui) writeFileSync(join(shots.dir, 'tallyvox-gui.stderr.txt'), gui.stderr);
    if (sim) writeFileSync(join(shots.dir, 'dxtrade-sim.stderr.txt'), sim.child.stderrText);
    await desktop.stop();
  });

  step('"c" connects and the symbol shows its quote', async () => {
    await gui.press('c');
    await gui.waitText('status-text', 'dxTrade', 180000);
    await gui.waitText('account-desc', /Paper/);
    await gui.press('b');
    await gui.typeInto('ob-symbol', SYMBOL);
    await gui.waitText('ob-symbol-name', /\S/);
    await gui.waitText('ob-quote', /\d/);
    await gui.leaveFields();
  });

  step('a hotkey over max_order_value sends nothing and shows the reason', async () => {
    await gui.press('shift+1');
    const status = await gui.waitText('ob-status', /^(Blocked|Sent|Error|No)/);
    await shots.take('blocked');
    assert.match(status, /^Blocked: order value [\d,]+\.\d{2} is over max_order_value 50,000\.00$/);
    assert.deepEqual(orderRequests(sim), []);
    assert.match(gui.stderr, /\[risk\] refused BUY 10000 MSFT price=Some\([\d.]+\): Blocked: order value/);
  });

  step('a hotkey under it goes out', async () => {
    await gui.press('shift+2');
    const status = await gui.waitText('ob-status', /^(Sent|Error|No)/);
    await shots.take('sent');
    const m = status.match(new RegExp(`^Sent BUY 10 ${SYMBOL} LMT (\\d+(?:\\.\\d+)?)$`));
    assert.ok(m, `status line: ${status}`);
    const orders = sim.requests('POST', '/api/orders/single').map((r) => JSON.parse(r.body));
    assert.equal(orders.length, 1);
    assert.equal(orders[0].quantity, 10);
    assert.equal(orders[0].orderSide, 'BUY');
    assert.equal(orders[0].limitPrice, Number(m[1]));
    assert.equal(orders[0].legs[0].symbol, SYMBOL);
  });
});
