// The program's reports on the broker link, read as untrusted input, and the words the page
// shows for them. Pure functions.
import { isNum, clockTime, elapsedText } from './format.js';

const LINK_STATES = new Set(['connected', 'lost', 'reconnected', 'disconnected', 'account_held']);
const REASON_MAX_CHARS = 300;
// The latest instant a Date can hold; a "last data" past it is no time at all.
const LATEST_EPOCH_MS = 8.64e15;

// { state, attempt, lastData, reason }, or null when the report names no known state.
// A malformed field falls back to "none": attempt 0, no last data, no reason.
export function readLinkReport(payload) {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return null;
  if (typeof payload.state !== 'string' || !LINK_STATES.has(payload.state)) return null;
  const { attempt, last_data: lastData, reason } = payload;
  return {
    state: payload.state,
    attempt: Number.isSafeInteger(attempt) && attempt > 0 ? attempt : 0,
    lastData: isNum(lastData) && lastData > 0 && lastData <= LATEST_EPOCH_MS ? lastData : null,
    reason: typeof reason === 'string' ? reason.slice(0, REASON_MAX_CHARS) : '',
  };
}

// The toolbar while the feed is lost, at the moment `now`.
export function lostStatus(report, now) {
  const attempt = report.attempt > 0 ? `, attempt ${report.attempt}` : '';
  const age = report.lastData === null ? 'no data yet' : `last data ${elapsedText(now - report.lastData)} ago`;
  return `Feed lost \u00b7 reconnecting${attempt} \u00b7 ${age}`;
}

// The toolbar's tooltip while the feed is lost: why, and what the page refuses meanwhile.
export function lostDetails(report) {
  const why = report.reason ? `Feed lost: ${report.reason}.` : 'Feed lost.';
  return `${why} Hotkeys, SEND, Close and locate Accept send nothing until reconnected.`;
}

// The toolbar's tooltip while a reconnect could not select the trader's account.
export function heldDetails() {
  return 'Hotkeys, SEND, Close and locate Accept send nothing until the account is selected again or you switch.';
}

export function reconnectedStatus(brokerLabel, at) {
  return `Reconnected to ${brokerLabel} at ${clockTime(at)}`;
}

// What quotes and metrics say about themselves while the feed is lost.
export function staleNote(report, lostAt) {
  return report.lastData === null
    ? `Stale: feed lost at ${clockTime(lostAt)}`
    : `Stale: no broker data since ${clockTime(report.lastData)}`;
}
