// The newest quote of each symbol the program has reported, and how old its price is.
import { isNum } from './format.js';
import { quoteAgeMs, showsAge, ageLabel, staleQuoteText } from './quote_age.js';
import { maxQuoteAgeMs } from './trading_settings.js';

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

// The refusal to price an order off the symbol's quote once its price is older than
// [trading] max_quote_age_ms ("AAPL quote is 7.2 s old; not priced"); null while it is fresh, and
// when there is no quote or its age is unknown. Market orders and closes do not ask.
export function staleQuoteRefusal(symbol) {
  const age = quoteAgeMs(latest.get(symbol), Date.now());
  if (age === null || age <= maxQuoteAgeMs()) return null;
  return staleQuoteText(symbol, age);
}

// Whether the quote's price is old enough, at `now`, to show its age and be greyed out.
export function quoteLooksOld(quote, now) {
  return showsAge(quoteAgeMs(quote, now));
}

// The quote line's parts: bid / ask, then the last price, each only when present, a mark when
// the broker sends the symbol's quotes delayed, and the price's age once it is old at `now`.
export function quoteParts(quote, now) {
  const parts = [];
  if (!quote) return parts;
  if (isNum(quote.bid)) parts.push([quote.bid.toFixed(2), 'bid']);
  if (isNum(quote.bid) && isNum(quote.ask)) parts.push([' / ', 'quote-sep']);
  if (isNum(quote.ask)) parts.push([quote.ask.toFixed(2), 'ask']);
  if (quote.delayed === true && (isNum(quote.bid) || isNum(quote.ask) || isNum(quote.last))) {
    parts.push(['DELAYED', 'quote-delayed']);
  }
  const age = quoteAgeMs(quote, now);
  if (showsAge(age) && (isNum(quote.bid) || isNum(quote.ask) || isNum(quote.last))) {
    parts.push([ageLabel(age), 'quote-age']);
  }
  if (isNum(quote.last)) parts.push([`Last: ${quote.last.toFixed(2)}`, 'last']);
  return parts;
}
