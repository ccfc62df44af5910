// What each key press does: Escape and Ctrl+W always, then the trading hotkeys, then the
// application keys, unless the trader is typing in a field or a dialog is up.
import { invoke } from './bridge.js';
import { keyText } from './key_text.js';
import { isSplashOpen, showSplash } from './splash.js';
import { isConfigOpen, openConfig, closeConfig } from './config_dialog.js';
import { hotkeyBinding, hotkeyBindings, dispatchHotkey } from './hotkeys.js';
import { cycleTheme } from './theme.js';
import { isConnected, isConnecting, connect, disconnect, refresh } from './connection.js';
import { enterSide } from './order_bar.js';
import { toggleLocatePane } from './locate.js';
import { toggleLevel2 } from './level2.js';
import { toggleTape } from './tape.js';
import { toggleChart } from './price_chart.js';

const always = () => true;
const whenConnected = () => isConnected();
const whenDisconnected = () => !isConnected();
// A connect still logging in is stopped by "d" as a session is.
const whenConnectedOrConnecting = () => isConnected() || isConnecting();

const APPLICATION_KEYS = new Map([
  ['?', { allowed: always, run: () => showSplash(hotkeyBindings()), prevent: true }],
  ['t', { allowed: always, run: cycleTheme, prevent: true }],
  ['c', { allowed: whenDisconnected, run: connect, prevent: false }],
  ['d', { allowed: whenConnectedOrConnecting, run: disconnect, prevent: false }],
  ['b', { allowed: whenConnected, run: () => enterSide('BUY'), prevent: true }],
  ['s', { allowed: whenConnected, run: () => enterSide('SELL'), prevent: true }],
  ['l', { allowed: whenConnected, run: toggleLocatePane, prevent: true }],
  ['2', { allowed: always, run: toggleLevel2, prevent: true }],
  ['p', { allowed: always, run: toggleTape, prevent: true }],
  ['g', { allowed: always, run: toggleChart, prevent: true }],
  ['r', { allowed: whenConnected, run: refresh, prevent: true }],
]);

// The selects of the page, not the dialog's: a choice in one hands the keyboard back to the
// page, and a letter never reaches one closed, where its type-ahead would choose by it.
const PAGE_SELECTS = ['account-select', 'ob-type', 'ob-tif', 'loc-dest'];
// Keys that move through a focused select or open its list, and modifiers on their own.
const SELECT_KEYS = new Set(['Tab', 'Enter', ' ', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown', 'F4',
  'Shift', 'Control', 'Alt', 'Meta']);

function isPageSelect(element) {
  return Boolean(element) && element.tagName === 'SELECT' && PAGE_SELECTS.includes(element.id);
}

function isTypingTarget(element) {
  if (!element) return false;
  const tag = element.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
}

function onKeyDown(event) {
  if (isSplashOpen()) return;

  if (event.key === 'Escape') {
    event.preventDefault();
    if (isConfigOpen()) closeConfig(); else openConfig();
    return;
  }
  if (event.ctrlKey && event.key === 'w') {
    event.preventDefault();
    invoke('close_window').catch((err) => console.error('close_window failed:', err));
    return;
  }
  if (isConfigOpen()) return;
  if (isPageSelect(document.activeElement) && !SELECT_KEYS.has(event.key)) {
    event.preventDefault();
    document.activeElement.blur();
  }
  if (isTypingTarget(document.activeElement)) return;

  const binding = hotkeyBinding(keyText(event));
  if (binding) {
    event.preventDefault();
    // A held key repeats; one physical press sends one order.
    if (!event.repeat) dispatchHotkey(binding);
    return;
  }

  const appKey = APPLICATION_KEYS.get(event.key);
  if (!appKey || !appKey.allowed()) return;
  if (appKey.prevent) event.preventDefault();
  appKey.run();
}

export function bindKeys() {
  document.addEventListener('keydown', onKeyDown);
  for (const id of PAGE_SELECTS) {
    const select = document.getElementById(id);
    select.addEventListener('change', () => select.blur());
  }
}
