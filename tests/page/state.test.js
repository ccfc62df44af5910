'use strict';
// What a state update draws: metrics, accounts, positions, the borrow badge, the footer time.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

const ACCOUNTS = [
  { id: 'A1', accountCode: 'ACC1', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK', 'OPTION'], currency: 'USD' },
  { id: 'B2', accountCode: null, paperMoney: false, cashType: null, tradeAssetTypes: [], currency: null },
];

async function optionLabels(page) {
  return page.evaluate(() => [...document.querySelectorAll('#account-select option')].map((o) => [o.value, o.textContent]));
}

test('the account selector is rebuilt only when its id list changes', async () => {
  const { page, context } = await h.openConnected(browser, { accounts: ACCOUNTS, current_account: ACCOUNTS[0] });
  assert.deepEqual(await optionLabels(page), [['A1', 'A1 · ACC1 · Paper'], ['B2', 'B2 · Live']]);
  assert.equal(await h.text(page, '#account-desc'), 'ACC1 · Paper · STOCK/OPTION · USD');
  await page.evaluate(() => document.querySelectorAll('#account-select option').forEach((o) => { o.dataset.mark = 'kept'; }));

  const steps = [
    { accounts: ACCOUNTS, current: ACCOUNTS[1], kept: true, selected: 'B2' },
    { accounts: [...ACCOUNTS, { id: 'C3', paperMoney: true }], current: ACCOUNTS[1], kept: false, selected: 'B2' },
  ];
  for (const step of steps) {
    await h.emit(page, 'state-update', { state: h.emptyState({ accounts: step.accounts, current_account: step.current }) });
    const seen = await page.evaluate(() => ({
      marks: [...document.querySelectorAll('#account-select option')].map((o) => o.dataset.mark === 'kept'),
      selected: document.getElementById('account-select').value,
    }));
    assert.deepEqual(seen.marks, step.accounts.map(() => step.kept));
    assert.equal(seen.selected, step.selected);
  }
  await context.close();
});

test('choosing an account switches to it and shows a refusal', async () => {
  const { page, context } = await h.openConnected(browser, { accounts: ACCOUNTS, current_account: ACCOUNTS[0] },
    { switch_account: { error: 'Blocked: B2 is a live account (enable Allow Live Accounts in config)' } });
  await page.selectOption('#account-select', 'B2');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'switch_account'), [{ accountId: 'B2' }]);
  assert.equal(await h.text(page, '#status-text'), 'Switch failed: Blocked: B2 is a live account (enable Allow Live Accounts in config)');
  await context.close();
});

function filledOrder(chain, account) {
  return { orderChainId: chain, account, instrument: 'ABC', side: 'BUY', type: 'LIMIT', status: 'FILLED', quantity: 1,
    transactionTime: '2026-03-02T14:00:00Z' };
}

async function orderChains(page) {
  return page.evaluate(() => [...document.querySelectorAll('#orders-body tr')].map((tr) => tr.children[0].textContent));
}

test('a refused switch keeps the history and puts the selector back on the current account', async () => {
  const refusal = 'HTTP error: HTTP 403 from https://dx.test/api/accounts/switch: not yours';
  const { page, context } = await h.openConnected(browser,
    { accounts: ACCOUNTS, current_account: ACCOUNTS[0], orders: [{ ...filledOrder('o1', 'A1'), instrument: 'KEEP' }] },
    { switch_account: { held: true } });
  await page.selectOption('#account-select', 'B2');
  await h.settle(page);
  assert.equal(await h.text(page, '#status-text'), 'Switching\u2026');
  await h.release(page, 'switch_account', { error: refusal });
  assert.equal(await h.text(page, '#status-text'), `Switch failed: ${refusal}`);
  assert.equal(await page.inputValue('#account-select'), 'A1');
  await h.emit(page, 'state-update', { state: h.emptyState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0], orders: [] }) });
  assert.deepEqual(await orderChains(page), ['KEEP']);
  await context.close();
});

