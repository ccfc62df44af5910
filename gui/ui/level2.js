// The Level 2 pane: the followed symbol's bids and asks, a row per venue, banded by price level.
import { byId, cell, show, hide, isShown, setText } from './dom.js';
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

// One row per venue at a price (one for the price when no venue is named), banded by level.
function sideRows(levels, priceFirst) {
  const rows = [];
  levels.forEach((level, index) => {
    const venues = Array.isArray(level.venues) && level.venues.length
      ? level.venues.filter((v) => v && typeof v === 'object')
      : [{ venue: '', size: level.size }];
    for (const v of venues) {
      const tr = document.createElement('tr');
      tr.className = `l2-band-${index % BANDS}`;
      const price = cell(level.price.toFixed(2), 'num');
      const size = cell(isNum(v.size) ? String(v.size) : '', 'num');
      const venue = cell(typeof v.venue === 'string' ? v.venue : '', 'l2-venue');
      if (priceFirst) tr.append(price, size, venue); else tr.append(venue, size, price);
      rows.push(tr);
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
  el.bids.replaceChildren(...sideRows(bids, false));
  el.asks.replaceChildren(...sideRows(asks, true));
  if (bids.length || asks.length) hide(el.empty); else show(el.empty);
}
