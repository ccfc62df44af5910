// The short-locate pane: requesting a locate, the quote on offer with its countdown, accepting
// or declining it, and the history of this page's requests.
import { invoke, errorText } from './bridge.js';
import { byId, show, hide, isShown, setText, setClass } from './dom.js';
import { KeyedRows } from './keyed_rows.js';
import { isNum, textOf, fixedOr, grouped, timeOfDay } from './format.js';
import { feedLost, linkRefusal } from './link_health.js';

const COUNTDOWN_TICK_MS = 1000;
const COUNTDOWN_WARNING_S = 30;
const COUNTDOWN_URGENT_S = 10;
const LOCATE_DONE_STATUSES = new Set(['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED']);
const LOCATE_STATUS_CLASSES = new Map([
  ['ACCEPTED', 'gain'], ['DECLINED', 'loss'], ['FAILED', 'loss'], ['EXPIRED', 'loss'], ['QUOTED', 'quoted'],
]);

const el = {
  toggle: byId('locate-toggle'),
  pane: byId('locate-pane'),
  close: byId('locate-close'),
  symbol: byId('loc-symbol'),
  qty: byId('loc-qty'),
  dest: byId('loc-dest'),
  submit: byId('loc-submit'),
  status: byId('loc-status'),
  quote: byId('locate-quote'),
  quoteSymbol: byId('lq-symbol'),
  countdown: byId('lq-countdown'),
  avail: byId('lq-avail'),
  rate: byId('lq-rate'),
  total: byId('lq-total'),
  accept: byId('lq-accept'),
  decline: byId('lq-decline'),
  body: byId('locate-body'),
  empty: byId('locate-empty'),
};

const locate = {
  open: false,
  active: null,
  history: [],
  timer: null,
  destinations: [],
  // Requests this page declined on expiry: later states may still report them as quoted
  // until the broker catches up, and must not bring the quote (and another decline) back.
  expired: new Set(),
  // Requests the trader accepted or declined: their countdown is over, and so is any
  // automatic decline, which could otherwise race the trader's accept.
  answered: new Set(),
  answering: false,
};

// Only the trader's own opening moves the focus: a pane opened by a broker event must not
// take the keyboard away from the trading hotkeys.
function setLocatePaneOpen(open, takeFocus = true) {
  locate.open = open;
  if (open) show(el.pane, 'flex'); else hide(el.pane);
  el.toggle.classList.toggle('active', open);
  if (open && takeFocus) el.symbol.focus();
}

export function toggleLocatePane() {
  setLocatePaneOpen(!locate.open);
}

function destinationLabel(code) {
  return code.replace(/_/g, ' ').replace(/SHORT LOCATE$/, '').trim();
}

export function setDestinations(list) {
  locate.destinations = list.map(String);
  el.dest.replaceChildren(...locate.destinations.map((code) => {
    const option = document.createElement('option');
    option.value = code;
    option.textContent = destinationLabel(code);
    return option;
  }));
  if (locate.destinations.length) show(el.toggle); else hide(el.toggle);
}

// After connecting: the destinations the broker offers, when it offers any.
export function loadDestinations() {
  invoke('get_short_locate_destinations')
    .then((list) => { if (Array.isArray(list) && list.length) setDestinations(list); })
    .catch(() => {});
}

function setLocateStatus(text) {
  el.status.textContent = text;
}

async function requestLocate() {
  const symbol = el.symbol.value.trim().toUpperCase();
  const quantity = parseInt(el.qty.value, 10);
  const destination = el.dest.value;
  if (!symbol) return setLocateStatus('Enter symbol');
  if (!(quantity > 0)) return setLocateStatus('Enter quantity');
  if (!destination) return setLocateStatus('No destination');
  el.submit.disabled = true;
  setLocateStatus('Requesting...');
  try {
    await invoke('request_short_locate', { symbol, quantity, destination });
    setLocateStatus(`Locate requested for ${symbol}`);
  } catch (err) {
    setLocateStatus(`Error: ${errorText(err)}`);
  }
  el.submit.disabled = false;
  return undefined;
}

function setAnswering(answering) {
  locate.answering = answering;
  el.accept.disabled = answering;
  el.decline.disabled = answering;
}

async function answerLocate(command, doneWord, errorWord) {
  const request = locate.active;
  if (!request || locate.answering) return;
  locate.answered.add(request.id);
  stopCountdown();
  setAnswering(true);
  try {
    await invoke(command, { locateId: String(request.id) });
    setLocateStatus(`${doneWord} ${textOf(request.symbol)}`);
  } catch (err) {
    setLocateStatus(`${errorWord} error: ${errorText(err)}`);
  }
  setAnswering(false);
}

