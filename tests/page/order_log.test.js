'use strict';
// The order log's warning: on screen while orders.db is not being written, gone once it writes.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

test('the order log warning stays until the log writes again', async () => {
  const { page, context } = await h.openConnected(browser, {});
  assert.equal(await page.isVisible('#order-log-warning'), false);

  const warning = 'Order log is not being written: disk full; <b>312</b> updates waiting';
  await h.emit(page, 'order-log-health', { warning });
  assert.equal(await page.isVisible('#order-log-warning'), true);
  assert.equal(await h.text(page, '#order-log-warning'), warning);

  // Other news on the page does not take it away.
  await h.emit(page, 'state-update', { state: h.emptyState() });
  await h.emit(page, 'order-log-notice', 'The order log orders.db was damaged (file is not a database): it was moved to orders.db.corrupt-20261218T101500Z and a new one was started');
  assert.equal(await page.isVisible('#order-log-warning'), true);
  assert.match(await h.text(page, '#status-text'), /^The order log orders\.db was damaged/);

  await h.emit(page, 'order-log-health', { warning: null });
  assert.equal(await page.isVisible('#order-log-warning'), false);
  await context.close();
});
