// The Level 2 pane: the followed symbol's bids and asks, a row per venue, banded by price level.
import { byId, show, hide, isShown, setText } from './dom.js';
import { KeyedRows } from './keyed_rows.js';
import { isNum } from './format.js';
import { watchedSymbol } from './market_watch.js';
import { setMarketSectionOpen } from './market_pane.js';

const BANDS = 5;

const el = {
  section: byId('level2-section'),
  symbol: byId('l2-symbol'),
  bids: byId('l2-bids-body'),
  asks: byId('l2-asks-body'),
  empty: byId('l2-empty'),
};

const books = new Map();

// Books arrive whole for the symbols that changed.
export function takeBooks(list) {
  if (!list || typeof list !== 'object') return;
  for (const [symbol, book] of Object.entries(list)) {
    if (book && typeof book === 'object') books.set(symbol, book);
  }
}

export function clearBooks() {
  books.clear();
  drawLevel2();
}

export function toggleLevel2() {
  setMarketSectionOpen(el.section, !isShown(el.section));
  drawLevel2();
}

function levelsOf(side) {
  return Array.isArray(side) ? side.filter((level) => level && isNum(level.price)) : [];
}

// A row: its band, then venue, size and price, bids read towards the middle from the left and
// asks from the right.
function levelRow(band, price, size, venue, priceFirst) {
  const cells = [[venue, 'l2-venue'], [size, 'num'], [price, 'num']];
  return { className: `l2-band-${band}`, cells: priceFirst ? cells.reverse() : cells };
}

const tables = {
  bids: new KeyedRows(el.bids, { describe: (band, price, size, venue) => levelRow(band, price, size, venue, false) }),
  asks: new KeyedRows(el.asks, { describe: (band, price, size, venue) => levelRow(band, price, size, venue, true) }),
};

// One row per venue at a price (one for the price when no venue is named), banded by level,
// kept by price and venue.
function sideRows(levels) {
  const rows = [];
  levels.forEach((level, index) => {
    const venues = Array.isArray(level.venues) && level.venues.length
      ? level.venues.filter((v) => v && typeof v === 'object')
      : [{ venue: '', size: level.size }];
    const price = level.price.toFixed(2);
    for (const v of venues) {
      const venue = typeof v.venue === 'string' ? v.venue : '';
      const size = isNum(v.size) ? String(v.size) : '';
      rows.push({ key: `${price} ${venue}`, parts: [index % BANDS, price, size, venue] });
    }
  });
  return rows;
}

export function drawLevel2() {
  if (!isShown(el.section)) return;
  const symbol = watchedSymbol();
  setText(el.symbol, symbol || '');
  const book = symbol ? books.get(symbol) : null;
  const bids = levelsOf(book && book.bids);
  const asks = levelsOf(book && book.asks);
  tables.bids.draw(sideRows(bids));
  tables.asks.draw(sideRows(asks));
  if (bids.length || asks.length) hide(el.empty); else show(el.empty);
}
