'use strict';
// Connection controls, the configuration dialog, window keys and the table split.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

async function toolbar(page) {
  return page.evaluate(() => {
    const btn = document.getElementById('connect-btn');
    return {
      button: [btn.textContent, btn.className, btn.disabled],
      dot: document.getElementById('status-dot').className,
      status: document.getElementById('status-text').textContent,
      orderBar: !document.getElementById('order-bar').classList.contains('hidden'),
      select: document.getElementById('account-select').style.display !== 'none',
    };
  });
}

test('connecting, the connected screen and disconnecting', async () => {
  const { page, context } = await h.openPage(browser, {
    answers: {
      get_config: { value: { ...h.DEFAULT_CONFIG, broker_type: 'ibkr' } },
      get_short_locate_destinations: { value: ['ABC_SHORT_LOCATE'] },
    },
  });
  await page.keyboard.press('c');
  await h.settle(page);
  await page.keyboard.press('c');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'connect')).length, 1, 'a second c while connecting opens no second session');
  assert.deepEqual(await toolbar(page), {
    button: ['Connect', '', true], dot: 'disconnected', status: 'Connecting to IBKR\u2026', orderBar: false, select: false,
  });
  assert.equal(await page.isVisible('#locate-toggle'), true);

  await h.emit(page, 'connection-status', { connected: true, account: 'A1', status: 'Connected' });
  assert.deepEqual(await toolbar(page), {
    button: ['Disconnect', 'connected', false], dot: 'connected', status: 'IBKR', orderBar: true, select: true,
  });

  await page.keyboard.press('d');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'disconnect')).length, 1);
  await h.emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
  assert.deepEqual(await toolbar(page), {
    button: ['Connect', '', false], dot: 'disconnected', status: 'Disconnected', orderBar: false, select: false,
  });
  await context.close();
});

test('"d" while a connect logs in stops it, and its refusal then says nothing new', async () => {
  const { page, context } = await h.openPage(browser, { answers: { connect: { held: true } } });
  await page.keyboard.press('c');
  await h.settle(page);
  await page.keyboard.press('d');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'disconnect')).length, 1);
  await h.emit(page, 'connection-status', { connected: false, account: null, status: 'Disconnected' });
  await h.release(page, 'connect', { error: 'Connect stopped: the trader disconnected' });
  assert.deepEqual(await toolbar(page), {
    button: ['Connect', '', false], dot: 'disconnected', status: 'Disconnected', orderBar: false, select: false,
  });
  assert.deepEqual(await h.callsOf(page, 'get_short_locate_destinations'), []);
  await context.close();
});

test('failures of connect and refresh show in the toolbar', async () => {
  const cases = [
    { key: 'c', connected: false, command: 'connect', answer: { error: 'No config loaded. Press Escape to configure.' }, status: 'Error: No config loaded. Press Escape to configure.', enabled: true },
    { key: 'r', connected: true, command: 'refresh', answer: { value: null }, status: 'Refreshed', enabled: true },
    { key: 'r', connected: true, command: 'refresh', answer: { error: 'boom' }, status: 'Refresh error: boom', enabled: true },
  ];
  for (const c of cases) {
    const answers = { [c.command]: c.answer };
    const { page, context } = c.connected ? await h.openConnected(browser, {}, answers) : await h.openPage(browser, { answers });
    await page.keyboard.press(c.key);
    await h.settle(page);
    assert.equal(await h.text(page, '#status-text'), c.status);
    assert.equal(await page.isEnabled('#connect-btn'), c.enabled);
    await context.close();
  }
});

test('the configuration dialog loads, switches broker fields and saves', async () => {
  const config = { broker_type: 'dxtrade', base_url: 'https://dx.test', username: 'trader', password_stored: true, gateway_address: '', client_id: null, account_id: 'A1', allow_live: true, theme: 'metal' };
  const { page, context } = await h.openPage(browser, { answers: { get_config: { value: config }, save_config: { error: 'config error: disk full' } } });
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.deepEqual(await page.evaluate(() => ['cfg-broker', 'cfg-url', 'cfg-user', 'cfg-pass', 'cfg-account', 'cfg-client-id']
    .map((id) => document.getElementById(id).value).concat(document.getElementById('cfg-allow-live').checked)),
  ['dxtrade', 'https://dx.test', 'trader', '', 'A1', '', true]);
  assert.match(await page.getAttribute('#cfg-pass', 'placeholder'), /stored \(leave empty to keep\)/);
  await page.fill('#cfg-pass', ' secret ');

  await page.selectOption('#cfg-broker', 'ibkr');
  assert.deepEqual([await page.isVisible('#cfg-dxtrade-fields'), await page.isVisible('#cfg-ibkr-fields')], [false, true]);
  await page.fill('#cfg-gateway', ' 127.0.0.1:4002 ');

  const noLimits = {
    max_order_quantity: null, max_order_value: null, max_price_deviation_pct: null,
    max_position_quantity: null, max_open_orders: null, max_daily_loss: null,
  };
  const expected = { broker_type: 'ibkr', base_url: 'https://dx.test', username: 'trader', password: ' secret ', gateway_address: '127.0.0.1:4002', client_id: null, account_id: 'A1', allow_live: true, risk: noLimits };
  const saves = [
    { answer: { error: 'config error: disk full' }, status: 'Save failed: config error: disk full', open: true, clientId: '', sent: expected },
    { answer: { value: null }, status: 'Config saved', open: false, clientId: '2001', sent: { ...expected, client_id: 2001 } },
  ];
  for (const s of saves) {
    await h.setAnswer(page, 'save_config', s.answer);
    await page.fill('#cfg-client-id', s.clientId);
    await h.clearCalls(page);
    await page.press('#cfg-gateway', 'Enter');
    await h.settle(page);
    assert.deepEqual(await h.callsOf(page, 'save_config'), [{ config: s.sent }]);
    assert.equal(await h.text(page, '#status-text'), s.status);
    assert.equal(await page.isVisible('#config-modal'), s.open);
  }
  await context.close();
});

