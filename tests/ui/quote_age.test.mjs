// A quote's age and the page's words for it: the same refusal text as the program writes.
import test from 'node:test';
import assert from 'node:assert/strict';
import { quoteAgeMs, showsAge, ageLabel, staleQuoteText } from '../../gui/ui/quote_age.js';

test('the age counts from the arrival of the last price change', () => {
  assert.equal(quoteAgeMs({ receivedMs: 1000 }, 3500), 2500);
  assert.equal(quoteAgeMs({ receivedMs: 1000 }, 500), 0, 'a clock set back');
  assert.equal(quoteAgeMs({ receivedMs: null }, 500), null);
  assert.equal(quoteAgeMs(undefined, 500), null);
  assert.equal(showsAge(2000), false);
  assert.equal(showsAge(2001), true);
  assert.equal(showsAge(null), false);
  assert.equal(ageLabel(65000), '1m 05s old');
});

test('the refusal names the symbol and the age in tenths, cut', () => {
  const cases = [
    [7200, 'AAPL quote is 7.2 s old; not priced'],
    [7299, 'AAPL quote is 7.2 s old; not priced'],
    [5001, 'AAPL quote is 5.0 s old; not priced'],
    [65050, 'AAPL quote is 65.0 s old; not priced'],
  ];
  for (const [age, text] of cases) assert.equal(staleQuoteText('AAPL', age), text, String(age));
});