test('a switch that succeeds empties the history before the new account\'s orders arrive', async () => {
  const { page, context } = await h.openConnected(browser,
    { accounts: ACCOUNTS, current_account: ACCOUNTS[0], orders: [{ ...filledOrder('o1', 'A1'), instrument: 'OLD' }] },
    { switch_account: { held: true } });
  await page.selectOption('#account-select', 'B2');
  await h.settle(page);
  // Until the switch is done the history is the old account's.
  await h.emit(page, 'state-update', { state: h.emptyState({ accounts: ACCOUNTS, current_account: ACCOUNTS[0], orders: [] }) });
  assert.deepEqual(await orderChains(page), ['OLD']);
  // The program reports the switch, then the new account's state, then answers.
  await h.emit(page, 'connection-status', { connected: true, account: 'B2', status: 'Connected' });
  await h.emit(page, 'state-update', { state: h.emptyState({ accounts: ACCOUNTS, current_account: ACCOUNTS[1],
    orders: [{ ...filledOrder('n1', 'B2'), instrument: 'NEW' }] }) });
  await h.release(page, 'switch_account', { value: null });
  await h.emit(page, 'state-update', { state: h.emptyState({ accounts: ACCOUNTS, current_account: ACCOUNTS[1] }) });
  assert.deepEqual(await orderChains(page), ['NEW']);
  assert.equal(await page.inputValue('#account-select'), 'B2');
  await context.close();
});

test('metrics and positions are drawn from the state', async () => {
  const { page, context } = await h.openConnected(browser, {
    metrics: { equity: 25000.5, stockBuyingPower: 100000, openPl: -12.345, dayClosedPl: null, initialMargin: 1200 },
    positions: [
      { symbol: 'AAPL', quantity: 10, cost: 1500, costBasis: 150 },
      { symbol: null, positionKey: { instrumentId: '7', positionCode: 'PC-7' }, quantity: -3, cost: null, costBasis: null },
      { quantity: null },
    ],
  });
  const seen = await page.evaluate(() => ({
    metrics: ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin'].map((id) => [document.getElementById(id).textContent, document.getElementById(id).className]),
    rows: [...document.querySelectorAll('#positions-body tr')].map((tr) => [...tr.children].map((td) => td.textContent)),
    count: document.getElementById('pos-count').textContent,
  }));
  assert.deepEqual(seen.metrics, [
    ['25000.50', 'metric-value'], ['100000.00', 'metric-value'], ['-12.35', 'metric-value negative'],
    ['0.00', 'metric-value positive'], ['1200.00', 'metric-value'],
  ]);
  assert.deepEqual(seen.rows, [
    ['AAPL', '10.0', '1500.00', '150.00', 'Close'],
    ['PC-7', '-3.0', '--', '--', 'Close'],
    ['?', '0.0', '--', '--', ''],
  ]);
  assert.equal(seen.count, '3');
  await context.close();
});

test('an amount that rounds to zero shows as 0.00 in the gain colour', async () => {
  const { page, context } = await h.openConnected(browser, { metrics: { dayClosedPl: -0.004, openPl: -0.006 } });
  const seen = await page.evaluate(() => ['m-dayrpl', 'm-openpl']
    .map((id) => [document.getElementById(id).textContent, document.getElementById(id).className]));
  assert.deepEqual(seen, [['0.00', 'metric-value positive'], ['-0.01', 'metric-value negative']]);
  await context.close();
});

test('broker text with markup is shown as text', async () => {
  const evil = '<img src=x id=injected><b>X</b>';
  const { page, context } = await h.openConnected(browser, {
    accounts: [{ id: evil, accountCode: evil, paperMoney: true, tradeAssetTypes: [evil], currency: evil }],
    current_account: { id: evil, accountCode: evil, paperMoney: true, tradeAssetTypes: [evil], currency: evil },
    positions: [{ symbol: evil, quantity: 1 }],
    orders: [{ orderChainId: evil, instrument: evil, side: evil, type: evil, status: evil, quantity: 1 }],
  });
  await h.emit(page, 'short-locate-update', { id: evil, symbol: evil, requestedQuantity: 1, destination: 'D', status: evil, quote: null, createdAt: evil });
  const seen = await page.evaluate(() => ({
    injected: document.querySelectorAll('#injected, tbody b, #account-select b, #account-desc b').length,
    position: document.querySelector('#positions-body td').textContent,
    order: document.querySelector('#orders-body td').textContent,
    locate: document.querySelector('#locate-body td').textContent,
    desc: document.getElementById('account-desc').textContent,
  }));
  assert.deepEqual(seen, {
    injected: 0, position: evil, order: evil, locate: evil, desc: `${evil} · Paper · ${evil} · ${evil}`,
  });
  await context.close();
});

