// A DXtrade link that drops during a session, through the window: the page shows the loss, a
// hotkey pressed during the outage reaches nothing, then or later, and once the server is back
// the page shows the reconnection and the same hotkey reaches the server exactly once.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, waitFor } from './desktop.mjs';
import { openDxtradeDesk, dxtradeGui } from './dxtrade_desk.mjs';
import { Shots } from './artefacts.mjs';
import { stepper } from './steps.mjs';

const SYMBOL = 'MSFT';
const REFUSAL = 'Feed lost: not trading until reconnected';

function orderCount(sim) {
  return sim.requests('POST', '/api/orders/single').length;
}

describe('a dropped DXtrade link through the window', () => {
  const step = stepper();
  const desktop = new Desktop();
  const shots = new Shots(desktop, 'link_loss');
  let sim;
  let gui;

  before(async () => {
    let ca;
    ({ sim, ca } = await openDxtradeDesk(desktop, [
      '[[hotkeys]]', 'key = "Shift+!"', 'action = "limit_buy"', 'quantity = 10.0', 'price_offset = 0.01', '',
    ], { args: ['--link-faults'] }));
    gui = dxtradeGui(desktop, ca);
    await gui.ready();
  });

  after(async () => {
    await shots.take('end');
    if (gui) writeFileSync(join(shots.dir, 'tallyvox-gui.stderr.txt'), gui.stderr);
    if (sim) writeFileSync(join(shots.dir, 'dxtrade-sim.stderr.txt'), sim.child.stderrText);
    await desktop.stop();
  });

  step('"c" connects and the order bar shows a quote', async () => {
    await gui.press('c');
    await gui.waitText('status-text', 'dxTrade', 180000);
    await gui.press('b');
    await gui.typeInto('ob-symbol', SYMBOL);
    await gui.waitText('ob-quote', /\d/);
    await gui.leaveFields();
    await shots.take('connected');
  });

  step('the link drops: the page shows the loss', async () => {
    // Refused first, so the program's reconnect attempts fail until the test lets them through.
    sim.command('link refuse on');
    sim.command('link reset');
    await gui.waitText('status-text', /^Feed lost \u00b7 reconnecting/);
    await shots.take('lost');
  });

  step('a hotkey pressed during the outage sends nothing', async () => {
    await gui.press('shift+1');
    await gui.waitText('ob-status', REFUSAL);
    assert.equal(orderCount(sim), 0);
  });

  step('the server comes back: the page shows the reconnection, and nothing went out meanwhile', async () => {
    sim.command('link refuse off');
    const status = await gui.waitText('status-text', /^Reconnected to dxTrade at \d\d:\d\d:\d\d$/, 120000);
    await shots.take('reconnected');
    assert.match(status, /^Reconnected/);
    assert.equal(orderCount(sim), 0);
  });

  step('a limit-buy hotkey after the reconnect reaches the server exactly once', async () => {
    await gui.waitText('ob-quote', /\d/);
    await gui.press('shift+1');
    const status = await gui.waitText('ob-status', /^(Sent|Error|No|Feed)/);
    await shots.take('bought');
    assert.match(status, new RegExp(`^Sent BUY 10 ${SYMBOL} LMT \\d+(\\.\\d+)?$`));
    await waitFor('the order at the server', () => orderCount(sim) >= 1);
    const orders = sim.requests('POST', '/api/orders/single').map((r) => JSON.parse(r.body));
    assert.equal(orders.length, 1);
    assert.equal(orders[0].orderType, 'LIMIT');
    assert.equal(orders[0].orderSide, 'BUY');
    assert.equal(orders[0].legs[0].symbol, SYMBOL);
  });
});
