// Prices off a quote: hotkey limits, the manual order's pre-price, shares for buying power.
import test from 'node:test';
import assert from 'node:assert/strict';
import { limitPrice, farSidePrice, sharesForBuyingPower } from '../../gui/ui/prices.js';

const quote = (fields) => ({ bid: null, ask: null, last: null, ...fields });

test('a hotkey limit is priced off its own side of the quote', () => {
  const cases = [
    { name: 'buy off the bid plus the offset', quote: quote({ bid: 10, ask: 10.1 }), side: 'BUY', offset: 0.05, price: 10.05 },
    { name: 'sell off the ask minus the offset', quote: quote({ bid: 10, ask: 10.1 }), side: 'SELL', offset: 0.05, price: 10.05 },
    { name: 'a zero bid falls back to the last price', quote: quote({ bid: 0, ask: 20.3, last: 20.1 }), side: 'BUY', offset: 0.05, price: 20.15 },
    { name: 'an absent ask falls back to the last price', quote: quote({ last: 7 }), side: 'SELL', offset: 0, price: 7 },
    { name: 'rounded to cents', quote: quote({ ask: 3.333 }), side: 'SELL', offset: 0.01, price: 3.32 },
    { name: 'a half cent rounds up', quote: quote({ bid: 1 }), side: 'BUY', offset: 0.005, price: 1.01 },
    { name: 'a sell that comes to below zero has no price', quote: quote({ bid: 0.01, ask: 0.03 }), side: 'SELL', offset: 0.05, price: null },
    { name: 'a sell that comes to zero has no price', quote: quote({ ask: 0.05 }), side: 'SELL', offset: 0.05, price: null },
    { name: 'a buy below a negative offset has no price', quote: quote({ bid: 0.02 }), side: 'BUY', offset: -0.02, price: null },
    { name: 'no side and no last price', quote: quote({ bid: 5 }), side: 'SELL', offset: 0.05, price: null },
    { name: 'no quote', quote: undefined, side: 'BUY', offset: 0.05, price: null },
  ];
  for (const c of cases) assert.equal(limitPrice(c.quote, c.side, c.offset), c.price, c.name);
});

test('a manual order is pre-priced on the far side of the spread', () => {
  assert.equal(farSidePrice(quote({ bid: 10, ask: 10.5 }), 'BUY'), 10.5);
  assert.equal(farSidePrice(quote({ bid: 10, ask: 10.5 }), 'SELL'), 10);
  assert.equal(farSidePrice(quote({ bid: 0, ask: 10.5, last: 10.25 }), 'SELL'), 10.25);
  assert.equal(farSidePrice(undefined, 'BUY'), null);
});

test('shares for a fraction of the buying power, at the ask', () => {
  const cases = [
    { name: 'all of it', bp: 1000, fraction: 1, quote: quote({ bid: 2.9, ask: 3 }), answer: { quantity: 333, sharePrice: 3 } },
    { name: 'half, at the last price', bp: 1000, fraction: 0.5, quote: quote({ ask: 0, last: 4 }), answer: { quantity: 125, sharePrice: 4 } },
    { name: 'too little', bp: 100, fraction: 1, quote: quote({ ask: 500 }), answer: { missing: 'Qty too small' } },
    { name: 'no buying power', bp: null, fraction: 1, quote: quote({ ask: 5 }), answer: { missing: 'No buying power data' } },
    { name: 'no price', bp: 1000, fraction: 1, quote: undefined, answer: { missing: 'No price data' } },
  ];
  for (const c of cases) assert.deepEqual(sharesForBuyingPower(c.bp, c.fraction, c.quote), c.answer, c.name);
});
