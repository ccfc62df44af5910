// How amounts and times are written.
import test from 'node:test';
import assert from 'node:assert/strict';
import { elapsedText, fmt, roundToCents, sameJson, signedCents, timeOfDay } from '../../gui/ui/format.js';

test('amounts', () => {
  assert.equal(fmt(null), '--');
  assert.equal(fmt(Number.NaN), '--');
  assert.equal(fmt(3), '3.00');
  assert.equal(roundToCents(1.005), 1.01);
  assert.equal(roundToCents(-1.005), -1);
  assert.equal(roundToCents(2.675), 2.68);
});

test('a signed amount takes the sign of what is shown', () => {
  const cases = [
    [-0.004, { text: '0.00', gain: true }],
    [-0.006, { text: '-0.01', gain: false }],
    [-12.345, { text: '-12.35', gain: false }],
    [0, { text: '0.00', gain: true }],
    [-0, { text: '0.00', gain: true }],
    [12.345, { text: '12.35', gain: true }],
    [-1e-9, { text: '0.00', gain: true }],
    [-1000, { text: '-1000.00', gain: false }],
  ];
  for (const [value, shown] of cases) assert.deepEqual(signedCents(value), shown, String(value));
});

test('times that do not parse show as "--"', () => {
  assert.equal(timeOfDay(''), '--');
  assert.equal(timeOfDay('yesterday'), '--');
  assert.notEqual(timeOfDay('2026-03-02T14:00:00Z'), '--');
});

test('JSON equality', () => {
  assert.equal(sameJson({ a: [1, { b: null }] }, { a: [1, { b: null }] }), true);
  assert.equal(sameJson({ a: 1 }, { a: 1, b: undefined }), false);
  assert.equal(sameJson([1], { 0: 1 }), false);
});

test('a span of time reads at a glance', () => {
  const cases = [
    [0, '0s'], [999, '0s'], [59999, '59s'], [60000, '1m 00s'], [65000, '1m 05s'], [3599999, '59m 59s'],
    [3600000, '1h 00m'], [3725000, '1h 02m'], [360000000, '100h 00m'],
    [-5000, '0s'], [Number.NaN, '0s'], [null, '0s'],
  ];
  for (const [ms, text] of cases) assert.equal(elapsedText(ms), text, String(ms));
});
