// Small helpers shared by the end-to-end benchmarks: percentiles and CPU time from /proc.
import { readFileSync, readdirSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { execFileSync } from 'node:child_process';

export function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

export function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { n: sorted.length, median: percentile(sorted, 50), p99: percentile(sorted, 99), max: sorted[sorted.length - 1] };
}

const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const close = text.lastIndexOf(')');
    const name = text.slice(text.indexOf('(') + 1, close);
    const fields = text.slice(close + 2).split(' ');
    // After the name: state(0) ppid(1) ... utime(11) stime(12)
    return { pid, name, ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]) };
  } catch {
    return null;
  }
}

// The process and every process below it (the WebKit web and network processes of the window).
export function processTree(rootPid) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map((d) => stat(Number(d))).filter(Boolean);
  const out = [];
  const add = (pid) => {
    const s = all.find((p) => p.pid === pid);
    if (!s) return;
    out.push(s);
    for (const child of all.filter((p) => p.ppid === pid)) add(child.pid);
  };
  add(rootPid);
  return out;
}

// CPU seconds used so far by each process of the tree.
export function cpuSample(rootPid) {
  return { time: performance.now(), procs: processTree(rootPid).map((p) => ({ ...p, seconds: p.ticks / ticksPerSecond })) };
}

// Cores used between two samples, per process name and in total.
export function coresBetween(a, b) {
  const wall = (b.time - a.time) / 1000;
  const rows = [];
  let total = 0;
  for (const p of b.procs) {
    const before = a.procs.find((q) => q.pid === p.pid);
    const cores = (p.seconds - (before ? before.seconds : 0)) / wall;
    total += cores;
    rows.push({ name: p.name, pid: p.pid, cores });
  }
  return { rows, total };
}

export const fmt = (v, digits = 2) => (Number.isFinite(v) ? v.toFixed(digits) : String(v));

// Figures from a busy machine mean little; say how busy it was.
export function loadNote() {
  const [one] = loadavg();
  return `machine: ${cpus().length} cores, load average ${one.toFixed(2)} over the last minute`;
}
