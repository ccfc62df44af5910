// Start-up and memory beside a bare shell: tallyvox-gui and bench/shell's bare_shell (one GTK
// window of the same size, one WebKit view, one small page from a custom scheme) are started in
// turn in the same private X server, several rounds each. For each start: the time from spawn to
// the page's load having finished (the same WebKit event for both), and after a settle, the
// proportional set size (PSS) summed over the program and its WebKit processes, and their
// private memory alone (PSS also moves with whatever else on the machine maps the same
// libraries). For tallyvox also the time until the page had its first answer from the program
// (the version badge).
// Printed as medians, with the ratio tallyvox / bare and the machine's load.
// Figures only; nothing is asserted.
//
//   node bench/e2e/startup.bench.mjs [BUILD_DIR] [--rounds N] [--settle-ms N]
//                                    [--variant NAME:VAR=VALUE[,VAR=VALUE...]]... [--program NAME:PATH]...
//
// Each --variant adds a tallyvox start with those environment variables to every round, so that
// a WebKit choice made through the environment is measured side by side with the default; each
// --program adds another tallyvox-gui (say, one built before a change).
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { loadavg } from 'node:os';
import { Desktop, waitFor } from '../../tests/e2e/desktop.mjs';
import { processTree, summary, fmt } from './figures.mjs';

const args = process.argv.slice(2);
const valueOf = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const option = (name, fallback) => (valueOf(name) === undefined ? fallback : Number(valueOf(name)));
const buildDir = resolve(args.find((a, i) => !a.startsWith('--') && (i === 0 || !args[i - 1].startsWith('--'))) || 'build');
const rounds = option('--rounds', 5);
const settleMs = option('--settle-ms', 3000);

function parseVariant(text) {
  const colon = text.indexOf(':');
  const env = {};
  for (const pair of text.slice(colon + 1).split(',').filter(Boolean)) {
    const eq = pair.indexOf('=');
    env[pair.slice(0, eq)] = pair.slice(eq + 1);
  }
  return { name: text.slice(0, colon), env };
}
const variants = args.flatMap((a, i) => (a === '--variant' ? [parseVariant(args[i + 1])] : []));
const others = args.flatMap((a, i) => {
  if (a !== '--program') return [];
  const colon = args[i + 1].indexOf(':');
  return [{ name: args[i + 1].slice(0, colon), path: resolve(args[i + 1].slice(colon + 1)) }];
});

// kB of a process's memory: PSS (shared pages split among the processes that map them), and its
// private pages alone, which other programs on the machine do not change.
function memoryKb(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number((text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]);
    return { pss: field('Pss'), private: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, private: 0 };
  }
}

// PSS in MB per process of the tree, by process name (the program, WebKitWebProcess,
// WebKitNetworkProcess), and the private MB of the whole tree.
function memoryOfTree(rootPid) {
  const parts = {};
  let privateMb = 0;
  for (const p of processTree(rootPid)) {
    const kind = p.pid === rootPid ? 'program' : p.name;
    const kb = memoryKb(p.pid);
    parts[kind] = (parts[kind] || 0) + kb.pss / 1024;
    privateMb += kb.private / 1024;
  }
  return { parts, privateMb };
}

const load1 = () => loadavg()[0];

// Spawns a program and notes when each of `marks` (name -> test on the child) first holds;
// done once all have. Then the settle, then the memory.
async function measure(desktop, command, env, marks) {
  const started = performance.now();
  const child = desktop.spawn(command, [], { env });
  const at = {};
  try {
    await waitFor(`${command} to load its page`, () => {
      const now = performance.now();
      for (const [name, test] of Object.entries(marks)) {
        if (at[name] === undefined && test(child)) at[name] = now - started;
      }
      return Object.keys(at).length === Object.keys(marks).length;
    }, { timeoutMs: 120000, intervalMs: 5 });
    await new Promise((r) => setTimeout(r, settleMs));
    const { parts, privateMb } = memoryOfTree(child.pid);
    return { ...at, parts, privateMb, mb: Object.values(parts).reduce((a, b) => a + b, 0) };
  } finally {
    child.kill('SIGKILL');
    await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
  }
}

