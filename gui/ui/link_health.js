// The broker link's health on screen: the toolbar's state, the stale marks on quotes, positions
// and metrics while the feed is lost, and the refusal of every trade until it is back.
import { byId } from './dom.js';
import { readLinkReport, lostStatus, lostDetails, heldDetails, reconnectedStatus, staleNote } from './link_report.js';
import { isConnected, brokerLabel, setStatusText, showConnectionState } from './connection.js';
import { setOrderStatus } from './order_bar.js';

export const FEED_LOST_REFUSAL = 'Feed lost: not trading until reconnected';
const TICK_MS = 1000;

const el = {
  statusDot: byId('status-dot'),
  statusText: byId('status-text'),
  orderBar: byId('order-bar'),
  orderStatus: byId('ob-status'),
  locateStatus: byId('loc-status'),
  // Everything on screen that only the feed keeps true.
  stale: [byId('metrics-bar'), byId('ob-quote'), byId('positions-table')],
};

const link = {
  // What the toolbar says beyond the connection itself: null, 'lost', 'reconnected', 'disconnected'
  // or 'account_held' (connected again, but not on the trader's account).
  shown: null,
  report: null,
  // When the page heard of this outage first.
  lostAt: null,
  reconnectedAt: null,
  ticker: null,
  // What the toolbar showed of the link when last drawn.
  drawn: null,
  // The refusal shown while orders waited for the trader's account.
  heldReason: null,
};

// While the feed is lost no trade leaves the page: nothing pressed now may go out later either.
// Nor while a reconnect left the session on another account than the trader's.
export function feedLost() {
  return link.shown === 'lost' || link.shown === 'account_held';
}

// Why nothing is sent while feedLost() holds.
export function linkRefusal() {
  return link.shown === 'account_held' && link.report ? link.report.reason : FEED_LOST_REFUSAL;
}

// A loss or a reconnect reported after the session ended belongs to no session on screen.
const TAKE_REPORT = new Map([
  ['lost', (report) => {
    if (!isConnected()) return;
    if (link.shown !== 'lost') link.lostAt = Date.now();
    link.shown = 'lost';
    link.report = report;
  }],
  ['reconnected', () => {
    if (!isConnected()) return;
    link.shown = 'reconnected';
    link.reconnectedAt = Date.now();
  }],
  ['account_held', (report) => {
    if (!isConnected()) return;
    link.shown = 'account_held';
    link.report = report;
    link.heldReason = report.reason;
  }],
  ['connected', () => { link.shown = null; }],
  ['disconnected', () => { link.shown = 'disconnected'; }],
]);

export function onLinkHealth(payload) {
  const report = readLinkReport(payload);
  if (!report) {
    console.error('Ignored a link-health report without a known state');
    return;
  }
  TAKE_REPORT.get(report.state)(report);
  drawLink();
}

// After the program's connection-status: a session that ended takes its outage with it, and a
// new one starts with nothing to say about the link.
export function afterConnectionStatus() {
  if (isConnected() ? link.shown === 'disconnected' : link.shown !== 'disconnected') link.shown = null;
  drawLink();
}

function showStatus(text, className, title) {
  setStatusText(text);
  el.statusText.className = className;
  if (title) el.statusText.title = title;
}

const DRAW_TOOLBAR = new Map([
  [null, showConnectionState],
  ['lost', () => {
    el.statusDot.className = 'lost';
    showStatus(lostStatus(link.report, Date.now()), 'link-lost', lostDetails(link.report));
  }],
  ['account_held', () => {
    el.statusDot.className = 'lost';
    showStatus(link.report.reason, 'link-lost', heldDetails());
  }],
  ['reconnected', () => {
    el.statusDot.className = 'connected';
    showStatus(reconnectedStatus(brokerLabel(), link.reconnectedAt), 'link-back', '');
  }],
  ['disconnected', () => {
    el.statusDot.className = 'disconnected';
    showStatus('Disconnected', '', '');
  }],
]);

function markStale(lost) {
  const note = lost ? staleNote(link.report, link.lostAt) : '';
  for (const element of el.stale) {
    element.classList.toggle('stale', lost);
    if (lost) element.title = note; else element.removeAttribute('title');
  }
}

// A refusal for the outage is wrong once the feed is back.
function withdrawRefusals() {
  const said = [FEED_LOST_REFUSAL, link.heldReason];
  if (said.includes(el.orderStatus.textContent)) setOrderStatus('');
  if (said.includes(el.locateStatus.textContent)) el.locateStatus.textContent = '';
  link.heldReason = null;
}

function drawLink() {
  const lost = link.shown === 'lost';
  markStale(lost);
  el.orderBar.classList.toggle('feed-lost', feedLost());
  if (!feedLost()) withdrawRefusals();
  // With nothing to say now nor before, the toolbar keeps whatever the connection put there.
  if (link.shown !== null || link.drawn !== null) DRAW_TOOLBAR.get(link.shown)();
  link.drawn = link.shown;
  if (lost && link.ticker === null) {
    link.ticker = setInterval(() => DRAW_TOOLBAR.get(link.shown)(), TICK_MS);
  } else if (!lost && link.ticker !== null) {
    clearInterval(link.ticker);
    link.ticker = null;
  }
}
