'use strict';
// The document the script relies on, the themes and the version badge.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { PACKED, launchBrowser, openPage, settle } = require('./harness');

const IDS = [
  'toolbar', 'connect-btn', 'status-dot', 'status-text', 'locate-toggle', 'account-info', 'account-select',
  'account-desc', 'metrics-bar', 'm-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin', 'order-bar',
  'ob-row-symbol', 'ob-symbol-group', 'ob-symbol', 'ob-borrow', 'ob-symbol-name', 'ob-quote', 'ob-row-controls',
  'ob-side-toggle', 'ob-buy', 'ob-sell', 'ob-type', 'ob-qty', 'ob-price', 'ob-tif', 'ob-send', 'ob-status',
  'content-area', 'main-area', 'positions-section', 'pos-count', 'positions-table', 'positions-body',
  'positions-empty', 'resize-handle', 'orders-section', 'ord-count', 'orders-table', 'orders-body',
  'orders-empty', 'market-pane', 'level2-section', 'l2-symbol', 'l2-sides', 'l2-bids', 'l2-bids-body', 'l2-asks',
  'l2-asks-body', 'l2-empty', 'tape-section', 'tape-symbol', 'tape-table', 'tape-body', 'tape-empty', 'chart-section', 'chart-symbol', 'chart-box', 'chart-credit', 'locate-pane', 'locate-close', 'locate-form', 'loc-symbol', 'loc-qty', 'loc-dest',
  'loc-submit', 'loc-status', 'locate-quote', 'lq-symbol', 'lq-countdown', 'lq-avail', 'lq-rate', 'lq-total',
  'lq-accept', 'lq-decline', 'locate-history', 'locate-table', 'locate-body', 'locate-empty', 'footer',
  'last-update', 'hotkeys', 'version-badge', 'hotkey-splash', 'splash-app-keys', 'splash-trade-keys',
  'config-modal', 'config-form', 'cfg-broker', 'cfg-url', 'cfg-user', 'cfg-pass', 'cfg-pass-toggle',
  'cfg-account', 'cfg-gateway', 'cfg-client-id', 'cfg-allow-live', 'cfg-dxtrade-fields', 'cfg-ibkr-fields',
  'cfg-cancel', 'cfg-save',
];

const VARIABLES = ['--bg-primary', '--bg-secondary', '--bg-toolbar', '--text-primary', '--text-muted',
  '--border-color', '--row-even', '--positive', '--negative', '--accent'];

const THEME_COLOURS = {
  default: ['#0d0d0d', '#161616', '#1c1c1c', '#f0f0f0', '#999', '#2a2a2a', 'rgba(255,255,255,0.04)', '#33ff77', '#ff4455', '#5599ff'],
  terminal: ['#000000', '#0a0a0a', '#0d1a0d', '#00ff41', '#33aa33', '#1a3a1a', 'rgba(0,255,65,0.03)', '#00ff41', '#ff1744', '#00ff41'],
  cyberpunk: ['#0a0014', '#120020', '#1a0030', '#e0e0ff', '#8080bb', '#2a1050', 'rgba(0,229,255,0.03)', '#00e5ff', '#ff4081', '#b388ff'],
  blood: ['#0d0000', '#1a0000', '#200000', '#f0d0d0', '#994444', '#3a1010', 'rgba(255,23,68,0.03)', '#4caf50', '#ff1744', '#ff1744'],
  metal: ['#1a1a1a', '#222222', '#2a2a2a', '#d0d0d0', '#808080', '#3a3a3a', 'rgba(255,255,255,0.03)', '#66bb6a', '#ef5350', '#90a4ae'],
};

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

async function colours(page) {
  return page.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    return names.map((n) => style.getPropertyValue(n).replace(/\s+/g, '').toLowerCase());
  }, VARIABLES);
}

// Colours as the browser resolves them, to see that rules really read the variables.
async function resolvedColours(page) {
  return page.evaluate(() => {
    const of = (id, prop) => getComputedStyle(document.getElementById(id))[prop];
    return {
      body: getComputedStyle(document.body).backgroundColor,
      toolbar: of('toolbar', 'backgroundColor'),
      dot: of('status-dot', 'backgroundColor'),
      appName: getComputedStyle(document.querySelector('.app-name')).color,
    };
  });
}

