// The time-and-sales pane: the followed symbol's prints, newest first, coloured by where each
// traded against the quote: at the bid, at the ask or between.
import { byId, show, hide, isShown, setText } from './dom.js';
import { KeyedRows } from './keyed_rows.js';
import { isNum } from './format.js';
import { watchedSymbol } from './market_watch.js';
import { setMarketSectionOpen } from './market_pane.js';

const ROWS_SHOWN = 100;
const PRINT_CLASSES = new Map([['bid', 'print-bid'], ['ask', 'print-ask'], ['between', 'print-between']]);

const el = {
  section: byId('tape-section'),
  symbol: byId('tape-symbol'),
  body: byId('tape-body'),
  empty: byId('tape-empty'),
};

const tapes = new Map();

export function takeTapes(list) {
  if (!list || typeof list !== 'object') return;
  for (const [symbol, prints] of Object.entries(list)) {
    if (Array.isArray(prints)) tapes.set(symbol, prints);
  }
}

export function clearTapes() {
  tapes.clear();
  drawTape();
}

export function toggleTape() {
  setMarketSectionOpen(el.section, !isShown(el.section));
  drawTape();
}

function timeText(ms) {
  if (!isNum(ms)) return '';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  return d.toLocaleTimeString([], { hour12: false });
}

function printRow(print) {
  return {
    className: PRINT_CLASSES.get(print.at) || 'print-unknown',
    cells: [
      [timeText(print.time)],
      [print.price.toFixed(2), 'num'],
      [isNum(print.size) ? String(print.size) : '', 'num'],
      [typeof print.exchange === 'string' ? print.exchange : ''],
    ],
  };
}

const table = new KeyedRows(el.body, { describe: printRow });

// Prints carry no id: one is known by what it says. Prints that say the same show the same, so
// which of their rows is which does not matter.
function printKey(print) {
  return `${print.time} ${print.price} ${print.size} ${print.exchange} ${print.at}`;
}

export function drawTape() {
  if (!isShown(el.section)) return;
  const symbol = watchedSymbol();
  setText(el.symbol, symbol || '');
  const prints = (symbol && tapes.get(symbol)) || [];
  const shown = prints.filter((p) => p && isNum(p.price)).slice(0, ROWS_SHOWN);
  table.draw(shown.map((print) => ({ key: printKey(print), parts: [print] })));
  if (shown.length) hide(el.empty); else show(el.empty);
}