// Accepting a locate buys it, so it waits for a live feed; declining only lets the quote go.
function acceptLocate() {
  if (locate.active && feedLost()) return setLocateStatus(linkRefusal());
  return answerLocate('accept_short_locate', 'Accepted', 'Accept');
}

function rememberLocate(request) {
  const index = locate.history.findIndex((entry) => entry.id === request.id);
  if (index >= 0) locate.history[index] = request; else locate.history.unshift(request);
}

function canShowQuote(request) {
  return request.status === 'QUOTED' && request.quote && !locate.expired.has(request.id);
}

export function onLocateUpdate(request) {
  if (!request || typeof request !== 'object' || request.id === null || request.id === undefined) return;
  rememberLocate(request);
  if (canShowQuote(request)) {
    showLocateQuote(request);
  } else if (locate.active && locate.active.id === request.id) {
    locate.active = null;
    hideLocateQuote();
  }
  drawLocateHistory();
  if (!locate.open && isShown(el.toggle)) setLocatePaneOpen(true, false);
}

// The requests of a state.
export function takeLocateRequests(requests) {
  for (const request of requests) {
    if (!request || typeof request !== 'object') continue;
    rememberLocate(request);
    if (canShowQuote(request)) showLocateQuote(request);
  }
  drawLocateHistory();
}

function showLocateQuote(request) {
  const quote = request.quote;
  locate.active = request;
  show(el.quote);
  setText(el.quoteSymbol, textOf(request.symbol));
  setText(el.avail, grouped(quote.availableQuantity));
  setText(el.rate, `$${fixedOr(quote.ratePerShare, 4, '--')}`);
  setText(el.total, `$${fixedOr(quote.totalCost, 2, '--')}`);
  if (locate.answered.has(request.id)) stopCountdown(); else startCountdown(quote.expiresAt);
}

function hideLocateQuote() {
  hide(el.quote);
  stopCountdown();
}

function stopCountdown() {
  clearInterval(locate.timer);
  locate.timer = null;
}

function startCountdown(expiresAt) {
  stopCountdown();
  const deadline = expiresAt ? new Date(expiresAt).getTime() : NaN;
  if (Number.isNaN(deadline)) {
    setText(el.countdown, '');
    setClass(el.countdown, '');
    return;
  }
  // Answers false once the quote has expired and the countdown is over.
  const tick = () => {
    const remaining = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
    if (remaining === 0) {
      expireLocateQuote();
      return false;
    }
    setText(el.countdown, `${remaining}s`);
    setClass(el.countdown, remaining <= COUNTDOWN_URGENT_S ? 'urgent'
      : remaining <= COUNTDOWN_WARNING_S ? 'warning' : '');
    return true;
  };
  if (tick()) locate.timer = setInterval(tick, COUNTDOWN_TICK_MS);
}

function expireLocateQuote() {
  el.countdown.textContent = 'Expired';
  el.countdown.className = 'urgent';
  stopCountdown();
  const request = locate.active;
  if (!request) return;
  locate.expired.add(request.id);
  invoke('decline_short_locate', { locateId: String(request.id) }).catch(() => {});
  locate.active = null;
  hideLocateQuote();
}

function locateRow(request) {
  const rate = request.quote && isNum(request.quote.ratePerShare) ? `$${request.quote.ratePerShare.toFixed(4)}` : '--';
  return {
    className: LOCATE_DONE_STATUSES.has(request.status) ? 'dimmed' : '',
    cells: [
      [textOf(request.symbol) || '?'],
      [grouped(request.requestedQuantity), 'num'],
      [rate, 'num'],
      [textOf(request.status) || '?', LOCATE_STATUS_CLASSES.get(request.status) || ''],
      [timeOfDay(request.createdAt)],
    ],
  };
}

const historyTable = new KeyedRows(el.body, { describe: locateRow });

function drawLocateHistory() {
  if (locate.history.length === 0) {
    historyTable.clear();
    show(el.empty);
    return;
  }
  historyTable.draw(locate.history.map((request) => ({ key: textOf(request.id), parts: [request] })));
  hide(el.empty);
}

// On a lost connection the pane forgets everything and closes.
export function resetLocate() {
  locate.active = null;
  locate.history = [];
  hideLocateQuote();
  drawLocateHistory();
  hide(el.toggle);
  if (locate.open) setLocatePaneOpen(false);
}

export function bindLocatePane() {
  el.toggle.addEventListener('click', toggleLocatePane);
  el.close.addEventListener('click', toggleLocatePane);
  el.submit.addEventListener('click', requestLocate);
  el.symbol.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') el.submit.click();
  });
  el.accept.addEventListener('click', acceptLocate);
  el.decline.addEventListener('click', () => answerLocate('decline_short_locate', 'Declined', 'Decline'));
}