test('every id the script uses exists exactly once', async () => {
  const { page, context, errors } = await openPage(browser);
  const counts = await page.evaluate((ids) => ids.map((id) => [id, document.querySelectorAll(`[id="${id}"]`).length]), IDS);
  assert.deepEqual(counts.filter(([, n]) => n !== 1), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the starting screen: hidden parts, empty tables and the version badge', async () => {
  const { page, context, console } = await openPage(browser, { keepSplash: true });
  const seen = await page.evaluate(() => {
    const display = (id) => getComputedStyle(document.getElementById(id)).display;
    return {
      splash: display('hotkey-splash'), config: display('config-modal'), orderBar: display('order-bar'),
      locate: display('locate-pane'), quote: display('locate-quote'), toggle: display('locate-toggle'),
      select: display('account-select'), ibkr: display('cfg-ibkr-fields'),
      metrics: [...document.querySelectorAll('.metric-value')].map((e) => e.textContent),
      counts: [document.getElementById('pos-count').textContent, document.getElementById('ord-count').textContent],
      badge: document.getElementById('version-badge').textContent,
      theme: document.documentElement.getAttribute('data-theme'),
    };
  });
  assert.deepEqual(seen, {
    splash: 'flex', config: 'none', orderBar: 'none', locate: 'none', quote: 'none', toggle: 'none',
    select: 'none', ibkr: 'none', metrics: ['--', '--', '--', '--', '--'], counts: ['0', '0'],
    badge: 'v0.9.309 (0636e354)', theme: null,
  });
  await settle(page);
  assert.ok(console.includes('version v0.9.309 (0636e354)'), console.join('\n'));
  await context.close();
});

test('each theme sets all ten colours; an unknown name keeps the defaults', async () => {
  const { page, context } = await openPage(browser);
  const cases = [
    ...Object.entries(THEME_COLOURS).map(([name, expected]) => ({ attr: name === 'default' ? null : name, expected })),
    { attr: 'no-such-theme', expected: THEME_COLOURS.default },
  ];
  const defaults = await resolvedColours(page);
  for (const { attr, expected } of cases) {
    await page.evaluate((a) => {
      if (a === null) document.documentElement.removeAttribute('data-theme');
      else document.documentElement.setAttribute('data-theme', a);
    }, attr);
    assert.deepEqual(await colours(page), expected, `theme ${attr}`);
    const resolved = await resolvedColours(page);
    const themed = expected !== THEME_COLOURS.default;
    assert.equal(resolved.body !== defaults.body, themed, `body background in ${attr}`);
    assert.equal(resolved.toolbar !== defaults.toolbar, themed, `toolbar background in ${attr}`);
    assert.equal(resolved.dot !== defaults.dot, themed, `status dot in ${attr}`);
    assert.equal(resolved.appName, 'rgb(240, 160, 48)', `application name in ${attr}`);
  }
  await context.close();
});

test('a configured theme that names no theme leaves the default colours', async () => {
  const { page, context } = await openPage(browser, {
    answers: { get_config: { value: { broker_type: 'dxtrade', theme: 'plaid' } } },
  });
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'plaid');
  assert.deepEqual(await colours(page), THEME_COLOURS.default);
  await context.close();
});

test('long texts are cut with an ellipsis and table headers stay put while rows scroll', async () => {
  const rows = Array.from({ length: 60 }, (_, i) => ({ orderChainId: `c${i}`, instrument: 'ABC', side: 'BUY', type: 'LIMIT', status: 'WORKING', quantity: 1 }));
  const { page, context } = await openPage(browser, {
    answers: { get_state: { value: { connected: true, account: null, state: { orders: rows, accounts: [] } } } },
  });
  const before = await page.evaluate(() => document.getElementById('order-bar').getBoundingClientRect().width);
  const long = 'A very long text that goes on and on '.repeat(20);
  const seen = await page.evaluate((text) => {
    const status = document.getElementById('ob-status');
    const name = document.getElementById('ob-symbol-name');
    status.textContent = text;
    name.textContent = text;
    const section = document.getElementById('orders-section');
    const header = section.querySelector('th');
    const headerTop = () => header.getBoundingClientRect().top - section.getBoundingClientRect().top;
    section.scrollTop = 400;
    return {
      bar: document.getElementById('order-bar').getBoundingClientRect().width,
      status: [status.getBoundingClientRect().width <= 200, getComputedStyle(status).textOverflow],
      name: [name.getBoundingClientRect().width <= 400, getComputedStyle(name).textOverflow],
      scrolled: section.scrollTop > 0,
      headerTop: headerTop(),
      bodyScrolled: document.documentElement.scrollWidth <= window.innerWidth,
    };
  }, long);
  assert.deepEqual(seen, {
    bar: before, status: [true, 'ellipsis'], name: [true, 'ellipsis'], scrolled: true, headerTop: 0, bodyScrolled: true,
  });
  await context.close();
});

// The program serves the page under this policy, admitting inline scripts by their hashes.
function policyFor(html) {
  const hashes = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)]
    .map(([, body]) => `'sha256-${crypto.createHash('sha256').update(body, 'utf8').digest('base64')}'`);
  return `default-src 'self' ${hashes.join(' ')}; style-src 'self' 'unsafe-inline';`;
}

function serveAssets() {
  const dir = path.resolve(__dirname, '../../gui/ui');
  const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript' };
  const server = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, 'http://x').pathname) || 'index.html';
    const file = PACKED.get(name) || path.join(dir, name);
    if (!Object.hasOwn(types, path.extname(name)) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const body = fs.readFileSync(file, 'utf8');
    const headers = { 'Content-Type': types[path.extname(name)] };
    if (name === 'index.html') headers['Content-Security-Policy'] = policyFor(body);
    res.writeHead(200, headers).end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

test('the page runs under the content-security policy it is served with', async () => {
  const server = await serveAssets();
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const messages = [];
    page.on('console', (msg) => messages.push(msg.text()));
    await page.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
      const answers = { get_version: '0.9.309 (0636e354)', get_hotkeys: [], get_config: {}, get_state: { connected: false } };
      window.tallyvox = {
        invoke: (name) => Promise.resolve(answers[name] === undefined ? null : answers[name]),
        listen: () => Promise.resolve(() => {}),
      };
    });
    await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
    await page.waitForFunction(() => document.getElementById('version-badge').textContent !== '', null, { timeout: 10000 });
    await page.waitForFunction(() => document.querySelectorAll('#splash-app-keys .splash-row').length > 0, null, { timeout: 10000 });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(messages.filter((m) => /Content Security Policy|Refused/.test(m)), []);
  } finally {
    await context.close();
    server.closeAllConnections();
    server.close();
  }
});
