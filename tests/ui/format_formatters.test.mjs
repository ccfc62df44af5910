// The date formatters are made when a time is first written, not when the page loads: the first
// one brings the locale's date data into the web process.
import test from 'node:test';
import assert from 'node:assert/strict';

const made = [];
const Original = Intl.DateTimeFormat;
Intl.DateTimeFormat = class extends Original {
  constructor(...args) {
    super(...args);
    made.push(args);
  }
};
const { clockTime, timeOfDay } = await import('../../gui/ui/format.js');

test('loading the formats makes no date formatter, and each is made once on its first use', () => {
  assert.equal(made.length, 0);
  const cases = [
    [() => timeOfDay('2026-03-02T15:04:05Z'), 1],
    [() => timeOfDay('2026-03-02T15:04:06Z'), 1],
    [() => timeOfDay('not a time'), 1],
    [() => clockTime(Date.UTC(2026, 2, 2, 15, 4, 5)), 2],
    [() => clockTime(Date.UTC(2026, 2, 2, 15, 4, 6)), 2],
  ];
  for (const [write, count] of cases) {
    assert.notEqual(write(), '');
    assert.equal(made.length, count);
  }
});

test('a time written by a formatter made late reads as before', () => {
  const at = Date.UTC(2026, 2, 2, 15, 4, 5);
  assert.equal(clockTime(at), new Original('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' }).format(new Date(at)));
  assert.equal(timeOfDay(new Date(at).toISOString()),
    new Original(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' }).format(new Date(at)));
});
