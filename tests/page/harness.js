'use strict';
// Opens the page in headless Chromium behind a scripted stand-in for the program's bridge.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

// The page is served the way the program serves it: its files from one origin of their own,
// each with its content type, under the program's content-security policy. Module scripts
// load only so (Chromium refuses them from file://).
const UI_DIR = path.resolve(__dirname, '../../gui/ui');
const PAGE_ORIGIN = 'https://app.tallyvox.test';
const PAGE_URL = `${PAGE_ORIGIN}/index.html`;
const CONTENT_TYPES = new Map([
  ['.html', 'text/html; charset=utf-8'], ['.css', 'text/css; charset=utf-8'], ['.js', 'text/javascript; charset=utf-8'],
  ['.txt', 'text/plain; charset=utf-8'],
]);
// The chart library and its licence, served beside the page's scripts as the build packs them.
const CHART_PACKAGE = path.resolve(__dirname, '../../node_modules/lightweight-charts');
const PACKED = new Map([
  ['lightweight-charts.js', path.join(CHART_PACKAGE, 'dist/lightweight-charts.standalone.production.mjs')],
  ['lightweight-charts-LICENSE.txt', path.join(CHART_PACKAGE, 'LICENSE')],
]);

// As the build packs it: default-src 'self', inline styles, and the inline scripts of index.html by their hash.
function pagePolicy() {
  const html = fs.readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
  const hashes = [...html.matchAll(/<script>([\s\S]*?)<\/script>/gi)]
    .map(([, script]) => `'sha256-${crypto.createHash('sha256').update(script).digest('base64')}'`);
  return `default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' ${hashes.join(' ')};`;
}

// The page's files, read once per test run.
const pageFiles = new Map();

function pageFile(name) {
  const packed = PACKED.get(name);
  const file = packed || path.join(UI_DIR, name);
  const type = CONTENT_TYPES.get(path.extname(packed ? name : file));
  if ((!packed && !file.startsWith(UI_DIR + path.sep)) || !type || !fs.existsSync(file)) return null;
  if (!pageFiles.has(file)) pageFiles.set(file, { body: fs.readFileSync(file), type });
  return pageFiles.get(file);
}

async function servePage(context) {
  const policy = pagePolicy();
  await context.route(`${PAGE_ORIGIN}/**`, (route) => {
    const found = pageFile(path.normalize(new URL(route.request().url()).pathname).replace(/^\/+/, ''));
    if (!found) return route.fulfill({ status: 404 });
    return route.fulfill({
      status: 200, body: found.body, headers: { 'Content-Type': found.type, 'Content-Security-Policy': policy },
    });
  });
}

// Frozen page time; the clock only moves when a test runs it forward.
const START_TIME = new Date('2026-03-02T15:00:00Z').getTime();

const SPLASH_GONE_MS = 4000 + 300;

const DEFAULT_HOTKEYS = [
  { key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: null },
  { key: 'Shift+@', action: 'limit_buy', quantity: 2, price_offset: null },
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
  { key: 'Alt+2', action: 'limit_sell', quantity: 2, price_offset: 0.05 },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null },
];

const DEFAULT_CONFIG = {
  broker_type: 'dxtrade', base_url: 'https://dx.test', username: 'u', password_stored: true,
  gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null,
};

function emptyState(overrides) {
  return {
    current_account: null, accounts: [], metrics: null, positions: [], orders: [], instruments: [],
    prices: {}, connected: true, status: 'Connected', short_locate_requests: [], ...overrides,
  };
}

// Runs inside the page before its own scripts. Answers are { value }, { error } or { held: true }
// (the call waits until the test releases it); a test may change them later through
// window.__bridge.answers.
function installFakeBridge(answers) {
  const bridge = { calls: [], answers, listeners: {}, held: [] };
  window.__bridge = bridge;
  window.tallyvox = {
    invoke(name, args) {
      bridge.calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      const answer = bridge.answers[name];
      if (answer && answer.held) return new Promise((resolve, reject) => bridge.held.push({ name, resolve, reject }));
      if (answer && 'error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(answer ? answer.value : null);
    },
    listen(event, handler) {
      (bridge.listeners[event] = bridge.listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        bridge.listeners[event] = bridge.listeners[event].filter((h) => h !== handler);
      });
    },
  };
  window.__emit = (event, payload) => (bridge.listeners[event] || []).forEach((h) => h(payload));
}

function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Opens a fresh page. options.answers overrides the default command answers;
// options.keepSplash leaves the start-up splash up; options.viewport and options.timezoneId
// replace the default window size and the machine's time zone.
async function openPage(browser, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1400, height: 900 },
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  await servePage(context);
  const page = await context.newPage();
  const errors = [];
  const console = [];
  page.on('pageerror', (err) => errors.push(err));
  page.on('console', (msg) => console.push(msg.text()));
  const answers = {
    get_hotkeys: { value: DEFAULT_HOTKEYS },
    get_config: { value: DEFAULT_CONFIG },
    get_state: { value: { connected: false, account: null, state: null } },
    get_version: { value: '0.9.309 (0636e354)' },
    ...options.answers,
  };
  await page.clock.install({ time: START_TIME - 60000 });
  await page.clock.pauseAt(START_TIME);
  await page.addInitScript(installFakeBridge, answers);
  await page.goto(PAGE_URL);
  await waitForCall(page, 'get_state');
  await settle(page);
  if (!options.keepSplash) await page.clock.runFor(SPLASH_GONE_MS);
  return { page, context, errors, console };
}

// Lets pending promise callbacks of the page run.
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.evaluate(() => Promise.resolve());
}

async function waitForCall(page, name) {
  await page.waitForFunction((n) => window.__bridge.calls.some((c) => c.name === n), name);
}

async function callsOf(page, name) {
  return page.evaluate((n) => window.__bridge.calls.filter((c) => c.name === n).map((c) => c.args), name);
}

async function clearCalls(page) {
  await page.evaluate(() => { window.__bridge.calls = []; });
}

async function setAnswer(page, name, answer) {
  await page.evaluate(([n, a]) => { window.__bridge.answers[n] = a; }, [name, answer]);
}

// Answers the oldest held call of `name` with { value } or { error }.
async function release(page, name, answer) {
  await page.evaluate(([n, a]) => {
    const index = window.__bridge.held.findIndex((call) => call.name === n);
    if (index < 0) throw new Error(`no held call of ${n}`);
    const [call] = window.__bridge.held.splice(index, 1);
    if ('error' in a) call.reject(a.error); else call.resolve(a.value);
  }, [name, answer]);
  await settle(page);
}

// The page draws states once per animation frame: a state-update is followed by one frame.
const FRAME_MS = 16;

async function emit(page, event, payload) {
  await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
  await settle(page);
  if (event === 'state-update') await nextFrame(page);
}

async function nextFrame(page) {
  await page.clock.runFor(FRAME_MS);
  await settle(page);
}

async function text(page, selector) {
  return page.locator(selector).textContent();
}

// A page that believes it is connected, drawn from the given state.
async function openConnected(browser, state, answers = {}) {
  return openPage(browser, {
    answers: {
      get_state: { value: { connected: true, account: null, state: emptyState(state) } },
      ...answers,
    },
  });
}

module.exports = {
  START_TIME, SPLASH_GONE_MS, FRAME_MS, DEFAULT_HOTKEYS, DEFAULT_CONFIG,
  PACKED, emptyState, launchBrowser, openPage, openConnected, settle, waitForCall, callsOf, clearCalls, setAnswer, release, emit, nextFrame, text,
};
