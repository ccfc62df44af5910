// Start-up and memory beside a bare shell: tallyvox-gui and bench/shell's bare_shell (one GTK
// window, one WebKit view, one small page from a custom scheme) are started in turn in the same
// private X server, several rounds each. For each: the time from spawn to the page having
// loaded, and after a settle, the proportional set size (PSS) summed over the program and its
// WebKit processes. Printed as medians, with the ratio tallyvox / bare and the machine's load.
// Figures only; nothing is asserted.
//
//   node bench/e2e/startup.bench.mjs [BUILD_DIR] [--rounds N] [--settle-ms N]
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { loadavg } from 'node:os';
import { Desktop, waitFor } from '../../tests/e2e/desktop.mjs';
import { processTree, summary, fmt } from './figures.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const buildDir = resolve(args.find((a, i) => !a.startsWith('--') && (i === 0 || !args[i - 1].startsWith('--'))) || 'build');
const rounds = option('--rounds', 5);
const settleMs = option('--settle-ms', 3000);

function pssKb(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

const pssMb = (rootPid) => processTree(rootPid).reduce((sum, p) => sum + pssKb(p.pid), 0) / 1024;

// Spawns a program and waits until `loaded(child)` says its page has loaded.
async function measure(desktop, command, programArgs, env, loaded) {
  const started = performance.now();
  const child = desktop.spawn(command, programArgs, { env });
  try {
    await waitFor(`${command} to load its page`, () => loaded(child), { timeoutMs: 120000, intervalMs: 5 });
    const ms = performance.now() - started;
    await new Promise((r) => setTimeout(r, settleMs));
    return { ms, mb: pssMb(child.pid) };
  } finally {
    child.kill('SIGKILL');
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
  }
}

const desktop = new Desktop();
try {
  await desktop.startX();
  await desktop.startKeyring();
  const bare = { ms: [], mb: [] };
  const ours = { ms: [], mb: [] };
  const loadBefore = loadavg()[0];
  for (let round = 0; round < rounds; round += 1) {
    const b = await measure(desktop, join(buildDir, 'bench', 'shell', 'bare_shell'), [], {},
      (child) => child.stdoutText.includes('loaded'));
    bare.ms.push(b.ms);
    bare.mb.push(b.mb);
    // The page's console marks the moment its scripts ran: it logs the version once the program answered.
    const t = await measure(desktop, join(buildDir, 'gui', 'tallyvox-gui'), [], { TALLYVOX_PAGE_CONSOLE: '1' },
      (child) => /version v\S/.test(child.stderrText));
    ours.ms.push(t.ms);
    ours.mb.push(t.mb);
  }
  const med = (list) => summary(list).median;
  console.log(`start-up beside a bare shell, ${rounds} rounds each, settle ${settleMs} ms, load ${fmt(loadBefore, 2)} -> ${fmt(loadavg()[0], 2)}`);
  console.log(`  time to page loaded: tallyvox ${fmt(med(ours.ms), 0)} ms, bare ${fmt(med(bare.ms), 0)} ms, ratio ${fmt(med(ours.ms) / med(bare.ms), 2)}`);
  console.log(`  PSS, all processes:  tallyvox ${fmt(med(ours.mb), 1)} MB, bare ${fmt(med(bare.mb), 1)} MB, ratio ${fmt(med(ours.mb) / med(bare.mb), 2)}`);
} finally {
  await desktop.stop();
}
