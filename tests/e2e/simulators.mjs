// The simulated brokers as child programs of a private desktop, each on a loopback port the
// system picked, recording what they receive as JSON lines.
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { randomBytes } from 'node:crypto';
import { lineMatching, readJsonLines } from './desktop.mjs';

const run = promisify(execFile);

// A throwaway CA and a certificate for 127.0.0.1 signed by it.
export async function makeTestCa(dir) {
  mkdirSync(dir, { recursive: true });
  const o = (...args) => run('openssl', args, { cwd: dir });
  await o('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=tallyvox e2e CA',
    '-keyout', 'ca.key', '-out', 'ca.pem');
  await o('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(join(dir, 'server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
  await o('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '1',
    '-extfile', 'server.ext', '-out', 'server.pem');
  return { caFile: join(dir, 'ca.pem'), certFile: join(dir, 'server.pem'), keyFile: join(dir, 'server.key') };
}

export class DxtradeSim {
  // options: { tls: {certFile, keyFile}, quoteRate, quoteSymbols: [], args: [] }
  static async start(desktop, buildDir, options = {}) {
    const sim = new DxtradeSim();
    sim.user = 'e2e-trader';
    sim.password = randomBytes(12).toString('hex');
    sim.recordPath = join(desktop.root, `dxtrade-sim-${Date.now()}.jsonl`);
    const args = ['--user', sim.user, '--record', sim.recordPath];
    if (options.tls) args.push('--cert', options.tls.certFile, '--key', options.tls.keyFile);
    if (options.quoteRate !== undefined) args.push('--quote-rate', String(options.quoteRate));
    if (options.quoteSymbols) args.push('--quote-symbols', options.quoteSymbols.join(','));
    args.push(...(options.args || []));
    sim.child = desktop.spawn(join(buildDir, 'sim', 'dxtrade', 'dxtrade-sim'), args,
      { env: { DXTRADE_SIM_PASSWORD: sim.password }, stdio: ['pipe', 'pipe', 'pipe'] });
    const [, address] = await lineMatching(sim.child.stdout, /^listening (\S+)$/, 20000);
    sim.address = address;
    sim.baseUrl = `${options.tls ? 'https' : 'http'}://${address}`;
    return sim;
  }

  // A control line on the simulator's standard input (see dxtrade-sim's usage).
  command(line) {
    this.child.stdin.write(`${line}\n`);
  }

  records() { return readJsonLines(this.recordPath); }

  requests(method, path) {
    return this.records().filter((r) => r.kind === 'http' && r.method === method && r.path === path);
  }
}

export class TwsSim {
  static async start(desktop, buildDir, args = []) {
    const sim = new TwsSim();
    sim.recordPath = join(desktop.root, `tws-sim-${Date.now()}.jsonl`);
    sim.child = desktop.spawn(join(buildDir, 'sim', 'tws', 'tws-sim'), ['--port', '0', '--record', sim.recordPath, ...args],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    const [, port] = await lineMatching(sim.child.stdout, /^(\d+)$/, 20000);
    sim.port = Number(port);
    return sim;
  }

  // A control line on the simulator's standard input (see tws-sim's usage).
  command(line) {
    this.child.stdin.write(`${line}\n`);
  }

  records() { return readJsonLines(this.recordPath); }
}
