// The newest quote of each symbol the program has reported.
import { isNum } from './format.js';

const latest = new Map();

// A state's prices hold every symbol: walked without building an entry list per state.
export function takePrices(prices) {
  for (const symbol in prices) {
    if (!Object.prototype.hasOwnProperty.call(prices, symbol)) continue;
    const quote = prices[symbol];
    if (quote && typeof quote === 'object') latest.set(symbol, quote);
  }
}

export function quoteOf(symbol) {
  return latest.get(symbol);
}

// The quote line's parts: bid / ask, then the last price, each only when present, and a mark
// when the broker sends the symbol's quotes delayed.
export function quoteParts(quote) {
  const parts = [];
  if (!quote) return parts;
  if (isNum(quote.bid)) parts.push([quote.bid.toFixed(2), 'bid']);
  if (isNum(quote.bid) && isNum(quote.ask)) parts.push([' / ', 'quote-sep']);
  if (isNum(quote.ask)) parts.push([quote.ask.toFixed(2), 'ask']);
  if (quote.delayed === true && (isNum(quote.bid) || isNum(quote.ask) || isNum(quote.last))) {
    parts.push(['DELAYED', 'quote-delayed']);
  }
  if (isNum(quote.last)) parts.push([`Last: ${quote.last.toFixed(2)}`, 'last']);
  return parts;
}
