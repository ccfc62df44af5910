'use strict';
// A quote whose price has stopped changing: its age shows and it greys out as time passes, and
// SEND refuses to go at a price the stale quote filled in, while a market order still goes.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

// The page's clock once the start-up splash is gone.
const T0 = h.START_TIME + h.SPLASH_GONE_MS;
const SECOND = 1000;

function aapl(receivedMs, fields = {}) {
  return {
    symbol: 'AAPL', bid: 190, ask: 190.5, last: null, timestamp: null, volume: null, receivedMs, ...fields,
  };
}

// A connected page with AAPL in the order bar.
async function openWithAapl(quote, answers = {}) {
  const opened = await h.openConnected(browser, { prices: { AAPL: quote } }, {
    search_symbol: { value: { symbol: 'AAPL', description: 'Apple Inc' } },
    place_order: { value: 'ok' },
    ...answers,
  });
  const { page } = opened;
  await page.fill('#ob-symbol', 'AAPL');
  await page.press('#ob-symbol', 'Enter');
  await h.settle(page);
  await page.evaluate(() => document.activeElement.blur());
  return opened;
}

async function quoteLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('ob-quote');
    return { text: line.textContent, old: line.classList.contains('quote-old') };
  });
}

test('the quote shows its age once older than 2 s, as time passes and until its price changes', async () => {
  const { page, context, errors } = await openWithAapl(aapl(T0 - SECOND));
  assert.deepEqual(await quoteLine(page), { text: '190.00 / 190.50', old: false });

  // Nothing arrives; the line ages by itself, redrawn every second.
  await page.clock.runFor(2 * SECOND);
  assert.deepEqual(await quoteLine(page), { text: '190.00 / 190.502s old', old: true });
  await page.clock.runFor(5 * SECOND);
  assert.deepEqual(await quoteLine(page), { text: '190.00 / 190.507s old', old: true });
  assert.equal(await page.locator('#ob-quote .quote-age').count(), 1);

  // A new price makes it live again.
  await h.emit(page, 'state-update', { state: h.emptyState({ prices: { AAPL: aapl(T0 + 6500, { bid: 190.1 }) } }) });
  assert.deepEqual(await quoteLine(page), { text: '190.10 / 190.50', old: false });

  // A quote without an arrival time has no known age: nothing is said about it.
  await h.emit(page, 'state-update', { state: h.emptyState({ prices: { AAPL: aapl(null) } }) });
  await page.clock.runFor(10 * SECOND);
  assert.deepEqual(await quoteLine(page), { text: '190.00 / 190.50', old: false });
  assert.deepEqual(errors, []);
  await context.close();
});

test('SEND refuses a price filled from a stale quote; a typed price and a market order still go', async () => {
  const { page, context } = await openWithAapl(aapl(T0 - 7200));
  await page.fill('#ob-qty', '3');
  await page.evaluate(() => document.activeElement.blur());

  // "b" fills the ask of a quote 7.2 s old.
  await page.keyboard.press('b');
  await page.evaluate(() => document.activeElement.blur());
  assert.equal(await page.inputValue('#ob-price'), '190.50');
  await h.clearCalls(page);
  await page.click('#ob-send');
  await h.settle(page);
  assert.equal(await h.text(page, '#ob-status'), 'AAPL quote is 7.2 s old; not priced');
  assert.equal(await page.locator('#ob-status.refusal').count(), 1);
  assert.deepEqual(await h.callsOf(page, 'place_order'), []);
  assert.equal(await page.evaluate(async () => (await import('./quotes.js')).staleQuoteRefusal('AAPL')),
    'AAPL quote is 7.2 s old; not priced');

  await page.selectOption('#ob-type', 'MARKET');
  await page.click('#ob-send');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'place_order'),
    [{ symbol: 'AAPL', side: 'BUY', orderType: 'MARKET', quantity: 3, price: null, tif: 'DAY' }]);

  // The trader's own price is theirs to send.
  await page.selectOption('#ob-type', 'LIMIT');
  await page.fill('#ob-price', '190.40');
  await page.evaluate(() => document.activeElement.blur());
  await h.clearCalls(page);
  await page.click('#ob-send');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'place_order'),
    [{ symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 3, price: 190.4, tif: 'DAY' }]);
  await context.close();
});

test('the bound is the settings\' max_quote_age_ms, and a fresh quote prices SEND', async () => {
  const config = { ...h.DEFAULT_CONFIG, trading: { max_quote_age_ms: 10000, fill_sound: false } };
  const { page, context } = await openWithAapl(aapl(T0 - 7200), { get_config: { value: config } });
  const refusal = () => page.evaluate(async () => (await import('./quotes.js')).staleQuoteRefusal('AAPL'));
  assert.equal(await refusal(), null);
  assert.equal(await page.evaluate(async () => (await import('./trading_settings.js')).fillSoundOn()), false);

  await page.fill('#ob-qty', '3');
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('b');
  await page.evaluate(() => document.activeElement.blur());
  await page.click('#ob-send');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'place_order'),
    [{ symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 3, price: 190.5, tif: 'DAY' }]);

  await page.clock.runFor(2900);
  assert.equal(await refusal(), 'AAPL quote is 10.1 s old; not priced');
  await context.close();
});
