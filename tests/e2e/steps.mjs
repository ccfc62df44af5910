// Steps of one long end-to-end scenario: each is its own test, run in order; once one fails the
// rest are skipped, since they build on what it should have done.
import { it } from 'node:test';

export function stepper() {
  let failed = null;
  return (name, fn, options = {}) => it(name, { timeout: options.timeout ?? 300000 }, async (t) => {
    if (failed) {
      t.skip(`after the failed step "${failed}"`);
      return;
    }
    try {
      await fn(t);
    } catch (err) {
      failed = name;
      throw err;
    }
  });
}
