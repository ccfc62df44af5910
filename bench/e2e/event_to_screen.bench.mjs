// Event to screen: the simulated DXtrade server streams quotes for 20 symbols at 1,000 and then
// 10,000 messages a second while the session holds 20 positions and 300 orders. For every quote
// the page drew, the time from the server's send (the quote's own time stamp, in whole
// milliseconds) to the page's draw mark; the CPU the program used meanwhile (tallyvox-gui and its
// WebKit processes); and, once the stream stops, how many symbols show the simulator's last
// quote (all of them, unless something the page must show was dropped). Figures only; nothing
// is asserted.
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
const rates = args.includes('--rate') ? [option('--rate', 1000)] : [1000, 10000];
const orderCount = option('--orders', 300);

// Whether every quote's last values reached the page: after the stream stops, each symbol's
// bid, ask and last drawn must equal the simulator's last sent.
function lastQuotesShown(shown, sent) {
  const same = (a, b) => a != null && b != null && Math.abs(a - b) < 1e-9;
  let matching = 0;
  const differing = [];
  for (const [symbol, q] of Object.entries(sent).filter(([symbol]) => SYMBOLS.includes(symbol))) {
    const s = shown.get(symbol);
    if (s && same(s[0], q.bid) && same(s[1], q.ask) && same(s[2], q.last)) matching += 1;
    else differing.push(symbol);
  }
  return { matching, total: matching + differing.length, differing };
}

async function simQuotes(sim) {
  const from = sim.child.stdoutText.length;
  sim.command('quotes');
  let line;
  await waitFor('the simulator\'s last quotes', () => {
    const m = sim.child.stdoutText.slice(from).match(/^quotes (.*)$/m);
    if (m) line = m[1];
    return Boolean(m);
  }, { timeoutMs: 10000, intervalMs: 20 });
  return JSON.parse(line);
}

async function measure(gui, sim, rate) {
  // Draws report the quotes that changed since the draw before; a quote's time stamp is the
  // server's send time, so each (symbol, time) pair is one message drawn.
  let measuring = false;
  const latencies = [];
  const skews = [];
  const shown = new Map();
  let draws = 0;
  gui.onDrawn = (mark) => {
    for (const [symbol, bid, ask, last] of mark.values) shown.set(symbol, [bid, ask, last]);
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
  let shownLast = null;
  try {
    const sent = await simQuotes(sim);
    shownLast = lastQuotesShown(shown, sent);
    await waitFor('the last quotes drawn', () => {
      shownLast = lastQuotesShown(shown, sent);
      return shownLast.matching === shownLast.total;
    }, { timeoutMs: 10000, intervalMs: 50 });
  } catch {
    // reported below
  }

  const s = summary(latencies);
  const cpu = coresBetween(before, afterSample);
  const skew = summary(skews);
  console.log(`event to screen: ${rate} quotes/s over ${SYMBOLS.length} symbols, 20 positions, ${orderCount} orders, ${seconds} s`);
  console.log(`  quotes drawn      ${s.n} of about ${rate * seconds} sent, in ${draws} draws (${fmt(draws / seconds, 1)} draws/s)`);
  if (shownLast) {
    console.log(`  last quotes shown ${shownLast.matching} of ${shownLast.total} symbols show the simulator's last quote` +
      (shownLast.differing.length ? ` (differing: ${shownLast.differing.join(' ')})` : ''));
  } else {
    console.log('  last quotes shown not known: the simulator did not tell its last quotes');
  }
  // Above about one quote per symbol a frame, a draw shows only each symbol's newest quote.
  if (rate <= 1000 && s.n < 0.9 * rate * seconds) {
    console.log('  the page fell behind the stream: quotes queued up, so the delays grow with the length of the run');
  }
  console.log(`  send to drawn     median ${fmt(s.median)} ms   p99 ${fmt(s.p99)} ms   max ${fmt(s.max)} ms` +
    '   (send times in whole ms: up to 1 ms high)');
  console.log(`  cpu               ${fmt(cpu.total)} cores in total`);
  for (const row of cpu.rows) console.log(`    ${row.name.padEnd(18)} ${fmt(row.cores)} cores`);
  console.log(`  page clock check  wall - mark median ${fmt(skew.median)} ms`);
  console.log(rate >= 10000 ? '  targets: p99 < 50 ms, <= 1 core in total, every last quote shown'
    : '  targets: <= 0.2 core in total');
  console.log(`  ${loadNote()}`);
}

const desktop = new Desktop();
try {
  const sim = await startQuietDxtrade(desktop, buildDir);
  // The probe reads the page a few times a second, not after each change: its own reads would
  // otherwise be a good part of the figures.
  const gui = new GuiProgram(desktop, buildDir, { env: { TALLYVOX_PAGE_CONSOLE: 'polled' } });
  await gui.ready();
  await gui.press('c');
  await gui.waitText('account-desc', /Paper/, 120000);
  // The connect command has finished (with its refresh) once the locate button shows.
  await gui.waitVisible('locate-toggle', 120000);
  const account = gui.value('account-select');
  seedSession(sim, account, orderCount);
  await gui.waitText('pos-count', '20', 60000);
  await gui.waitText('ord-count', String(orderCount), 60000);
  for (const rate of rates) await measure(gui, sim, rate);
} catch (err) {
  console.log(`event to screen: not measured: ${err.message}`);
  process.exitCode = 1;
} finally {
  await desktop.stop();
}
