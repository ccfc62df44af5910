// How numbers, times and broker texts are written on the page. Pure functions.

export function isNum(value) {
  return typeof value === 'number' && Number.isFinite(value);
}

export function textOf(value) {
  return value === null || value === undefined ? '' : String(value);
}

export function fmt(value) {
  return isNum(value) ? value.toFixed(2) : '--';
}

export function fixedOr(value, digits, fallback) {
  return isNum(value) ? value.toFixed(digits) : fallback;
}

export function grouped(value) {
  return (isNum(value) ? value : 0).toLocaleString();
}

// Cents, halves up, on the decimal value: 1.005 must give 1.01 although 1.005 * 100 is 100.4999… in binary.
export function roundToCents(value) {
  return Math.round(Number((value * 100).toPrecision(12))) / 100;
}

// A money amount in cents, with the sign of what is shown: -0.004 shows as "0.00", a gain.
export function signedCents(value) {
  const shown = value.toFixed(2);
  const text = shown === '-0.00' ? '0.00' : shown;
  return { text, gain: !text.startsWith('-') };
}

// One formatter for every row: toLocaleTimeString builds a new one per call. Made on first use,
// as the first formatter loads the locale's date data into the web process, several MB that a
// page with nothing to time yet does not need.
let timeFormat = null;

export function timeOfDay(text) {
  if (!text) return '--';
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return '--';
  timeFormat ||= new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });
  return timeFormat.format(date);
}

// A moment on a 24-hour clock, HH:MM:SS local time, the same on every desktop locale.
let clockFormat = null;

export function clockTime(epochMs) {
  clockFormat ||= new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  return clockFormat.format(new Date(epochMs));
}

// A span of time read at a glance: "42s", "4m 05s", "1h 02m". Never negative.
export function elapsedText(ms) {
  const seconds = isNum(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  if (seconds < 60) return `${seconds}s`;
  const minutes = Math.floor(seconds / 60);
  const two = (n) => String(n).padStart(2, '0');
  if (minutes < 60) return `${minutes}m ${two(seconds % 60)}s`;
  return `${Math.floor(minutes / 60)}h ${two(minutes % 60)}m`;
}

// Equality of parsed JSON values.
export function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!Object.prototype.hasOwnProperty.call(b, key) || !sameJson(a[key], b[key])) return false;
  }
  return true;
}
