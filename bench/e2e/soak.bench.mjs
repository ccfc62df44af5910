// Soak: the simulated DXtrade server streams quotes for 20 symbols at 1,000 messages a second
// into a connected window that is left alone (no page probe), for ten minutes. Every ten
// seconds, the proportional set size (PSS) of tallyvox-gui and of its WebKit web and network
// processes; at the end, each one's growth after the first minute. Flat is the goal. Figures
// only; nothing is asserted.
//
//   node bench/e2e/soak.bench.mjs [BUILD_DIR] [--seconds N] [--sample N] [--settle N] [--rate N] [--orders N]
//
// The durations can also come from the environment, for a short run while working:
// TALLYVOX_SOAK_SECONDS (600), TALLYVOX_SOAK_SAMPLE_SECONDS (10), TALLYVOX_SOAK_SETTLE_SECONDS (60).
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { Desktop, waitFor } from '../../tests/e2e/desktop.mjs';
import { GuiProgram } from '../../tests/e2e/gui_program.mjs';
import { loadNote, processTree, cpuSample, coresBetween, fmt } from './figures.mjs';
import { SYMBOLS, startQuietDxtrade, seedSession } from './session_seed.mjs';

const args = process.argv.slice(2);
const option = (name, variable, fallback) => {
  const i = args.indexOf(name);
  if (i >= 0) return Number(args[i + 1]);
  return process.env[variable] ? Number(process.env[variable]) : fallback;
};
const buildDir = resolve(args.find((a, i) => !a.startsWith('--') && (i === 0 || !args[i - 1].startsWith('--'))) || 'build');
const seconds = option('--seconds', 'TALLYVOX_SOAK_SECONDS', 600);
const sampleSeconds = option('--sample', 'TALLYVOX_SOAK_SAMPLE_SECONDS', 10);
const settleSeconds = Math.min(option('--settle', 'TALLYVOX_SOAK_SETTLE_SECONDS', 60), seconds);
const rate = option('--rate', '', 1000);
const orderCount = option('--orders', '', 300);

// The simulator's first account, paper.
const ACCOUNT = '27071';
// Process names as /proc shows them (cut to 15 characters), and as reported.
const WATCHED = new Map([
  ['tallyvox-gui', 'tallyvox-gui'],
  ['WebKitWebProces', 'WebKitWebProcess'],
  ['WebKitNetworkPr', 'WebKitNetworkProcess'],
]);
const MB = 1024;

function pssKb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

// PSS in kB per watched process of the window's tree (summed should a name occur twice).
function pssSample(rootPid) {
  const kb = new Map();
  for (const p of processTree(rootPid)) {
    const label = WATCHED.get(p.name);
    if (!label) continue;
    const value = pssKb(p.pid);
    if (value !== null) kb.set(label, (kb.get(label) || 0) + value);
  }
  return kb;
}

const row = (t, kb) => `  ${String(t).padStart(5)} s` +
  [...WATCHED.values()].map((label) => `   ${label} ${fmt((kb.get(label) ?? NaN) / MB, 1).padStart(7)} MB`).join('');

// Least-squares slope of value over time, per minute.
function slopePerMinute(points) {
  const n = points.length;
  if (n < 2) return NaN;
  const mt = points.reduce((s, p) => s + p.t, 0) / n;
  const mv = points.reduce((s, p) => s + p.v, 0) / n;
  const num = points.reduce((s, p) => s + (p.t - mt) * (p.v - mv), 0);
  const den = points.reduce((s, p) => s + (p.t - mt) ** 2, 0);
  return den > 0 ? (num / den) * 60 : NaN;
}

const desktop = new Desktop();
try {
  const sim = await startQuietDxtrade(desktop, buildDir);
  const gui = new GuiProgram(desktop, buildDir, { env: { TALLYVOX_PAGE_CONSOLE: '0' } });
  const window = await desktop.windowByTitle('tallyvox v0.9.309 (0636e354)', 120000);
  // Without a window manager the pointer decides the focus. Any key closes the start-up
  // splash; "c" connects once it is gone (and does nothing while a connect runs).
  await desktop.xdotool('mousemove', '--window', window, '500', '300');
  const streaming = () => sim.records().some((r) => r.kind === 'ws_text');
  await waitFor('the window to connect and subscribe on the stream', async () => {
    if (streaming()) return true;
    await desktop.press(window, 'x', 'c');
    return streaming();
  }, { timeoutMs: 120000, intervalMs: 2000 });
  seedSession(sim, ACCOUNT, orderCount);

  sim.command(`quote-rate ${rate}`);
  const start = Date.now();
  const cpuStart = cpuSample(gui.pid);
  console.log(`soak: ${rate} quotes/s over ${SYMBOLS.length} symbols, 20 positions, ${orderCount} orders, ` +
    `${seconds} s, PSS every ${sampleSeconds} s`);
  const samples = [];
  for (let next = 0; next <= seconds; next += sampleSeconds) {
    await waitFor('the next sample', () => Date.now() - start >= next * 1000,
      { timeoutMs: sampleSeconds * 1000 + 60000, intervalMs: 100 });
    if (gui.child.exitCode !== null || gui.child.signalCode !== null) throw new Error('tallyvox-gui ended');
    const kb = pssSample(gui.pid);
    const t = Math.round((Date.now() - start) / 1000);
    samples.push({ t, kb });
    console.log(row(t, kb));
  }
  const cpu = coresBetween(cpuStart, cpuSample(gui.pid));
  sim.command('quote-rate 0');

  const settled = samples.find((s) => s.t >= settleSeconds) || samples[0];
  const last = samples[samples.length - 1];
  console.log(`  growth after the first ${settleSeconds} s (${settled.t} s to ${last.t} s):`);
  for (const label of WATCHED.values()) {
    const from = settled.kb.get(label);
    const to = last.kb.get(label);
    const points = samples.filter((s) => s.t >= settled.t && s.kb.has(label))
      .map((s) => ({ t: s.t, v: s.kb.get(label) / MB }));
    const values = points.map((p) => p.v);
    // Memory that is collected only now and then shows as a saw tooth: the range says so.
    console.log(`    ${label.padEnd(22)} ${fmt(from / MB, 1)} -> ${fmt(to / MB, 1)} MB   ` +
      `${(to - from >= 0 ? '+' : '')}${fmt((to - from) / MB, 1)} MB   trend ${fmt(slopePerMinute(points), 2)} MB/min   ` +
      `range ${fmt(Math.min(...values), 1)}-${fmt(Math.max(...values), 1)} MB`);
  }
  console.log(`  cpu               ${fmt(cpu.total)} cores in total`);
  for (const r of cpu.rows) console.log(`    ${r.name.padEnd(18)} ${fmt(r.cores)} cores`);
  console.log('  target: flat');
  console.log(`  ${loadNote()}`);
} catch (err) {
  console.log(`soak: not measured: ${err.message}`);
  process.exitCode = 1;
} finally {
  await desktop.stop();
}