test('the borrow badge follows the instrument of the typed symbol', async () => {
  const { page, context } = await h.openConnected(browser, {});
  await page.fill('#ob-symbol', 'xyz');
  await page.evaluate(() => document.activeElement.blur());
  const cases = [
    [{ VISION_EASY_TO_BORROW: 'true' }, 'ETB', 'etb'],
    [{ VELOCITY_EASY_TO_BORROW: 'false' }, 'HTB', 'htb'],
    [{ VELOCITY_EASY_TO_BORROW: 'true', VISION_EASY_TO_BORROW: 'false' }, 'ETB', 'etb'],
    // No borrow key: the badge stays as it was.
    [{ SHORT_SALE_RESTRICTED: 'true' }, 'ETB', 'etb'],
    [{ VISION_EASY_TO_BORROW: 'false' }, 'HTB', 'htb'],
    [{}, 'HTB', 'htb'],
  ];
  for (const [additionalFields, badge, cls] of cases) {
    await h.emit(page, 'state-update', { state: h.emptyState({ instruments: [{ symbol: 'ABC' }, { symbol: 'XYZ', additionalFields }] }) });
    assert.deepEqual([await h.text(page, '#ob-borrow'), await page.getAttribute('#ob-borrow', 'class')], [badge, cls]);
  }
  await context.close();
});

test('the footer time changes at most once a second, and each drawn state is marked', async () => {
  const { page, context } = await h.openConnected(browser, {});
  await page.clock.runFor(1000);
  const before = await page.evaluate(() => window.__tallyvoxDrawn.seq);
  const footer = await h.text(page, '#last-update');
  assert.match(footer, /^Updated: /);
  await page.clock.runFor(5000);
  for (let i = 0; i < 3; i += 1) await h.emit(page, 'state-update', { state: h.emptyState({}) });
  assert.equal(await page.evaluate(() => window.__tallyvoxDrawn.seq), before + 3);
  // The footer was scheduled by the first of the three states, three frames ago.
  await page.clock.runFor(999 - 3 * h.FRAME_MS);
  assert.equal(await h.text(page, '#last-update'), footer);
  await page.clock.runFor(1);
  assert.notEqual(await h.text(page, '#last-update'), footer);
  await context.close();
});

test('malformed payloads are drawn as far as they go and break nothing', async () => {
  const { page, context, errors, console } = await h.openConnected(browser, {});
  const junk = [
    ['state-update', null],
    ['state-update', { state: 'text' }],
    ['state-update', { state: { metrics: 5, current_account: 'x', accounts: [null, 7], positions: 'x', orders: [null, 5, { legs: 'x', orderChainId: {}, quantity: '9' }] } }],
    ['state-update', { state: { positions: [{ symbol: 5, quantity: '3', positionKey: 'x' }], prices: { AAPL: { bid: 'x' }, BAD: null } } }],
    ['state-update', { state: { short_locate_requests: [null, { id: 1, status: 'QUOTED', quote: 'x' }], instruments: [null, { symbol: 'X', additionalFields: 'x' }] } }],
    ['short-locate-update', 'text'],
    ['short-locate-update', { id: 2, status: 'QUOTED', quote: { expiresAt: 'never' }, requestedQuantity: 'many' }],
    ['short-locate-destinations', 'text'],
    ['short-locate-destinations', [null, 5, 'A_SHORT_LOCATE']],
    ['connection-status', null],
    ['connection-status', { connected: true }],
  ];
  for (const [event, payload] of junk) await h.emit(page, event, payload);
  await h.emit(page, 'state-update', { state: h.emptyState({ metrics: { equity: 12 }, positions: [{ symbol: 'OK', quantity: 1 }] }) });
  assert.equal(await h.text(page, '#m-equity'), '12.00');
  assert.equal(await page.locator('#positions-body tr').count(), 1);
  assert.deepEqual(errors, []);
  assert.deepEqual(console.filter((line) => line.startsWith('Failed to handle')), []);
  await context.close();
});
