// How old a quote's price is, and what the page says about it. Pure functions.
import { isNum, elapsedText } from './format.js';

// A quote older than this shows its age and is greyed out.
export const AGE_SHOWN_AFTER_MS = 2000;

// How long before `now` the quote's last price change reached the program (never below zero);
// null when the quote carries no arrival time.
export function quoteAgeMs(quote, now) {
  if (!quote || !isNum(quote.receivedMs)) return null;
  return Math.max(0, now - quote.receivedMs);
}

export function showsAge(ageMs) {
  return ageMs !== null && ageMs > AGE_SHOWN_AFTER_MS;
}

// "7s old", "1m 05s old".
export function ageLabel(ageMs) {
  return `${elapsedText(ageMs)} old`;
}

// "AAPL quote is 7.2 s old; not priced": tenths cut, not rounded, as the program writes it.
export function staleQuoteText(symbol, ageMs) {
  const tenths = Math.floor(Math.max(0, ageMs) / 100);
  return `${symbol} quote is ${Math.floor(tenths / 10)}.${tenths % 10} s old; not priced`;
}
