'use strict';
// Keyboard: key text, the order of the rules, the hotkey splash and theme cycling.

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
test.before(async () => { browser = await h.launchBrowser(); });
test.after(async () => { await browser.close(); });

const QUOTE = { symbol: 'AAPL', bid: 10, ask: 10.1, last: 10.05, timestamp: null, volume: null };

function market(key, quantity) {
  return { key, action: 'market_buy', quantity, price_offset: null };
}

async function setSymbol(page, symbol) {
  await page.fill('#ob-symbol', symbol);
  await page.evaluate(() => document.activeElement.blur());
}

async function theme(page) {
  return page.evaluate(() => document.documentElement.getAttribute('data-theme'));
}

async function splashState(page) {
  return page.evaluate(() => {
    const splash = document.getElementById('hotkey-splash');
    return { display: getComputedStyle(splash).display, fading: splash.classList.contains('fade-out') };
  });
}

test('key text: modifiers in order, letters upper-cased, a bound letter wins over its application key', async () => {
  const hotkeys = [market('Shift+!', 1), market('Alt+1', 2), market('Ctrl+Shift+B', 3), market('T', 4), market('F7', 5)];
  const { page, context, errors } = await h.openConnected(browser, { prices: { AAPL: QUOTE } },
    { get_hotkeys: { value: hotkeys } });
  await setSymbol(page, 'aapl');
  const cases = [
    { press: 'Shift+Digit1', quantity: 1 },
    { press: 'Alt+Digit1', quantity: 2 },
    { press: 'Control+Shift+KeyB', quantity: 3 },
    { press: 't', quantity: 4 },
    { press: 'F7', quantity: 5 },
  ];
  for (const { press, quantity } of cases) {
    await page.keyboard.press(press);
    await h.settle(page);
    const orders = await h.callsOf(page, 'place_order');
    assert.deepEqual(orders.at(-1), { symbol: 'AAPL', side: 'BUY', orderType: 'MARKET', quantity, price: null, tif: 'DAY' }, press);
  }
  assert.equal((await h.callsOf(page, 'place_order')).length, cases.length);
  assert.equal(await theme(page), null, 'the bound T replaced the theme key');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a binding on Shift+T leaves the theme key alone', async () => {
  const { page, context } = await h.openConnected(browser, {}, { get_hotkeys: { value: [market('Shift+T', 1)] } });
  await page.keyboard.press('t');
  assert.equal(await theme(page), 'terminal');
  await context.close();
});

test('a held trading key sends one order; application keys may repeat', async () => {
  const { page, context } = await h.openConnected(browser, { prices: { AAPL: QUOTE } });
  await setSymbol(page, 'AAPL');
  await page.keyboard.down('Shift');
  for (let i = 0; i < 4; i += 1) await page.keyboard.down('Digit1');
  await page.keyboard.up('Digit1');
  await page.keyboard.up('Shift');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'place_order'),
    [{ symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: 10, tif: 'DAY' }]);

  for (let i = 0; i < 2; i += 1) await page.keyboard.down('t');
  await page.keyboard.up('t');
  assert.equal(await theme(page), 'cyberpunk');
  await context.close();
});

test('with the focus in a field letters type and no hotkey fires; Escape still opens the dialog', async () => {
  const { page, context } = await h.openConnected(browser, { prices: { AAPL: QUOTE } },
    { get_hotkeys: { value: [market('T', 1), market('Shift+!', 2)] } });
  await page.focus('#ob-symbol');
  await page.keyboard.type('t!');
  assert.equal(await page.inputValue('#ob-symbol'), 't!');
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.deepEqual(await h.callsOf(page, 'place_order'), []);
  assert.equal(await theme(page), null);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('config-modal')).display), 'flex');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-url');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('config-modal')).display), 'none');
  await context.close();
});

test('after a choice in a select the keys are the page\'s again, and no letter reaches a closed select', async () => {
  const accounts = [{ id: 'A1', paperMoney: true }, { id: 'B2', paperMoney: true }];
  const { page, context } = await h.openConnected(browser, { accounts, current_account: accounts[1] });
  const side = () => page.evaluate(() => document.querySelector('.side-btn.active').textContent);
  const locateOpen = () => page.isVisible('#locate-pane');
  // Each letter would choose an option by type-ahead; it is the page's key instead.
  const cases = [
    { select: '#account-select', choose: 'A1', key: 'b', seen: side, expected: 'BUY' },
    { select: '#ob-type', choose: 'MARKET', key: 'l', seen: locateOpen, expected: true },
    { select: '#ob-tif', choose: 'DAY', key: 's', seen: side, expected: 'SELL' },
    { select: '#ob-tif', choose: 'DAY', key: 'g', seen: side, expected: 'SELL' },
  ];
  for (const c of cases) {
    await page.focus(c.select);
    await page.selectOption(c.select, c.choose);
    await h.settle(page);
    assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'SELECT', `${c.select} gives the focus back`);
    await page.focus(c.select);
    await page.keyboard.press(c.key);
    await h.settle(page);
    assert.equal(await page.inputValue(c.select), c.choose, `${c.select} after ${c.key}`);
    assert.equal(await c.seen(), c.expected, `${c.select} after ${c.key}`);
    await page.evaluate(() => document.activeElement.blur());
  }
  assert.deepEqual((await h.callsOf(page, 'switch_account')).map((a) => a.accountId), ['A1']);
  await context.close();
});

