// Runs the program's bridge script in a bare context with a fake message channel and checks
// the contract the page codes against, with the calls the program made (one JSON line each).
// Usage: node bridge_harness.js BRIDGE_SCRIPT ANSWER_CALLS DELIVERY_CALLS PAYLOADS_JSON POST_BY
// POST_BY: "handler", the script message handler only; "channel", the page channel's function
// too, which the bridge must then use for every message, as JSON text, and keep to itself.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const posted = [];
const byChannel = process.argv[6] === 'channel';
const window = {
  webkit: { messageHandlers: { tallyvox: { postMessage: (m) => {
    assert.ok(!byChannel, 'posted to the handler with the page channel at hand');
    posted.push(JSON.parse(JSON.stringify(m)));
  } } } },
};
if (byChannel) {
  window.__tallyvoxChannelPost = (text) => {
    assert.equal(typeof text, 'string');
    posted.push(JSON.parse(text));
  };
}
const context = vm.createContext({ window, console });
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), context);
// No page script can post through the channel behind the bridge's back.
assert.equal(window.__tallyvoxChannelPost, undefined);
// What the program evaluates in the page.
const program = (code) => vm.runInContext(code, context);
// A call the program made, run as WebKit runs it: the body as an async function of the
// argument names, called with the values.
const callLines = (path) => fs.readFileSync(path, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
const run = ({ body, args }) => {
  const fn = vm.runInContext(`(async function(${args.map(([name]) => name).join(',')}){${body}})`, context);
  return fn(...args.map(([, value]) => value));
};
const answers = callLines(process.argv[3]);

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
  run(answers[0]);  // 2: "Not connected"
  run(answers[1]);  // 1: the version
  assert.equal(await first, '0.9.309 (0636e354)');
  await assert.rejects(second, (e) => e === 'Not connected');
  run(answers[2]);  // a settled call stays settled

  const state = bridge.invoke('get_state');
  run(answers[3]);
  // Values made in the page's realm are compared by their JSON form.
  assert.equal(JSON.stringify(await state), '{"connected":false,"account":null,"state":null}');
  // An error text arrives as it was; an answer that is no JSON rejects the call.
  const failing = bridge.invoke('place_order', {});
  const broken = bridge.invoke('get_state');
  run(answers[4]);
  run(answers[5]);
  await assert.rejects(failing, (e) => e === 'bad "x"</script>\n\u2028\'');
  await assert.rejects(broken, (e) => typeof e === 'string' && e.length > 0);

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

  // Deliveries the program wrote: each listener call gets its payload exactly; broken text
  // reaches nobody.
  const delivered = [];
  await bridge.listen('state-update', (p) => delivered.push(p));
  for (const call of callLines(process.argv[4])) run(call);
  assert.equal(JSON.stringify(delivered), JSON.stringify(JSON.parse(fs.readFileSync(process.argv[5], 'utf8'))));
  console.error = () => {};
  program(`window.__tallyvoxBridge.deliver("state-update",'{"state":');`);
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
