// The hotkey splash: shown at start-up and on "?", gone after a while or on any key.
import { byId, show, hide } from './dom.js';
import { isNum, textOf } from './format.js';

const SPLASH_TIMEOUT_MS = 4000;
const SPLASH_KEY_GRACE_MS = 50;
const SPLASH_FADE_MS = 300;

const HOTKEY_LABELS = new Map([
  ['limit_buy', 'Limit Buy'], ['limit_sell', 'Limit Sell'],
  ['market_buy', 'Market Buy'], ['market_sell', 'Market Sell'],
  ['close_position', 'Close Position'], ['close_half', 'Close Half'],
  ['fill_half_bp', '50% Buying Power'], ['fill_full_bp', '100% Buying Power'],
  ['cancel_symbol', 'Cancel Symbol Orders'], ['cancel_all', 'Cancel All Orders'],
  ['flatten_symbol', 'Flatten Symbol'], ['flatten_all', 'Flatten All (press twice)'],
]);

const APP_KEY_HELP = [
  ['Esc', 'Config'], ['c', 'Connect'], ['d', 'Disconnect'], ['b', 'Buy mode'], ['s', 'Sell mode'],
  ['l', 'Locate pane'], ['2', 'Level 2 pane'], ['p', 'Time & sales pane'], ['g', 'Chart pane'], ['r', 'Refresh'], ['t', 'Cycle theme'], ['?', 'This screen'],
];

const el = {
  splash: byId('hotkey-splash'),
  appKeys: byId('splash-app-keys'),
  tradeKeys: byId('splash-trade-keys'),
};

const splash = { open: false, timeout: null, grace: null, fade: null };

export function isSplashOpen() {
  return splash.open;
}

function splashRow(key, action) {
  const row = document.createElement('div');
  row.className = 'splash-row';
  const keySpan = document.createElement('span');
  keySpan.className = 'splash-key';
  keySpan.textContent = key;
  const actionSpan = document.createElement('span');
  actionSpan.className = 'splash-action';
  actionSpan.textContent = action;
  row.append(keySpan, actionSpan);
  return row;
}

function splashTitle(text) {
  const title = document.createElement('div');
  title.className = 'splash-col-title';
  title.textContent = text;
  return title;
}

function hotkeyLabel(binding) {
  const label = HOTKEY_LABELS.get(binding.action) || textOf(binding.action);
  return isNum(binding.quantity) && binding.quantity !== 0 ? `${label} (${binding.quantity})` : label;
}

function fillSplashColumns(bindings) {
  el.appKeys.replaceChildren(splashTitle('App'), ...APP_KEY_HELP.map(([k, a]) => splashRow(k, a)));
  const rows = bindings.length
    ? bindings.map((b) => splashRow(b.key, hotkeyLabel(b)))
    : [splashRow('', 'No hotkeys configured')];
  el.tradeKeys.replaceChildren(splashTitle('Trading'), ...rows);
}

function onSplashKey(event) {
  event.preventDefault();
  event.stopImmediatePropagation();
  dismissSplash();
}

// bindings: the trading hotkeys, in the order configured.
export function showSplash(bindings) {
  fillSplashColumns(bindings);
  clearTimeout(splash.fade);
  el.splash.classList.remove('fade-out');
  show(el.splash, 'flex');
  splash.open = true;
  splash.timeout = setTimeout(dismissSplash, SPLASH_TIMEOUT_MS);
  // Listening only after a moment keeps the key that opened the splash from closing it.
  splash.grace = setTimeout(() => window.addEventListener('keydown', onSplashKey, true), SPLASH_KEY_GRACE_MS);
}

function dismissSplash() {
  if (!splash.open) return;
  splash.open = false;
  clearTimeout(splash.timeout);
  clearTimeout(splash.grace);
  window.removeEventListener('keydown', onSplashKey, true);
  el.splash.classList.add('fade-out');
  splash.fade = setTimeout(() => {
    hide(el.splash);
    el.splash.classList.remove('fade-out');
  }, SPLASH_FADE_MS);
}
