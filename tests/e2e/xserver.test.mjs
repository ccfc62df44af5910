// The private X server of the end-to-end runs must not reset when its last client leaves: a
// server that resets refuses the clients that connect meanwhile ("cannot open display"), which
// on a busy machine is exactly when the program starts. A root-window property set by one
// short-lived client shows it: a reset clears it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, test } from 'node:test';
import { promisify } from 'node:util';
import { Desktop } from './desktop.mjs';

const run = promisify(execFile);
const desktop = new Desktop();
after(() => desktop.stop());

test('the X server keeps its state after its last client leaves', async () => {
  await desktop.startX();
  const env = desktop.env;
  await run('xprop', ['-root', '-f', 'TALLYVOX_PROBE', '8s', '-set', 'TALLYVOX_PROBE', 'kept'], { env });
  // Each xprop is a client of its own that connects and leaves again.
  for (let i = 0; i < 3; i += 1) {
    const { stdout } = await run('xprop', ['-root', 'TALLYVOX_PROBE'], { env });
    assert.equal(stdout.trim(), 'TALLYVOX_PROBE(STRING) = "kept"');
  }
});
