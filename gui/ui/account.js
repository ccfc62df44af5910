// The account: its metrics bar, its description, and the selector that switches accounts.
import { invoke, errorText } from './bridge.js';
import { byId, setText, setClass } from './dom.js';
import { isNum, fmt, textOf, signedCents } from './format.js';
import { setStatusText } from './connection.js';
import { clearOrderHistory } from './orders.js';

const JOIN_DOT = ' \u00b7 ';
const ELLIPSIS = '\u2026';

const el = {
  select: byId('account-select'),
  description: byId('account-desc'),
  metrics: {
    equity: byId('m-equity'), bp: byId('m-bp'), openPl: byId('m-openpl'),
    dayRpl: byId('m-dayrpl'), margin: byId('m-margin'),
  },
};

const SWITCH_FAILED = 'Switch failed: ';

const account = {
  metrics: null,
  // The values last drawn: a state that hands over the very same ones draws nothing.
  drawnMetrics: undefined,
  drawnDescription: undefined,
  // The account ids the selector's options were built from, joined with ",".
  idList: null,
  // The account list last drawn: a state with the very same list leaves the options alone.
  drawnAccounts: null,
  // The current account's id, as the newest state names it.
  currentId: null,
  // The account a switch asked for and not yet answered.
  switchingTo: null,
};

export function buyingPower() {
  return account.metrics ? account.metrics.stockBuyingPower : null;
}

export function takeMetrics(metrics) {
  if (metrics) account.metrics = metrics;
}

function drawSignedMetric(element, value) {
  const amount = signedCents(isNum(value) ? value : 0);
  setText(element, amount.text);
  setClass(element, amount.gain ? 'metric-value positive' : 'metric-value negative');
}

export function drawMetrics(metrics) {
  if (metrics && metrics === account.drawnMetrics) return;
  account.drawnMetrics = metrics;
  const m = el.metrics;
  if (!metrics) {
    for (const element of Object.values(m)) setText(element, '--');
    setClass(m.dayRpl, 'metric-value');
    setClass(m.openPl, 'metric-value');
    return;
  }
  setText(m.equity, fmt(metrics.equity));
  drawSignedMetric(m.dayRpl, metrics.dayClosedPl);
  setText(m.bp, fmt(metrics.stockBuyingPower));
  drawSignedMetric(m.openPl, metrics.openPl);
  setText(m.margin, fmt(metrics.initialMargin));
}

function paperOrLive(entry) {
  return entry.paperMoney === true ? 'Paper' : 'Live';
}

export function drawAccountDescription(current) {
  if (!current || current === account.drawnDescription) return;
  account.drawnDescription = current;
  const parts = [];
  if (current.accountCode) parts.push(String(current.accountCode));
  parts.push(paperOrLive(current));
  if (Array.isArray(current.tradeAssetTypes) && current.tradeAssetTypes.length) {
    parts.push(current.tradeAssetTypes.join('/'));
  }
  if (current.currency) parts.push(String(current.currency));
  setText(el.description, parts.join(JOIN_DOT));
}

function accountOption(entry) {
  const option = document.createElement('option');
  option.value = textOf(entry.id);
  option.textContent = [textOf(entry.id), textOf(entry.accountCode), paperOrLive(entry)]
    .filter((part) => part !== '')
    .join(JOIN_DOT);
  return option;
}

export function drawAccountSelector(accounts, current) {
  if (!Array.isArray(accounts) || accounts.length === 0) return;
  if (accounts !== account.drawnAccounts) {
    account.drawnAccounts = accounts;
    const valid = accounts.filter((entry) => entry && typeof entry === 'object');
    const idList = valid.map((entry) => textOf(entry.id)).join(',');
    if (idList !== account.idList) {
      el.select.replaceChildren(...valid.map(accountOption));
      account.idList = idList;
    }
  }
  setSelection(current);
}

function setSelection(current) {
  if (!current) return;
  account.currentId = textOf(current.id);
  if (el.select.value !== account.currentId) el.select.value = account.currentId;
}

// The history belongs to one account: it is emptied once the broker has switched, not before.
async function onAccountChosen() {
  const accountId = el.select.value;
  if (!accountId) return;
  account.switchingTo = accountId;
  setStatusText(`Switching${ELLIPSIS}`);
  try {
    await invoke('switch_account', { accountId });
  } catch (err) {
    account.switchingTo = null;
    const text = errorText(err);
    setStatusText(text.startsWith(SWITCH_FAILED) ? text : `${SWITCH_FAILED}${text}`);
    if (account.currentId !== null) el.select.value = account.currentId;
    return;
  }
  switched();
}

function switched() {
  if (account.switchingTo === null) return;
  account.switchingTo = null;
  clearOrderHistory();
}

// The program reports a switch done before it sends the new account's first state; the
// history is emptied then, so that state lands in the emptied history.
export function onAccountStatus(payload) {
  if (payload && payload.connected && account.switchingTo !== null && textOf(payload.account) === account.switchingTo) {
    switched();
  }
}

export function clearAccount() {
  el.select.replaceChildren();
  account.idList = null;
  account.drawnAccounts = null;
  account.drawnDescription = undefined;
  el.description.textContent = '';
  drawMetrics(null);
}

export function bindAccountSelector() {
  el.select.addEventListener('change', onAccountChosen);
}
