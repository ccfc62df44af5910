'use strict';
// The broker link's health: what the toolbar says, what is marked stale, and that no trade
// leaves the page while the feed is lost, then or later.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

// The page opens at 10:00:04.3 New York time, once the start-up splash is gone.
const ZONE = 'America/New_York';
const T0 = h.START_TIME + h.SPLASH_GONE_MS;
const SECOND = 1000;
const CONNECTED = { connected: true, account: null, status: 'Connected' };
const DISCONNECTED = { connected: false, account: null, status: 'Disconnected' };
const REFUSAL = 'Feed lost: not trading until reconnected';
const NOTHING_WHILE_LOST = 'Hotkeys, SEND, Close and locate Accept send nothing until reconnected.';

function lost(fields) {
  return { state: 'lost', attempt: 0, last_data: null, reason: '', ...fields };
}

async function openLinked(extra = {}) {
  return h.openPage(browser, {
    timezoneId: ZONE,
    ...extra,
    answers: {
      get_state: { value: { connected: true, account: null, state: h.emptyState(extra.state || {}) } },
      ...extra.answers,
    },
  });
}

async function shown(page) {
  return page.evaluate(() => {
    const text = document.getElementById('status-text');
    const staleIds = ['metrics-bar', 'ob-quote', 'positions-table'];
    const notes = [...new Set(staleIds.map((id) => document.getElementById(id).getAttribute('title')))];
    return {
      text: text.textContent,
      dot: document.getElementById('status-dot').className,
      look: text.className,
      tip: text.getAttribute('title'),
      stale: staleIds.filter((id) => document.getElementById(id).classList.contains('stale')).length,
      note: notes.length === 1 ? notes[0] : notes,
      sendMarked: document.getElementById('order-bar').classList.contains('feed-lost'),
    };
  });
}

const NOT_STALE = { stale: 0, note: null, sendMarked: false };

// Each step: an event, or the clock run on; then what the screen shows.
const STEPS = [
  {
    name: 'the loss is seen at once, with the time since the last data',
    emit: ['link-health', lost({ last_data: T0 - 12 * SECOND, reason: 'Connection reset by peer' })],
    expect: {
      text: 'Feed lost \u00b7 reconnecting \u00b7 last data 12s ago', dot: 'lost', look: 'link-lost',
      tip: `Feed lost: Connection reset by peer. ${NOTHING_WHILE_LOST}`,
      stale: 3, note: 'Stale: no broker data since 09:59:52', sendMarked: true,
    },
  },
  {
    name: 'the time since the last data ticks every second',
    run: SECOND,
    expect: { text: 'Feed lost \u00b7 reconnecting \u00b7 last data 13s ago' },
  },
  {
    name: 'minutes and seconds',
    run: 60 * SECOND,
    expect: { text: 'Feed lost \u00b7 reconnecting \u00b7 last data 1m 13s ago' },
  },
  {
    name: 'each reconnect attempt is numbered',
    emit: ['link-health', lost({ attempt: 3, last_data: T0 - 12 * SECOND, reason: 'Connection refused' })],
    expect: {
      text: 'Feed lost \u00b7 reconnecting, attempt 3 \u00b7 last data 1m 13s ago',
      tip: `Feed lost: Connection refused. ${NOTHING_WHILE_LOST}`, note: 'Stale: no broker data since 09:59:52',
    },
  },
  {
    name: 'the program switching accounts meanwhile does not hide the loss',
    emit: ['connection-status', CONNECTED],
    expect: { text: 'Feed lost \u00b7 reconnecting, attempt 3 \u00b7 last data 1m 13s ago', dot: 'lost', stale: 3 },
  },
  {
    name: 'reconnected: the time it came back, and nothing stale',
    emit: ['link-health', { state: 'reconnected', attempt: 3, last_data: T0 + 61 * SECOND, reason: '' }],
    expect: { text: 'Reconnected to dxTrade at 10:01:05', dot: 'connected', look: 'link-back', tip: null, ...NOT_STALE },
  },
  {
    name: 'nothing ticks once reconnected',
    run: 5 * SECOND,
    expect: { text: 'Reconnected to dxTrade at 10:01:05' },
  },
  {
    name: 'a loss without any data yet is stale since the page heard of it',
    emit: ['link-health', lost({ attempt: 1 })],
    expect: {
      text: 'Feed lost \u00b7 reconnecting, attempt 1 \u00b7 no data yet', dot: 'lost', tip: `Feed lost. ${NOTHING_WHILE_LOST}`,
      stale: 3, note: 'Stale: feed lost at 10:01:10', sendMarked: true,
    },
  },
  {
    name: 'the trader connecting again shows the broker as before',
    emit: ['link-health', { state: 'connected', attempt: 0, last_data: null, reason: '' }],
    expect: { text: 'dxTrade', dot: 'connected', look: '', tip: null, ...NOT_STALE },
  },
  {
    name: 'the trader disconnecting, told before the connection ends',
    emit: ['link-health', { state: 'disconnected', attempt: 0, last_data: null, reason: '' }],
    expect: { text: 'Disconnected', dot: 'disconnected', look: '', ...NOT_STALE },
  },
  {
    name: '... and after it',
    emit: ['connection-status', DISCONNECTED],
    expect: { text: 'Disconnected', dot: 'disconnected', ...NOT_STALE },
  },
  {
    name: 'a loss reported after the session ended shows nothing',
    emit: ['link-health', lost({ attempt: 2 })],
    expect: { text: 'Disconnected', dot: 'disconnected', ...NOT_STALE },
  },
  {
    name: 'a new session says nothing of the old one',
    emit: ['connection-status', CONNECTED],
    expect: { text: 'dxTrade', dot: 'connected', look: '', ...NOT_STALE },
  },
  {
    name: 'lost again',
    emit: ['link-health', lost({ attempt: 1, last_data: T0 + 50 * SECOND })],
    expect: { text: 'Feed lost \u00b7 reconnecting, attempt 1 \u00b7 last data 16s ago', dot: 'lost', stale: 3 },
  },
  {
    name: 'a connection that ends during the outage takes the outage with it',
    emit: ['connection-status', DISCONNECTED],
    expect: { text: 'Disconnected', dot: 'disconnected', look: '', tip: null, ...NOT_STALE },
  },
  {
    name: 'and the clock no longer writes over the status',
    run: 3 * SECOND,
    expect: { text: 'Disconnected' },
  },
];

