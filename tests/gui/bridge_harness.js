// Runs the program's bridge script in a bare context with a fake message channel and checks
// the contract the page codes against. Usage: node bridge_harness.js BRIDGE_SCRIPT DELIVERY_SCRIPTS PAYLOADS_JSON
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const posted = [];
const window = {
  webkit: { messageHandlers: { tallyvox: { postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))) } } },
};
const context = vm.createContext({ window, console });
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), context);
// What the program evaluates in the page.
const program = (code) => vm.runInContext(code, context);

(async () => {
  const bridge = window.tallyvox;
  assert.equal(typeof bridge.invoke, 'function');
  assert.equal(typeof bridge.listen, 'function');

  // invoke: one message per call, settled by id with the command's JSON answer.
  const first = bridge.invoke('get_version');
  const second = bridge.invoke('place_order', { symbol: 'AAPL', quantity: 5 });
  assert.deepEqual(posted, [
    { id: 1, cmd: 'get_version', args: {} },
    { id: 2, cmd: 'place_order', args: { symbol: 'AAPL', quantity: 5 } },
  ]);
  program('window.__tallyvoxBridge.settle(2,false,"Not connected");');
  program('window.__tallyvoxBridge.settle(1,true,"0.9.309 (0636e354)");');
  assert.equal(await first, '0.9.309 (0636e354)');
  await assert.rejects(second, (e) => e === 'Not connected');
  program('window.__tallyvoxBridge.settle(1,true,"again");');  // a settled call stays settled

  const state = bridge.invoke('get_state');
  program('window.__tallyvoxBridge.settle(3,true,{"connected":false,"account":null,"state":null});');
  // Values made in the page's realm are compared by their JSON form.
  assert.equal(JSON.stringify(await state), '{"connected":false,"account":null,"state":null}');

  // listen: every listener of the event gets the payload until it unlistens.
  const seen = [];
  const unlistenA = await bridge.listen('state-update', (p) => seen.push(['a', p]));
  await bridge.listen('state-update', (p) => seen.push(['b', p]));
  await bridge.listen('hotkeys-updated', (p) => seen.push(['h', p]));
  await bridge.listen('connection-status', () => { throw new Error('listener fault'); });
  const origError = console.error;
  console.error = () => {};
  program('window.__tallyvoxBridge.dispatch("connection-status",{"connected":true});');
  console.error = origError;
  program('window.__tallyvoxBridge.dispatch("state-update",{"state":{"n":1}});');
  unlistenA();
  program('window.__tallyvoxBridge.dispatch("state-update",{"state":{"n":2}});');
  program('window.__tallyvoxBridge.dispatch("hotkeys-updated",null);');
  program('window.__tallyvoxBridge.dispatch("nobody-listens",{});');
  assert.equal(JSON.stringify(seen), '[["a",{"state":{"n":1}}],["b",{"state":{"n":1}}],["b",{"state":{"n":2}}],["h",null]]');

  // Deliveries the program wrote: each listener call gets its payload exactly; a member object
  // that did not change is the very object the page had; broken text reaches nobody.
  const delivered = [];
  await bridge.listen('state-update', (p) => delivered.push(p));
  for (const line of fs.readFileSync(process.argv[3], 'utf8').split('\n')) if (line) program(line);
  assert.equal(JSON.stringify(delivered), JSON.stringify(JSON.parse(fs.readFileSync(process.argv[4], 'utf8'))));
  assert.equal(delivered[1].state.o, delivered[0].state.o);
  assert.notEqual(delivered[2].state.o, delivered[1].state.o);
  assert.equal(delivered[2].state.n, delivered[1].state.n);
  console.error = () => {};
  program(`window.__tallyvoxBridge.deliver("state-update",'{"state":');`);
  program(`window.__tallyvoxBridge.deliverParts("state-update",'[["state",1,[["never-sent"]]]]');`);
  console.error = origError;
  program(`window.__tallyvoxBridge.deliver("nobody-listens",'{}');`);
  assert.equal(delivered.length, 5);

  // The page cannot replace the bridge by accident.
  assert.throws(() => { 'use strict'; window.tallyvox = {}; });
  assert.equal(window.tallyvox, bridge);
  console.log('bridge contract holds');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
