// The positions table, and the quantity held of each symbol that closing orders are sided by.
import { invoke } from './bridge.js';
import { byId, show, hide, setText } from './dom.js';
import { isNum, fmt } from './format.js';
import { KeyedRows } from './keyed_rows.js';
import { CLOSE_OFFSET } from './prices.js';
import { setOrderFailure, setOrderNotice, setOrderRefusal } from './order_bar.js';
import { feedLost, linkRefusal } from './link_health.js';

const el = {
  count: byId('pos-count'),
  body: byId('positions-body'),
  empty: byId('positions-empty'),
};

const positions = {
  // The list the table was last drawn from.
  drawn: null,
};

function positionSymbol(position) {
  if (position.symbol) return String(position.symbol);
  const code = position.positionKey && position.positionKey.positionCode;
  return code ? String(code) : '';
}

async function closePositionRow(symbol) {
  if (feedLost()) return setOrderRefusal(linkRefusal());
  try {
    setOrderNotice('sent', await invoke('close_symbol_position', { symbol, fraction: 1.0, offset: CLOSE_OFFSET }));
  } catch (err) {
    setOrderFailure('Close error: ', err);
  }
  return undefined;
}

function positionRow(position) {
  const quantity = isNum(position.quantity) ? position.quantity : 0;
  return {
    cells: [
      [positionSymbol(position) || '?'],
      [quantity.toFixed(1), quantity >= 0 ? 'num gain' : 'num loss'],
      [fmt(position.cost), 'num'],
      [fmt(position.costBasis), 'num'],
    ],
    button: quantity !== 0,
  };
}

const table = new KeyedRows(el.body, {
  describe: positionRow,
  button: { label: 'Close', className: 'btn-close', press: (position) => closePositionRow(positionSymbol(position)) },
});

export function showEmptyPositions() {
  positions.drawn = null;
  setText(el.count, '0');
  table.clear();
  show(el.empty);
}

// Rows are kept by symbol: a draw changes only what the new positions show differently.
export function drawPositions(list) {
  if (list === positions.drawn && list !== null && list !== undefined) return undefined;
  const valid = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object') : [];
  if (valid.length === 0) return showEmptyPositions();
  positions.drawn = list;
  table.draw(valid.map((position) => ({ key: positionSymbol(position), parts: [position] })));
  setText(el.count, String(valid.length));
  hide(el.empty);
  return undefined;
}
