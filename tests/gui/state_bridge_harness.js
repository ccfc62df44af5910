// Runs the program's bridge script with the state-update calls the program made, step by step,
// and checks what two listeners get: after each step either one complete state (equal to the
// state's whole text, with the listed parts the very values of the state before) or nothing, a
// console error and a request for the whole state. "reload" starts a new page first.
// Usage: node state_bridge_harness.js BRIDGE_SCRIPT STEPS_JSONL
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const bridgeScript = fs.readFileSync(process.argv[2], 'utf8');
const steps = fs.readFileSync(process.argv[3], 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));

let page;
function openPage() {
  const posted = [];
  const errors = [];
  const pageConsole = { ...console, error: (...args) => errors.push(args.map(String).join(' ')) };
  const window = {
    webkit: { messageHandlers: { tallyvox: { postMessage: (m) => posted.push(JSON.parse(JSON.stringify(m))) } } },
  };
  const context = vm.createContext({ window, console: pageConsole });
  vm.runInContext(bridgeScript, context);
  const seen = { a: [], b: [] };
  window.tallyvox.listen('state-update', (p) => seen.a.push(p));
  window.tallyvox.listen('state-update', (p) => seen.b.push(p));
  page = { context, posted, errors, seen };
}

const run = ({ body, args }) => {
  const fn = vm.runInContext(`(async function(${args.map(([name]) => name).join(',')}){${body}})`, page.context);
  return fn(...args.map(([, value]) => value));
};
const at = (payload, path) => path.reduce((value, key) => value[key], payload.state);

(async () => {
  openPage();
  for (const [index, step] of steps.entries()) {
    const where = `step ${index} (${step.name})`;
    if (step.reload) openPage();
    const before = { a: page.seen.a.length, b: page.seen.b.length, posted: page.posted.length };
    page.errors.length = 0;
    await run(step.call);  // a fault would reject: nothing may be thrown
    const added = { a: page.seen.a.slice(before.a), b: page.seen.b.slice(before.b) };
    if (step.expect === null) {
      assert.equal(added.a.length + added.b.length, 0, `${where}: a refused update reached a listener`);
      assert.ok(page.errors.length === 1 && page.errors[0].startsWith('tallyvox: state-update '),
        `${where}: errors ${JSON.stringify(page.errors)}`);
      assert.deepEqual(page.posted.slice(before.posted), [{ resend: 'state-update' }], where);
      continue;
    }
    const expected = Array.isArray(step.expect) ? step.expect : [step.expect];
    assert.equal(added.a.length, expected.length, `${where}: listener a`);
    assert.equal(added.b.length, expected.length, `${where}: listener b`);
    assert.deepEqual(page.errors, [], where);
    assert.deepEqual(page.posted.slice(before.posted), [], where);
    for (const [i, text] of expected.entries()) {
      const wanted = JSON.stringify({ state: JSON.parse(text) });
      assert.equal(JSON.stringify(added.a[i]), wanted, `${where}: listener a's state ${i}`);
      assert.equal(JSON.stringify(added.b[i]), wanted, `${where}: listener b's state ${i}`);
      const previous = page.seen.a[before.a + i - 1];
      for (const path of step.same || []) {
        assert.ok(at(added.a[i], path) === at(previous, path), `${where}: ${path.join('.')} is not the value held before`);
      }
      for (const path of step.changed || []) {
        assert.ok(at(added.a[i], path) !== at(previous, path), `${where}: ${path.join('.')} is still the value held before`);
      }
    }
  }
  console.log(`${steps.length} steps hold`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
