// A private desktop for end-to-end runs: an X server, a D-Bus session with an unlocked
// keyring, a throwaway HOME, and helpers to start programs inside it and drive the window
// with xdotool. Everything binds to loopback or to private sockets; nothing touches the
// machine's own session.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Polls `probe` until it returns a truthy value or the deadline passes.
export async function waitFor(what, probe, { timeoutMs = 60000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// Reads lines from a child's stream; resolves the first line matching `pattern`.
export function lineMatching(stream, pattern, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    let buffer = '';
    const timer = setTimeout(() => reject(new Error(`no line matching ${pattern}`)), timeoutMs);
    const onData = (chunk) => {
      buffer += chunk.toString();
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        const m = line.match(pattern);
        if (m) {
          clearTimeout(timer);
          stream.off('data', onData);
          resolve(m);
          return;
        }
      }
    };
    stream.on('data', onData);
  });
}

export class Desktop {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'tallyvox-e2e-'));
    this.home = join(this.root, 'home');
    this.runtime = join(this.root, 'run');
    mkdirSync(join(this.home, '.config', 'tallyvox'), { recursive: true });
    mkdirSync(this.runtime, { mode: 0o700 });
    this.children = [];
    this.env = {
      PATH: process.env.PATH,
      HOME: this.home,
      XDG_RUNTIME_DIR: this.runtime,
      XDG_CONFIG_HOME: join(this.home, '.config'),
      XDG_DATA_HOME: join(this.home, '.local', 'share'),
      LANG: 'C.UTF-8',
      TZ: process.env.TZ || 'UTC',
      WEBKIT_DISABLE_DMABUF_RENDERER: '1',
      NO_AT_BRIDGE: '1',
    };
  }

  get configDir() {
    return join(this.home, '.config', 'tallyvox');
  }

  spawn(cmd, args, opts = {}) {
    const child = spawn(cmd, args, { env: { ...this.env, ...(opts.env || {}) }, stdio: opts.stdio || ['ignore', 'pipe', 'pipe'] });
    child.stderrText = '';
    child.stdoutText = '';
    child.stderr?.on('data', (d) => { child.stderrText += d.toString(); });
    child.stdout?.on('data', (d) => { child.stdoutText += d.toString(); });
    this.children.push(child);
    return child;
  }

  async startX() {
    // -displayfd lets the server pick a free display number and tell us which. -noreset: without
    // it the server resets when its last client (the readiness probe) leaves, and refuses the
    // clients that connect during the reset.
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-nolisten', 'unix',
      '-noreset'],
      { env: this.env, stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    this.children.push(xvfb);
    const [, display] = await lineMatching(xvfb.stdio[3], /^(\d+)$/, 20000);
    this.env.DISPLAY = `:${display}`;
    await waitFor('X server', async () => (await run('xdpyinfo', [], { env: this.env })).stdout.includes('screen #0'));
  }

  async startKeyring(password = 'e2e-keyring') {
    const bus = this.spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1']);
    const [address] = await lineMatching(bus.stdout, /^unix:.*$/, 20000);
    this.env.DBUS_SESSION_BUS_ADDRESS = address;
    const keyring = this.spawn('gnome-keyring-daemon', ['--unlock', '--components=secrets', '--foreground'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    keyring.stdin.end(password);
    await waitFor('the keyring on the bus', async () => {
      const { stdout } = await run('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
        '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames'], { env: this.env });
      return stdout.includes('org.freedesktop.secrets');
    });
  }

  // Stores a secret the way the program's credential store finds it.
  async storeCredential(entry, secret, target = 'default') {
    await new Promise((resolve, reject) => {
      const child = spawn('secret-tool', ['store', `--label=tallyvox ${entry}`, 'service', 'tallyvox', 'username', entry,
        'target', target, 'application', 'tallyvox'], { env: this.env, stdio: ['pipe', 'ignore', 'pipe'] });
      let err = '';
      child.stderr.on('data', (d) => { err += d; });
      child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`secret-tool: ${err}`))));
      child.stdin.end(secret);
    });
  }

  writeConfig(text) {
    writeFileSync(join(this.configDir, 'config.toml'), text);
  }

  async xdotool(...args) {
    const { stdout } = await run('xdotool', args, { env: this.env });
    return stdout.trim();
  }

  async windowByTitle(title, timeoutMs = 60000) {
    return waitFor(`a window titled "${title}"`, async () => {
      try {
        const ids = await this.xdotool('search', '--name', `^${title.replace(/[()]/g, '\\$&')}$`);
        return ids.split('\n')[0];
      } catch {
        return null;
      }
    }, { timeoutMs, intervalMs: 200 });
  }

  // Types keys into the focused window the way a person would (real X key events).
  async press(windowId, ...keys) {
    await this.xdotool('windowfocus', '--sync', windowId, 'key', '--delay', '60', ...keys);
  }

  async type(windowId, text) {
    await this.xdotool('windowfocus', '--sync', windowId, 'type', '--delay', '40', text);
  }

  async click(windowId, x, y) {
    await this.xdotool('mousemove', '--window', windowId, String(x), String(y), 'click', '1');
  }

  async screenshot(path) {
    await run('import', ['-window', 'root', path], { env: this.env });
  }

  async stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    }
    await Promise.all(this.children.map((c) => (c.exitCode !== null || c.signalCode !== null
      ? null : new Promise((r) => { const t = setTimeout(() => { c.kill('SIGKILL'); r(); }, 3000); c.on('exit', () => { clearTimeout(t); r(); }); }))));
    // The folder holds the test login and the keyring; nothing in it is kept.
    rmSync(this.root, { recursive: true, force: true });
  }
}

// The complete lines of a JSON-lines file that may still be being written.
export function readJsonLines(path) {
  if (!existsSync(path)) return [];
  const lines = readFileSync(path, 'utf8').split('\n');
  lines.pop();
  return lines.filter(Boolean).map((l) => JSON.parse(l));
}
