// Where an end-to-end run finds the build and leaves what a person may want to look at later.
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

export function buildDir() {
  return resolve(process.env.TALLYVOX_BUILD_DIR || 'build');
}

// Screenshots numbered in the order they were taken, under build/artifacts/e2e/NAME/.
export class Shots {
  constructor(desktop, name) {
    this.desktop = desktop;
    this.dir = join(buildDir(), 'artifacts', 'e2e', name);
    rmSync(this.dir, { recursive: true, force: true });
    mkdirSync(this.dir, { recursive: true });
    this.count = 0;
  }

  async take(label) {
    this.count += 1;
    const path = join(this.dir, `${String(this.count).padStart(2, '0')}-${label}.png`);
    try {
      await this.desktop.screenshot(path);
    } catch (err) {
      // A missing picture must not hide the outcome of the test itself.
      process.stderr.write(`screenshot ${label} failed: ${err.message}\n`);
    }
    return path;
  }
}

// Rows of a query on a SQLite file, through the sqlite3 program, as objects.
export async function sqliteRows(dbPath, sql) {
  if (!existsSync(dbPath)) return [];
  const { stdout } = await run('sqlite3', ['-readonly', '-json', dbPath, sql]);
  return stdout.trim() ? JSON.parse(stdout) : [];
}

// Established TCP connections from this machine to 127.0.0.1:port (IPv4), from /proc/net/tcp.
export function connectionsTo(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const lines = readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1);
  return lines.filter((line) => {
    const f = line.trim().split(/\s+/);
    return f.length > 3 && f[2] === `0100007F:${hexPort}` && f[3] === '01';
  }).length;
}