test('the configuration dialog is open from the Escape press while the configuration loads', async () => {
  const { page, context } = await h.openConnected(browser, {});
  await h.setAnswer(page, 'get_config', { held: true });
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.equal(await page.isVisible('#config-modal'), true);
  await page.keyboard.press('l');
  assert.equal(await page.isVisible('#locate-pane'), false, 'hotkeys are off');
  await h.release(page, 'get_config', { value: { ...h.DEFAULT_CONFIG, base_url: 'https://late.test' } });
  assert.equal(await page.inputValue('#cfg-url'), 'https://late.test');
  // A second Escape closes it, whether or not the answer has come.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await h.settle(page);
  assert.equal(await page.isVisible('#config-modal'), false);
  assert.equal((await h.callsOf(page, 'get_config')).length, 3);
  await context.close();
});

test('the hotkey splash: 4 s time-out, keys from 50 ms, the dismissing key does nothing else', async () => {
  const scenarios = [
    {
      name: 'times out',
      steps: [
        { run: 3999, expect: { display: 'flex', fading: false } },
        { run: 1, expect: { display: 'flex', fading: true } },
        { run: 299, expect: { display: 'flex', fading: true } },
        { run: 1, expect: { display: 'none', fading: false } },
        { key: 't', theme: 'terminal' },
      ],
    },
    {
      name: 'a key inside the first 50 ms is ignored, a later one dismisses',
      steps: [
        { run: 10, key: 't', theme: null, expect: { display: 'flex', fading: false } },
        { run: 90, key: 't', theme: null, expect: { display: 'flex', fading: true } },
        { key: 't', theme: 'terminal' },
        { run: 300, expect: { display: 'none', fading: false } },
        { run: 4000, key: 't', theme: 'cyberpunk' },
      ],
    },
  ];
  for (const { name, steps } of scenarios) {
    const { page, context } = await h.openPage(browser, { keepSplash: true });
    for (const step of steps) {
      if (step.run) await page.clock.runFor(step.run);
      if (step.key) await page.keyboard.press(step.key);
      if ('theme' in step) assert.equal(await theme(page), step.theme, `${name}: theme`);
      if (step.expect) assert.deepEqual(await splashState(page), step.expect, `${name}: splash`);
    }
    await context.close();
  }
});

test('the splash lists the application keys and the trading bindings', async () => {
  const hotkeys = [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: null },
    { key: 'F9', action: 'fill_half_bp', quantity: 0, price_offset: null },
    { key: 'F10', action: 'juggle', quantity: null, price_offset: null }];
  const { page, context } = await h.openPage(browser, { keepSplash: true, answers: { get_hotkeys: { value: hotkeys } } });
  const rows = await page.evaluate(() => [...document.querySelectorAll('#splash-trade-keys .splash-row')]
    .map((r) => [r.querySelector('.splash-key').textContent, r.querySelector('.splash-action').textContent]));
  assert.deepEqual(rows, [['Shift+!', 'Limit Buy (100)'], ['F9', '50% Buying Power'], ['F10', 'juggle']]);
  assert.equal(await page.locator('#splash-app-keys .splash-row').count(), 12);
  await context.close();
});

test('theme cycling goes through all five, saves each and returns to the default', async () => {
  const { page, context } = await h.openPage(browser);
  const expected = [['terminal', 'Terminal Green'], ['cyberpunk', 'Neon Cyberpunk'], ['blood', 'Blood Red'],
    ['metal', 'Metal'], ['default', 'Default']];
  for (const [name, label] of expected) {
    await page.keyboard.press('t');
    await h.settle(page);
    assert.equal(await theme(page), name === 'default' ? null : name);
    assert.deepEqual((await h.callsOf(page, 'save_theme')).at(-1), { theme: name });
    assert.equal(await h.text(page, '#ob-status'), `Theme: ${label}`);
  }
  await context.close();
});