const bareMarks = { loaded: (child) => child.stdoutText.includes('loaded') };
const ourMarks = {
  loaded: (child) => child.stdoutText.includes('[shell] page load finished'),
  // The inline script of the page logs the version once the program answered it.
  answered: (child) => /version v\S/.test(child.stdoutText + child.stderrText),
};

// As on a desktop, nothing in the environment chooses WebKit's DMABUF renderer: the bare shell
// gets WebKit's default (on; where there is no GPU it renders through software GL), tallyvox its
// own choice (off). The end-to-end tests turn the renderer off for both. Every program is
// measured both ways.
const renderers = [
  { label: 'nothing chosen in the environment, as on a desktop', env: { WEBKIT_DISABLE_DMABUF_RENDERER: undefined } },
  { label: 'WEBKIT_DISABLE_DMABUF_RENDERER=1, as in the end-to-end tests', env: { WEBKIT_DISABLE_DMABUF_RENDERER: '1' } },
];

const desktop = new Desktop();
try {
  await desktop.startX();
  await desktop.startKeyring();
  const gui = join(buildDir, 'gui', 'tallyvox-gui');
  // The page probe reads a few times a second: its reads after every change are no part of a start.
  const ours = (name, command, env = {}) => ({ name, command, env: { TALLYVOX_PAGE_CONSOLE: 'polled', ...env }, marks: ourMarks });
  const programs = [
    { name: 'bare shell', command: join(buildDir, 'bench', 'shell', 'bare_shell'), env: {}, marks: bareMarks },
    ours('tallyvox', gui),
    ...variants.map((v) => ours(`tallyvox ${v.name}`, gui, v.env)),
    ...others.map((o) => ours(o.name, o.path)),
  ];
  const runs = renderers.flatMap((r) => programs.map((p) => ({ ...p, key: `${r.label}|${p.name}`, env: { ...r.env, ...p.env } })));
  const figures = new Map(runs.map((run) => [run.key, []]));
  const loadBefore = load1();
  for (let round = 0; round < rounds; round += 1) {
    for (const run of runs) figures.get(run.key).push(await measure(desktop, run.command, run.env, run.marks));
  }
  const loadAfter = load1();
  const med = (key, field) => summary(figures.get(key).map((f) => f[field])).median;
  const partsOf = (key) => {
    const kinds = [...new Set(figures.get(key).flatMap((f) => Object.keys(f.parts)))];
    return kinds.map((k) => `${k} ${fmt(summary(figures.get(key).map((f) => f.parts[k] || 0)).median, 1)}`).join(', ');
  };
  const load = `load ${fmt(loadBefore, 2)} -> ${fmt(loadAfter, 2)}`;
  console.log(`start-up beside a bare shell, ${rounds} rounds each, settle ${settleMs} ms, ${load}`);
  for (const r of renderers) {
    console.log(`  ${r.label}:`);
    const bare = `${r.label}|${programs[0].name}`;
    const bareMs = med(bare, 'loaded');
    const bareMb = med(bare, 'mb');
    const barePrivate = med(bare, 'privateMb');
    for (const p of programs) {
      const key = `${r.label}|${p.name}`;
      const ms = med(key, 'loaded');
      const mb = med(key, 'mb');
      const privateMb = med(key, 'privateMb');
      const answered = p === programs[0] ? '' : `, first answer ${fmt(med(key, 'answered'), 0)} ms`;
      console.log(`    ${p.name}: page loaded ${fmt(ms, 0)} ms (ratio ${fmt(ms / bareMs, 2)})${answered}, ` +
        `PSS ${fmt(mb, 1)} MB (ratio ${fmt(mb / bareMb, 2)}), private ${fmt(privateMb, 1)} MB ` +
        `(ratio ${fmt(privateMb / barePrivate, 2)})  (${load})`);
      console.log(`      PSS by process (MB): ${partsOf(key)}`);
    }
  }
} finally {
  await desktop.stop();
}
