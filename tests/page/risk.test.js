'use strict';
// The risk limits in the configuration dialog, and the daily-loss lock on screen.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

const FIELDS = {
  max_order_quantity: '#cfg-risk-max-order-quantity',
  max_order_value: '#cfg-risk-max-order-value',
  max_price_deviation_pct: '#cfg-risk-max-price-deviation-pct',
  max_position_quantity: '#cfg-risk-max-position-quantity',
  max_open_orders: '#cfg-risk-max-open-orders',
  max_daily_loss: '#cfg-risk-max-daily-loss',
};

async function riskFields(page) {
  const out = {};
  for (const [key, selector] of Object.entries(FIELDS)) out[key] = await page.inputValue(selector);
  return out;
}

test('the dialog shows the limits and saves what the trader edits', async () => {
  const risk = {
    max_order_quantity: 1000, max_order_value: 50000, max_price_deviation_pct: 2.5,
    max_position_quantity: 0, max_open_orders: null, max_daily_loss: null,
  };
  const config = { ...h.DEFAULT_CONFIG, risk };
  const { page, context, errors } = await h.openPage(browser, { answers: { get_config: { value: config } } });
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.deepEqual(await riskFields(page), {
    max_order_quantity: '1000', max_order_value: '50000', max_price_deviation_pct: '2.5',
    max_position_quantity: '0', max_open_orders: '', max_daily_loss: '',
  });

  await page.fill(FIELDS.max_order_value, '');
  await page.fill(FIELDS.max_open_orders, '5');
  await page.fill(FIELDS.max_daily_loss, ' 1500.50 ');
  const saves = [
    { answer: { error: 'Failed to save config: max_daily_loss must be a number above zero' }, status: 'Save failed: Failed to save config: max_daily_loss must be a number above zero', open: true },
    { answer: { value: null }, status: 'Config saved', open: false },
  ];
  for (const s of saves) {
    await h.setAnswer(page, 'save_config', s.answer);
    await h.clearCalls(page);
    await page.click('#cfg-save');
    await h.settle(page);
    const [call] = await h.callsOf(page, 'save_config');
    assert.deepEqual(call.config.risk, {
      max_order_quantity: 1000, max_order_value: null, max_price_deviation_pct: 2.5,
      max_position_quantity: 0, max_open_orders: 5, max_daily_loss: 1500.5,
    });
    assert.equal(await h.text(page, '#status-text'), s.status);
    assert.equal(await page.isVisible('#config-modal'), s.open);
  }

  // A configuration without limits empties the fields the last opening filled.
  await h.setAnswer(page, 'get_config', { value: h.DEFAULT_CONFIG });
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.deepEqual(Object.values(await riskFields(page)), ['', '', '', '', '', '']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the daily-loss lock shows while it holds, with the loss that set it', async () => {
  const { page, context, errors } = await h.openConnected(browser, {});
  assert.equal(await page.isVisible('#risk-lock'), false);

  await h.emit(page, 'daily-loss-lock', { loss: 1234.5, limit: 1000, until: '2026-03-03T05:00:00Z' });
  assert.equal(await page.isVisible('#risk-lock'), true);
  assert.equal(await h.text(page, '#risk-lock'), 'Daily loss lock: realised loss 1,234.50 reached max_daily_loss '
    + '1,000.00. Only orders that reduce a position go out until the next New York trading day.');

  // A disconnection does not lift it; the end of the lock does.
  await h.emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.equal(await page.isVisible('#risk-lock'), true);
  await h.emit(page, 'daily-loss-lock', null);
  assert.equal(await page.isVisible('#risk-lock'), false);
  assert.equal(await h.text(page, '#risk-lock'), '');

  // What is not a lock shows nothing, and no markup is ever taken from the payload.
  for (const payload of [{ loss: '<b>1</b>' }, 'locked', 7]) {
    await h.emit(page, 'daily-loss-lock', payload);
    assert.equal(await page.isVisible('#risk-lock'), false, JSON.stringify(payload));
  }
  await h.emit(page, 'daily-loss-lock', { loss: 2000, limit: '<i>x</i>' });
  assert.equal(await h.text(page, '#risk-lock'), 'Daily loss lock: realised loss 2,000.00. Only orders that reduce a '
    + 'position go out until the next New York trading day.');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#risk-lock *').length), 0);
  assert.deepEqual(errors, []);
  await context.close();
});