test('a settings file that failed to load is shown at start-up, and only the trader replaces it', async () => {
  const problem = {
    summary: 'config.toml line 12, column 16: expected a value; the file was not loaded, and is kept as it is',
    path: '/home/t/.config/tallyvox/config.toml',
    would_be_lost: ['[risk]: 1 setting', '<b>2 hotkeys</b>'],
  };
  const config = { ...h.DEFAULT_CONFIG, base_url: '', file_problem: problem };
  const refusal = `${problem.path} failed to load (line 12, column 16: expected a value); it is kept as it is until you fix it or choose to replace it`;
  const { page, context } = await h.openPage(browser, { answers: { get_config: { value: config }, save_config: { error: refusal } } });
  assert.equal(await h.text(page, '#status-text'), problem.summary);
  assert.equal(await page.getAttribute('#status-text', 'title'), problem.summary);

  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.equal(await page.isVisible('#cfg-file-problem'), true);
  assert.equal(await h.text(page, '#cfg-file-problem-summary'), problem.summary);
  assert.match(await h.text(page, '#cfg-file-problem-loss'), /would be lost .*config\.toml\.bak/);
  assert.deepEqual(await page.$$eval('#cfg-file-problem-settings li', (items) => items.map((i) => i.textContent)),
    ['[risk]: 1 setting', '<b>2 hotkeys</b>']);
  assert.equal(await page.isChecked('#cfg-replace-file'), false);

  const sent = async () => (await h.callsOf(page, 'save_config')).map((c) => c.config.replace_file);
  await page.click('#cfg-save');
  await h.settle(page);
  assert.equal(await h.text(page, '#status-text'), `Save failed: ${refusal}`);
  assert.equal(await page.isVisible('#config-modal'), true);

  await h.setAnswer(page, 'save_config', { value: null });
  await page.check('#cfg-replace-file');
  await page.click('#cfg-save');
  await h.settle(page);
  assert.deepEqual(await sent(), [false, true]);
  assert.equal(await h.text(page, '#status-text'), 'Config saved');

  // Once the file loads, the warning and the choice are gone, and a save sends no choice.
  await h.setAnswer(page, 'get_config', { value: { ...h.DEFAULT_CONFIG, file_problem: null } });
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.deepEqual([await page.isVisible('#cfg-file-problem'), await page.isVisible('#cfg-replace-row')], [false, false]);
  await page.click('#cfg-save');
  await h.settle(page);
  assert.deepEqual(await sent(), [false, true, undefined]);
  await context.close();
});

test('a stored password shows as set, and an empty field keeps it', async () => {
  const { page, context } = await h.openPage(browser, { answers: { save_config: { value: null } } });
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.equal(await page.inputValue('#cfg-pass'), '');
  assert.match(await page.getAttribute('#cfg-pass', 'placeholder'), /stored/);
  await page.click('#cfg-save');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'save_config'))[0].config.password, '');

  await h.setAnswer(page, 'get_config', { value: { ...h.DEFAULT_CONFIG, password_stored: false } });
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.equal(await page.getAttribute('#cfg-pass', 'placeholder'), 'password');
  await context.close();
});

test('the password eye shows and hides the password', async () => {
  const { page, context } = await h.openPage(browser);
  await page.keyboard.press('Escape');
  await h.settle(page);
  for (const type of ['text', 'password']) {
    await page.click('#cfg-pass-toggle');
    assert.equal(await page.getAttribute('#cfg-pass', 'type'), type);
  }
  await page.click('#cfg-cancel');
  assert.equal(await page.isVisible('#config-modal'), false);
  assert.deepEqual(await h.callsOf(page, 'save_config'), []);
  await context.close();
});

test('Ctrl+w closes the window, Ctrl+W does not', async () => {
  const { page, context } = await h.openPage(browser);
  await page.keyboard.press('Control+Shift+KeyW');
  await page.keyboard.press('Control+KeyW');
  await h.settle(page);
  assert.equal((await h.callsOf(page, 'close_window')).length, 1);
  await context.close();
});

test('dragging the split moves the shares and keeps each table at 15 % or more', async () => {
  const { page, context } = await h.openConnected(browser, {});
  const box = await page.locator('#resize-handle').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  const flex = () => page.evaluate(() => ['positions-section', 'orders-section'].map((id) => Number(document.getElementById(id).style.flex.split(' ')[0])));
  await page.mouse.move(x, y);
  await page.mouse.down();
  assert.equal(await page.evaluate(() => document.getElementById('resize-handle').className), 'dragging');
  await page.mouse.move(x, y - 2000);
  assert.deepEqual(await flex(page), [0.15, 0.85]);
  await page.mouse.move(x, y + 4000);
  assert.deepEqual(await flex(page), [0.85, 0.15]);
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.getElementById('resize-handle').className), '');
  await context.close();
});
