// make demo as a person would run it on a machine without a display: the script starts its own
// X server, keyring, simulated server and the window; "c" connects; Ctrl-C stops every process
// the script started and removes its folder.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { waitFor } from './desktop.mjs';
import { buildDir } from './artefacts.mjs';

const run = promisify(execFile);

// Every live process below `root` (zombies count as ended).
function descendants(root) {
  const procs = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const text = readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
      procs.push({ pid: Number(d), state: fields[0], ppid: Number(fields[1]) });
    } catch { /* ended meanwhile */ }
  }
  const out = [];
  const walk = (pid) => {
    for (const p of procs.filter((q) => q.ppid === pid && q.state !== 'Z')) {
      out.push(p.pid);
      walk(p.pid);
    }
  };
  walk(root);
  return out;
}

function alive(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

test('make demo connects on "c" and Ctrl-C leaves nothing behind', { timeout: 300000 }, async () => {
  // The demo keeps its folder under TMPDIR: a private one shows whether anything is left.
  const temp = mkdtempSync(join(tmpdir(), 'tallyvox-demo-test-'));
  const env = { ...process.env, TALLYVOX_PAGE_CONSOLE: '1', TMPDIR: temp };
  delete env.DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const demo = spawn('bash', ['scripts/demo.sh', buildDir()], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  demo.stdout.on('data', (d) => { out += d; });
  demo.stderr.on('data', (d) => { out += d; });
  const ended = new Promise((resolve) => demo.on('exit', (code, signal) => resolve({ code, signal })));
  let started = [];
  try {
    const display = (await waitFor('the virtual display', () => out.match(/virtual X server at (:\d+)/),
      { timeoutMs: 60000 }))[1];
    await waitFor('the instructions', () => out.includes('Press  c  to connect'), { timeoutMs: 120000 });
    assert.match(out, /https:\/\/127\.0\.0\.1:\d+/);
    const x = { env: { ...env, DISPLAY: display } };
    const window = await waitFor('the window', async () => {
      try {
        return (await run('xdotool', ['search', '--name', '^tallyvox v'], x)).stdout.split('\n')[0];
      } catch {
        return null;
      }
    }, { timeoutMs: 120000, intervalMs: 200 });
    await waitFor('the splash to go', () => /\[probe\] at splash=hidden/.test(out), { timeoutMs: 120000 });
    await run('xdotool', ['windowfocus', '--sync', window, 'key', '--delay', '50', 'c'], x);
    await waitFor('the connection', () => /\[probe\] text #account-desc=.*Paper/.test(out), { timeoutMs: 180000 });
    assert.doesNotMatch(out, /\[probe\] text #status-text=Error/);

    started = descendants(demo.pid);
    assert.ok(started.length >= 5, `processes under the demo: ${started.length}`);
    demo.kill('SIGINT');
    const { code } = await ended;
    assert.equal(code, 130);
    await waitFor('every process of the demo to end', () => started.every((pid) => !alive(pid)), { timeoutMs: 30000 });
    assert.deepEqual(readdirSync(temp), [], 'the demo folder is left behind');
  } finally {
    if (demo.exitCode === null && demo.signalCode === null) demo.kill('SIGTERM');
    for (const pid of started) if (alive(pid)) process.kill(pid, 'SIGKILL');
    rmSync(temp, { recursive: true, force: true });
  }
});
