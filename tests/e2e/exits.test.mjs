// Getting out through the window against the simulated DXtrade server: Close pressed twice sends
// one close, and flatten-all, pressed twice, cancels the working orders (that close among them)
// and leaves every position flat at the server.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Desktop, waitFor } from './desktop.mjs';
import { openDxtradeDesk, dxtradeGui } from './dxtrade_desk.mjs';
import { Shots } from './artefacts.mjs';
import { stepper } from './steps.mjs';

function orderBodies(sim) {
  return sim.requests('POST', '/api/orders/single').map((r) => JSON.parse(r.body));
}

describe('exits through the window', () => {
  const step = stepper();
  const desktop = new Desktop();
  const shots = new Shots(desktop, 'exits');
  let sim;
  let gui;

  before(async () => {
    let ca;
    ({ sim, ca } = await openDxtradeDesk(desktop, [
      // A close priced to rest, so that the second press finds it still working.
      '[[hotkeys]]', 'key = "Shift+X"', 'action = "close_position"', 'price_offset = -5.0', '',
      '[[hotkeys]]', 'key = "Shift+F"', 'action = "flatten_all"', '',
      '[[hotkeys]]', 'key = "Shift+!"', 'action = "market_buy"', 'quantity = 10.0', '',
      '[[hotkeys]]', 'key = "Shift+@"', 'action = "limit_buy"', 'quantity = 10.0', 'price_offset = -5.0', '',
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

  step('"c" connects and AAPL shows its quote', async () => {
    await gui.press('c');
    await gui.waitText('status-text', 'dxTrade', 180000);
    await gui.waitText('account-desc', /Paper/);
    await gui.press('b');
    await gui.typeInto('ob-symbol', 'AAPL');
    await gui.waitText('ob-symbol-name', /\S/);
    await gui.waitText('ob-quote', /\d/);
    await gui.leaveFields();
  });

  step('Close pressed twice sends one close', async () => {
    await gui.press('shift+x');
    await gui.press('shift+x');
    const status = await gui.waitText('ob-status', /already working to close|^Error/);
    await shots.take('double-close');
    assert.equal(status, 'Error: AAPL: 100 already working to close');
    const closes = orderBodies(sim).filter((o) => o.legs[0].symbol === 'AAPL');
    assert.equal(closes.length, 1, JSON.stringify(closes));
    assert.equal(closes[0].orderSide, 'SELL');
    assert.equal(closes[0].quantity, -100);
    assert.equal(closes[0].legs[0].positionEffect, 'CLOSING');
    assert.equal(closes[0].orderType, 'LIMIT');
  });

  step('a position and a working order to flatten', async () => {
    await gui.press('b');
    await gui.press('ctrl+a');
    await gui.typeInto('ob-symbol', 'MSFT');
    await gui.waitText('ob-symbol-name', /\S/);
    await gui.waitText('ob-quote', /\d/);
    await gui.leaveFields();
    await gui.press('shift+1');
    await gui.waitText('ob-status', /^Filled BUY 10 MSFT/);
    await gui.press('shift+2');
    await gui.waitText('ob-status', /^Sent BUY 10 MSFT LMT/);
    await waitFor('the working order on the page', async () => Number(await gui.waitText('ord-count', /\d/)) >= 3);
  });

  step('flatten-all asks for a second press, then cancels and closes everything', async () => {
    await gui.press('shift+f');
    const prompt = await gui.waitText('ob-status', /^(Press again|Nothing)/);
    await shots.take('flatten-prompt');
    assert.equal(prompt, 'Press again to flatten 2 positions and cancel 2 orders');
    assert.equal(sim.requests('DELETE', '/api/orders/cancel').length, 0);
    await gui.press('shift+f');
    await gui.waitText('ob-status', /^(Cancelled|Error|Filled|Closed)/);
    assert.equal(sim.requests('DELETE', '/api/orders/cancel').length, 2);
    const closes = orderBodies(sim).filter((o) => o.orderSide === 'SELL').slice(1);
    assert.deepEqual(closes.map((o) => [o.legs[0].symbol, o.quantity, o.legs[0].positionEffect]).sort(),
      [['AAPL', -100, 'CLOSING'], ['MSFT', -10, 'CLOSING']]);
    // "Closed" is said once the server's positions show the symbol flat.
    await waitFor('AAPL flat', () => /\[order\] Closed AAPL/.test(gui.stderr), { timeoutMs: 60000 });
    await waitFor('MSFT flat', () => /\[order\] Closed MSFT/.test(gui.stderr), { timeoutMs: 60000 });
    await shots.take('flattened');
  });
});
