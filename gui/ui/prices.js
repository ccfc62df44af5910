// Prices off a quote. Pure functions.
import { isNum, roundToCents } from './format.js';

// A close's price goes this far past the quote when its binding names no offset, so that it
// takes the other side instead of resting. The program prices the close; the page names the offset.
export const CLOSE_OFFSET = 0.02;

// The quote's own side, or the last price when that side is absent or zero.
export function sideOrLast(value, last) {
  if (isNum(value) && value !== 0) return value;
  return isNum(last) ? last : null;
}

// A hotkey's limit price: a buy off the bid plus the offset, a sell off the ask minus it.
// None when it comes to zero or less: no order may go out at such a price.
export function limitPrice(quote, side, offset) {
  if (!quote) return null;
  const base = side === 'BUY' ? sideOrLast(quote.bid, quote.last) : sideOrLast(quote.ask, quote.last);
  if (base === null) return null;
  const price = roundToCents(side === 'BUY' ? base + offset : base - offset);
  return price > 0 ? price : null;
}

// A manual order is pre-priced on the far side of the spread.
export function farSidePrice(quote, side) {
  if (!quote) return null;
  return side === 'BUY' ? sideOrLast(quote.ask, quote.last) : sideOrLast(quote.bid, quote.last);
}

// Whole shares a fraction of the buying power pays for at the ask; the answer names what is missing.
export function sharesForBuyingPower(buyingPower, fraction, quote) {
  if (!(isNum(buyingPower) && buyingPower > 0)) return { missing: 'No buying power data' };
  const sharePrice = quote ? sideOrLast(quote.ask, quote.last) : null;
  if (!(sharePrice > 0)) return { missing: 'No price data' };
  const quantity = Math.floor(buyingPower * fraction / sharePrice);
  if (!(quantity > 0)) return { missing: 'Qty too small' };
  return { quantity, sharePrice };
}