test('the toolbar shows the link state, and quotes and metrics are marked stale while the feed is lost', async () => {
  const { page, context, errors } = await openLinked();
  assert.equal((await shown(page)).text, 'dxTrade');
  for (const step of STEPS) {
    if (step.emit) await h.emit(page, ...step.emit);
    if (step.run) {
      await page.clock.runFor(step.run);
      await h.settle(page);
    }
    const seen = await shown(page);
    const expected = Object.fromEntries(Object.keys(step.expect).map((key) => [key, seen[key]]));
    assert.deepEqual(expected, step.expect, step.name);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

const MARKUP = '<img src=x onerror="window.__owned=1"><b>down</b>';

const HOSTILE = [
  { name: 'no payload', payload: null },
  { name: 'a bare word', payload: 'lost' },
  { name: 'a number', payload: 7 },
  { name: 'a list', payload: ['lost'] },
  { name: 'no state', payload: { attempt: 2 } },
  { name: 'a state of the wrong kind', payload: { state: ['lost'] } },
  { name: 'an unknown state', payload: { state: 'LOST' } },
  {
    name: 'fields of the wrong kinds',
    payload: { state: 'lost', attempt: '3', last_data: 'yesterday', reason: { html: '<b>x</b>' } },
    text: 'Feed lost \u00b7 reconnecting \u00b7 no data yet',
    tip: `Feed lost. ${NOTHING_WHILE_LOST}`,
  },
  {
    name: 'huge numbers',
    payload: { state: 'lost', attempt: 1e300, last_data: 1e300, reason: '' },
    text: 'Feed lost \u00b7 reconnecting \u00b7 no data yet',
  },
  {
    name: 'negative and fractional numbers',
    payload: { state: 'lost', attempt: -2.5, last_data: -5, reason: '' },
    text: 'Feed lost \u00b7 reconnecting \u00b7 no data yet',
  },
  {
    name: 'last data from the future',
    payload: lost({ attempt: 2, last_data: T0 + 3600 * SECOND }),
    text: 'Feed lost \u00b7 reconnecting, attempt 2 \u00b7 last data 0s ago',
  },
  {
    name: 'markup in the reason, and far too much of it',
    payload: lost({ reason: MARKUP + 'x'.repeat(5000) }),
    text: 'Feed lost \u00b7 reconnecting \u00b7 no data yet',
    tip: `Feed lost: ${(MARKUP + 'x'.repeat(5000)).slice(0, 300)}. ${NOTHING_WHILE_LOST}`,
  },
];

test('a malformed report changes nothing or falls back to plain values, and markup stays text', async () => {
  const { page, context, errors } = await openLinked();
  for (const c of HOSTILE) {
    await h.emit(page, 'link-health', { state: 'connected' });
    await h.emit(page, 'link-health', c.payload);
    const seen = await shown(page);
    if (!c.text) {
      assert.deepEqual([seen.text, seen.dot, seen.stale], ['dxTrade', 'connected', 0], c.name);
      continue;
    }
    assert.equal(seen.text, c.text, c.name);
    assert.equal(seen.dot, 'lost', c.name);
    if (c.tip) assert.equal(seen.tip, c.tip, c.name);
  }
  assert.equal(await page.evaluate(() => document.querySelectorAll('#toolbar img, #toolbar b').length), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  assert.deepEqual(errors, []);
  await context.close();
});

const HOTKEYS = [
  { key: 'Shift+B', action: 'limit_buy', quantity: 1, price_offset: null },
  { key: 'Shift+M', action: 'market_sell', quantity: 2, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Shift+F', action: 'fill_full_bp', quantity: null, price_offset: null },
];
const TRADES = ['place_order', 'close_symbol_position', 'accept_short_locate'];

async function tradesSent(page) {
  const sent = [];
  for (const name of TRADES) for (const args of await h.callsOf(page, name)) sent.push([name, args]);
  return sent;
}

async function setField(page, selector, value) {
  await page.fill(selector, value);
  await page.evaluate(() => document.activeElement.blur());
}

// Each attempt, with where its refusal shows.
const REFUSED = [
  { name: 'a limit hotkey', act: (page) => page.keyboard.press('Shift+B'), status: '#ob-status' },
  { name: 'a market hotkey', act: (page) => page.keyboard.press('Shift+M'), status: '#ob-status' },
  { name: 'a close hotkey', act: (page) => page.keyboard.press('Shift+X'), status: '#ob-status' },
  { name: 'a close-half hotkey', act: (page) => page.keyboard.press('Shift+C'), status: '#ob-status' },
  { name: 'SEND', act: (page) => page.click('#ob-send'), status: '#ob-status' },
  { name: "a position's Close", act: (page) => page.click('#positions-body .btn-close'), status: '#ob-status' },
  { name: 'a locate Accept', act: (page) => page.click('#lq-accept'), status: '#loc-status' },
];

test('while the feed is lost nothing trades, then or later; other keys keep working', async () => {
  const { page, context, errors } = await openLinked({
    state: {
      prices: { AAPL: { symbol: 'AAPL', bid: 10, ask: 10.1, last: null, timestamp: null, volume: null } },
      positions: [{ symbol: 'AAPL', quantity: 100, cost: 1000, costBasis: 10 }],
      metrics: { stockBuyingPower: 1000 },
    },
    answers: { get_hotkeys: { value: HOTKEYS }, place_order: { value: 'ok' }, close_symbol_position: { value: 'ok' } },
  });
  await setField(page, '#ob-symbol', 'aapl');
  await setField(page, '#ob-price', '10.05');
  const expiresAt = new Date(T0 + 600 * SECOND).toISOString();
  await h.emit(page, 'short-locate-update', {
    id: 'L1', symbol: 'XYZ', requestedQuantity: 100, status: 'QUOTED',
    quote: { availableQuantity: 100, ratePerShare: 0.01, totalCost: 1, expiresAt },
  });
  await page.keyboard.press('l');
  await page.evaluate(() => document.activeElement.blur());

  await h.emit(page, 'link-health', lost({ attempt: 1, last_data: T0 - SECOND }));

  // Keys that send nothing still work.
  await page.keyboard.press('Shift+F');
  await h.settle(page);
  assert.equal(await h.text(page, '#ob-status'), '100% BP = 99 shares @ $10.10');
  await page.keyboard.press('t');
  await h.settle(page);
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'terminal');

  for (const c of REFUSED) {
    await page.evaluate((s) => { document.querySelector(s).textContent = ''; }, c.status);
    await c.act(page);
    await h.settle(page);
    assert.equal(await h.text(page, c.status), REFUSAL, c.name);
  }
  // The order bar's refusal is read whole, never cut short.
  assert.equal(await page.evaluate(() => {
    const status = document.getElementById('ob-status');
    return status.scrollWidth <= status.clientWidth;
  }), true);

  // Nothing pressed during the outage goes out once the feed is back.
  await page.clock.runFor(30 * SECOND);
  await h.emit(page, 'link-health', { state: 'reconnected', attempt: 1, last_data: T0 + 31 * SECOND, reason: '' });
  await page.clock.runFor(30 * SECOND);
  await h.settle(page);
  assert.deepEqual(await tradesSent(page), []);
  assert.deepEqual([await h.text(page, '#ob-status'), await h.text(page, '#loc-status')], ['', ''],
    'the refusals go with the outage');

  // Trading works again: one press, one order.
  await setField(page, '#ob-qty', '1');
  await page.keyboard.press('Shift+B');
  await h.settle(page);
  assert.deepEqual(await tradesSent(page), [
    ['place_order', { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' }],
  ]);
  assert.equal(await h.text(page, '#ob-status'), 'ok');
  assert.deepEqual(errors, []);
  await context.close();
});

test('"d" and the Disconnect button stop a reconnect', async () => {
  for (const how of ['key', 'button']) {
    const { page, context } = await openLinked();
    await h.emit(page, 'link-health', lost({ attempt: 4 }));
    assert.equal(await h.text(page, '#connect-btn'), 'Disconnect', how);
    if (how === 'key') await page.keyboard.press('d'); else await page.click('#connect-btn');
    await h.settle(page);
    assert.equal((await h.callsOf(page, 'disconnect')).length, 1, how);
    assert.deepEqual(await h.callsOf(page, 'connect'), [], how);
    await context.close();
  }
});

test('at the smallest window the longest link text fits the toolbar, and the "?" overlay still fits', async () => {
  const account = { id: 1234567890, accountCode: 'PAPER-ACCOUNT-0001', paperMoney: true, tradeAssetTypes: ['STOCK', 'OPTION'], currency: 'USD' };
  const { page, context, errors } = await openLinked({
    viewport: { width: 900, height: 500 },
    state: { accounts: [account], current_account: account },
  });
  await h.emit(page, 'link-health', lost({ attempt: 123456, last_data: T0 - 100 * 3600 * SECOND, reason: 'x'.repeat(300) }));
  await page.keyboard.press('?');
  await h.settle(page);
  const seen = await page.evaluate(() => {
    const inside = (id) => {
      const box = document.getElementById(id).getBoundingClientRect();
      return box.left >= 0 && box.right <= window.innerWidth && box.top >= 0 && box.bottom <= window.innerHeight;
    };
    const text = document.getElementById('status-text');
    return {
      text: text.textContent,
      fits: ['connect-btn', 'status-dot', 'status-text', 'account-select', 'account-desc'].filter((id) => !inside(id)),
      cut: getComputedStyle(text).textOverflow,
      page: document.documentElement.scrollWidth <= window.innerWidth,
      splash: [...document.querySelectorAll('#hotkey-splash .splash')].every((card) => {
        const box = card.getBoundingClientRect();
        return box.left >= 0 && box.right <= window.innerWidth && box.top >= 0 && box.bottom <= window.innerHeight;
      }),
    };
  });
  assert.deepEqual(seen, {
    text: 'Feed lost \u00b7 reconnecting, attempt 123456 \u00b7 last data 100h 00m ago',
    fits: [], cut: 'ellipsis', page: true, splash: true,
  });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a reconnect on another account than the trader\'s says so and refuses orders until it is back', async () => {
  const held = 'Reconnected, but account 27072 could not be selected: HTTP 500; orders are refused';
  const { page, context } = await openLinked({ answers: { place_order: { value: 'ok' } } });
  await setField(page, '#ob-symbol', 'aapl');
  await setField(page, '#ob-qty', '5');
  await setField(page, '#ob-price', '10.05');
  await h.emit(page, 'link-health', { state: 'account_held', attempt: 1, last_data: T0 - SECOND, reason: held });
  assert.deepEqual(await shown(page), {
    text: held, dot: 'lost', look: 'link-lost',
    tip: 'Hotkeys, SEND, Close and locate Accept send nothing until the account is selected again or you switch.',
    ...NOT_STALE, sendMarked: true,
  });
  await page.click('#ob-send');
  await h.settle(page);
  assert.equal(await h.text(page, '#ob-status'), held);
  assert.deepEqual(await h.callsOf(page, 'place_order'), []);

  await h.emit(page, 'link-health', { state: 'reconnected', attempt: 2, last_data: T0, reason: 'Account 27072 selected again' });
  assert.equal(await h.text(page, '#ob-status'), '', 'the refusal is withdrawn');
  await page.click('#ob-send');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'place_order')).length, 1);
  await context.close();
});
