// Key to wire: from the X key-down of a limit-buy hotkey to the order request reaching the
// simulated DXtrade server, over a number of presses. The key goes down through XTEST (the
// moment is taken by the presser itself); the request is seen by a pass-through TCP relay in
// front of the server, which notes when the order's request line arrives. Figures only.
// Between the two, the page's probe says when the key reached the page and when its handlers
// were done, and the program (TALLYVOX_ORDER_MARKS) marks each hop of the order on its way out:
// the figures break the time down hop by hop.
//
//   node bench/e2e/key_to_wire.bench.mjs [BUILD_DIR] [--presses N]
import net from 'node:net';
import { join, resolve } from 'node:path';
import { Desktop, lineMatching, waitFor } from '../../tests/e2e/desktop.mjs';
import { GuiProgram } from '../../tests/e2e/gui_program.mjs';
import { DxtradeSim } from '../../tests/e2e/simulators.mjs';
import { loadNote, summary, fmt } from './figures.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const buildDir = resolve(args.find((a, i) => !a.startsWith('--') && (i === 0 || !args[i - 1].startsWith('--'))) || 'build');
const presses = option('--presses', 30);
const SYMBOL = 'MSFT';

const epochMs = () => performance.timeOrigin + performance.now();

// Relays every connection to the server unchanged and notes when a request line of interest
// arrives from the program.
function startRelay(target, watched) {
  const seen = [];
  const counts = { connections: 0 };
  const server = net.createServer((client) => {
    counts.connections += 1;
    const upstream = net.connect(target.port, target.host);
    client.setNoDelay(true);
    upstream.setNoDelay(true);
    client.on('data', (chunk) => {
      const at = epochMs();
      const text = chunk.toString('latin1');
      for (const line of watched) if (text.includes(line)) seen.push({ line, at });
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => client.write(chunk));
    const end = () => { client.destroy(); upstream.destroy(); };
    client.on('error', end); upstream.on('error', end);
    client.on('close', end); upstream.on('close', end);
  });
  return new Promise((resolveRelay) => server.listen(0, '127.0.0.1', () => resolveRelay({ server, seen, counts, port: server.address().port })));
}

const desktop = new Desktop();
let relay;
try {
  await desktop.startX();
  await desktop.startKeyring();
  // The desk works orders every 10 ms, so that a market order's fill is the program's figure.
  const sim = await DxtradeSim.start(desktop, buildDir, { quoteRate: 0, args: ['--trading-tick-ms', '10'] });
  const [host, port] = sim.address.split(':');
  const ORDER = 'POST /api/orders/single ';
  const PRECHECK = 'POST /api/prospectiveMetrics/orders/single ';
  relay = await startRelay({ host, port: Number(port) }, [ORDER, PRECHECK]);
  await desktop.storeCredential('username', sim.user);
  await desktop.storeCredential('password', sim.password);
  desktop.writeConfig([
    '[broker]', 'broker_type = "dxtrade"', `base_url = "http://127.0.0.1:${relay.port}"`, '',
    '[[hotkeys]]', 'key = "Shift+!"', 'action = "limit_buy"', 'quantity = 1.0', 'price_offset = 0.01', '',
    '[[hotkeys]]', 'key = "Shift+@"', 'action = "market_buy"', 'quantity = 1.0', '',
  ].join('\n'));
  const gui = new GuiProgram(desktop, buildDir, { env: { TALLYVOX_ORDER_MARKS: '1' } });
  const marks = [];
  let partial = '';
  gui.child.stderr.on('data', (chunk) => {
    partial += chunk.toString();
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, nl);
      partial = partial.slice(nl + 1);
      if (line.startsWith('[marks] ')) {
        marks.push(Object.fromEntries(line.slice(8).split(' ').map((kv) => {
          const [k, v] = kv.split('=');
          return [k, Number(v) / 1000];
        })));
      }
    }
  });
  await gui.ready();
  await gui.press('c');
  await gui.waitText('account-desc', /Paper/, 120000);
  await gui.waitVisible('locate-toggle', 120000);
  await gui.press('b');
  await gui.typeInto('ob-symbol', SYMBOL);
  await gui.waitText('ob-quote', /\d/);
  await gui.leaveFields();
  await desktop.xdotool('windowfocus', '--sync', gui.window);

  const keys = desktop.spawn(join(buildDir, 'bench', 'e2e', 'tallyvox_xkeys'), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const toWire = [];
  const toPrecheck = [];
  // Each hop: from the point before it to its own, per press.
  const HOPS = [
    ['X key-down to page event', 'down', 'event'],
    ['page event to handler', 'event', 'began'],
    ['page handler (to invoke)', 'began', 'done'],
    ['bridge to program', 'done', 'received'],
    ['main thread to worker', 'received', 'worker'],
    ['command (checks, risk)', 'worker', 'handle'],
    ['handle to order call', 'handle', 'order_call'],
    ['order call to wire', 'order_call', 'order_wire'],
    ['(beside it) pre-check handed over', 'handle', 'precheck_call'],
    ['(beside it) pre-check to wire', 'precheck_call', 'precheck_wire'],
  ];
  const hops = new Map(HOPS.map(([name]) => [name, []]));
  const connectionsBefore = relay.counts.connections;
  for (let i = 0; i < presses; i += 1) {
    const from = relay.seen.length;
    const answered = gui.history.length;
    const marked = marks.length;
    const down = lineMatching(keys.stdout, /^down (\S+)$/, 10000);
    keys.stdin.write('shift+1\n');
    const downAt = Number((await down)[1]);
    // The page answers every press on its status line; the next press waits for that.
    await gui.waitLine(/^text #ob-status=(Sent|Filled|Error|No|Blocked)/, answered);
    const order = relay.seen.slice(from).find((s) => s.line === ORDER);
    const precheck = relay.seen.slice(from).find((s) => s.line === PRECHECK);
    if (order) toWire.push(order.at - downAt);
    if (precheck) toPrecheck.push(precheck.at - downAt);
    const keyLine = await gui.waitLine(/^key ! event=/, answered, 10000);
    const page = Object.fromEntries(keyLine.split(' ').slice(2).map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
    await waitFor('the order\'s marks', () => marks.length > marked, { timeoutMs: 10000, intervalMs: 20 });
    const at = { down: downAt, ...page, ...marks[marked], precheck_wire: precheck?.at, order_wire: order?.at };
    for (const [name, a, b] of HOPS) if (at[a] > 0 && at[b] > 0) hops.get(name).push(at[b] - at[a]);
  }
  // A market order each press: key-down to "Sent …" on the status line, and to the fill's
  // "Filled …" (the desk works it within 10 ms of its arrival).
  const toSent = [];
  const toFilled = [];
  for (let i = 0; i < presses; i += 1) {
    const from = gui.history.length;
    const down = lineMatching(keys.stdout, /^down (\S+)$/, 10000);
    keys.stdin.write('shift+2\n');
    const downAt = Number((await down)[1]);
    const atLine = async (pattern) => {
      const line = await gui.waitLine(pattern, from, 10000);
      return gui.historyAt[gui.history.indexOf(line, from)];
    };
    toSent.push((await atLine(/^text #ob-status=Sent BUY 1 /)) - downAt);
    toFilled.push((await atLine(/^text #ob-status=Filled BUY 1 /)) - downAt);
  }
  keys.stdin.end();
  const newConnections = relay.counts.connections - connectionsBefore;
  const wire = summary(toWire);
  const pre = summary(toPrecheck);
  console.log(`key to wire: limit-buy hotkey, ${presses} presses, ${wire.n} orders seen on the wire`);
  console.log(`  key-down to order request      median ${fmt(wire.median)} ms   p99 ${fmt(wire.p99)} ms   max ${fmt(wire.max)} ms`);
  console.log(`  key-down to margin pre-check   median ${fmt(pre.median)} ms   p99 ${fmt(pre.p99)} ms`);
  console.log('    (the advisory pre-check goes out beside the order, on a connection of its own; the order does not wait for it)');
  console.log('  target: order request median < 3 ms, p99 < 10 ms');
  console.log(`  new connections to the server during the presses: ${newConnections}`);
  const sent = summary(toSent);
  const filled = summary(toFilled);
  console.log(`key to status line: market-buy hotkey, ${presses} presses (the page probe's line reaching the bench)`);
  console.log(`  key-down to "Sent …"           median ${fmt(sent.median)} ms   p99 ${fmt(sent.p99)} ms   max ${fmt(sent.max)} ms`);
  console.log(`  key-down to "Filled …"         median ${fmt(filled.median)} ms   p99 ${fmt(filled.p99)} ms   max ${fmt(filled.max)} ms`);
  console.log('    (the fill includes the simulated desk working the order, every 10 ms)');
  console.log('  hop by hop:');
  for (const [name] of HOPS) {
    const h = summary(hops.get(name));
    console.log(`    ${name.padEnd(36)} median ${fmt(h.median)} ms   p99 ${fmt(h.p99)} ms   (${h.n})`);
  }
  console.log(`  ${loadNote()}`);
} catch (err) {
  console.log(`key to wire: not measured: ${err.message}`);
  process.exitCode = 1;
} finally {
  relay?.server.close();
  await desktop.stop();
}
