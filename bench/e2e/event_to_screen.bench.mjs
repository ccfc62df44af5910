// Event to screen: the simulated DXtrade server streams quotes for 20 symbols at 1,000 messages
// a second while the session holds 20 positions and 300 orders. For every quote the page drew,
// the time from the server's send (the quote's own time stamp, in whole milliseconds) to the
// page's draw mark; and the CPU the program used meanwhile (tallyvox-gui and its WebKit
// processes). Figures only; nothing is asserted.
//
//   node bench/e2e/event_to_screen.bench.mjs [BUILD_DIR] [--seconds N] [--rate N] [--orders N]
import { resolve } from 'node:path';
import { Desktop, waitFor } from '../../tests/e2e/desktop.mjs';
import { GuiProgram } from '../../tests/e2e/gui_program.mjs';
import { loadNote, summary, cpuSample, coresBetween, fmt } from './figures.mjs';
import { SYMBOLS, startQuietDxtrade, seedSession } from './session_seed.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const buildDir = resolve(args.find((a, i) => !a.startsWith('--') && (i === 0 || !args[i - 1].startsWith('--'))) || 'build');
const seconds = option('--seconds', 10);
const rate = option('--rate', 1000);
const orderCount = option('--orders', 300);

const desktop = new Desktop();
try {
  const sim = await startQuietDxtrade(desktop, buildDir);
  const gui = new GuiProgram(desktop, buildDir);
  await gui.ready();
  await gui.press('c');
  await gui.waitText('account-desc', /Paper/, 120000);
  // The connect command has finished (with its refresh) once the locate button shows.
  await gui.waitVisible('locate-toggle', 120000);
  const account = gui.value('account-select');
  seedSession(sim, account, orderCount);
  await gui.waitText('pos-count', '20', 60000);
  await gui.waitText('ord-count', String(orderCount), 60000);

  // Draws report the quotes that changed since the draw before; a quote's time stamp is the
  // server's send time, so each (symbol, time) pair is one message drawn.
  let measuring = false;
  const latencies = [];
  const skews = [];
  let draws = 0;
  gui.onDrawn = (mark) => {
    if (!measuring) return;
    draws += 1;
    skews.push(mark.wall - mark.at);
    for (const [, sent] of mark.quotes) latencies.push(mark.at - sent);
  };
  sim.command(`quote-rate ${rate}`);
  const warmUp = Date.now() + 3000;
  await waitFor('warm-up', () => Date.now() >= warmUp, { timeoutMs: 10000, intervalMs: 100 });
  const before = cpuSample(gui.pid);
  measuring = true;
  const end = Date.now() + seconds * 1000;
  await waitFor('the measuring window', () => Date.now() >= end, { timeoutMs: seconds * 1000 + 5000, intervalMs: 100 });
  measuring = false;
  const afterSample = cpuSample(gui.pid);
  sim.command('quote-rate 0');

  const s = summary(latencies);
  const cpu = coresBetween(before, afterSample);
  const skew = summary(skews);
  console.log(`event to screen: ${rate} quotes/s over ${SYMBOLS.length} symbols, 20 positions, ${orderCount} orders, ${seconds} s`);
  console.log(`  quotes drawn      ${s.n} of about ${rate * seconds} sent, in ${draws} draws (${fmt(draws / seconds, 1)} draws/s)`);
  if (s.n < 0.9 * rate * seconds) {
    console.log('  the page fell behind the stream: quotes queued up, so the delays grow with the length of the run');
  }
  console.log(`  send to drawn     median ${fmt(s.median)} ms   p99 ${fmt(s.p99)} ms   max ${fmt(s.max)} ms` +
    '   (send times in whole ms: up to 1 ms high)');
  console.log(`  cpu               ${fmt(cpu.total)} cores in total`);
  for (const row of cpu.rows) console.log(`    ${row.name.padEnd(18)} ${fmt(row.cores)} cores`);
  console.log(`  page clock check  wall - mark median ${fmt(skew.median)} ms`);
  console.log('  targets: p99 < 50 ms, < 1 core in total');
  console.log(`  ${loadNote()}`);
} catch (err) {
  console.log(`event to screen: not measured: ${err.message}`);
  process.exitCode = 1;
} finally {
  await desktop.stop();
}
