// A table body kept row by row under each row's key: a draw writes only the cells whose text or
// class changed, and adds, removes or moves only the rows whose key came, went or moved. Every
// text goes in through textContent.
import { cell, rowButton } from './dom.js';
import { arrangeChildren } from './child_order.js';

// Separates a repeated key from its count: no broker text holds it.
const REPEAT_MARK = '\u0000';

function writeClass(element, className) {
  if (className) element.className = className; else element.removeAttribute('class');
}

function sameParts(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

// describe(...parts) → { className, cells: [[text, className], ...], button: boolean }: the row a
// key's parts show. button: { label, className, press(...parts) }, the row's one button, shown
// in a last cell of class "act" where the row asks for it; pressing it acts on the parts the
// row shows at that moment.
export class KeyedRows {
  constructor(body, { describe, button = null }) {
    this.body = body;
    this.describe = describe;
    this.button = button;
    this.rows = new Map();
  }

  // entries: [{ key, parts: [...] }] in the order shown. A row whose parts are the very values
  // it was last drawn from is left alone.
  draw(entries) {
    const next = new Map();
    const order = [];
    const repeats = new Map();
    for (const { key, parts } of entries) {
      let rowKey = String(key);
      if (next.has(rowKey)) {
        const count = (repeats.get(rowKey) || 1) + 1;
        repeats.set(rowKey, count);
        rowKey = `${rowKey}${REPEAT_MARK}${count}`;
      }
      let row = this.rows.get(rowKey);
      if (row === undefined) row = this.createRow(parts);
      else if (!sameParts(row.parts, parts)) this.patchRow(row, parts);
      next.set(rowKey, row);
      order.push(row.tr);
    }
    for (const [rowKey, row] of this.rows) if (!next.has(rowKey)) row.tr.remove();
    this.rows = next;
    arrangeChildren(this.body, order);
  }

  clear() {
    if (this.rows.size === 0 && this.body.firstChild === null) return;
    this.rows.clear();
    this.body.replaceChildren();
  }

  createRow(parts) {
    const shown = this.describe(...parts);
    const tr = document.createElement('tr');
    const row = { tr, parts, className: shown.className || '', cells: [], action: null, hasButton: false };
    if (row.className) tr.className = row.className;
    for (const [text, className] of shown.cells) {
      const td = cell(text, className);
      row.cells.push({ td, text, className: className || '' });
      tr.append(td);
    }
    if (this.button) {
      row.action = cell('', 'act');
      tr.append(row.action);
      this.showButton(row, Boolean(shown.button));
    }
    return row;
  }

  patchRow(row, parts) {
    const shown = this.describe(...parts);
    row.parts = parts;
    const className = shown.className || '';
    if (className !== row.className) {
      row.className = className;
      writeClass(row.tr, className);
    }
    shown.cells.forEach(([text, cellClass], i) => {
      const cell = row.cells[i];
      if (text !== cell.text) {
        cell.text = text;
        cell.td.textContent = text;
      }
      const wanted = cellClass || '';
      if (wanted !== cell.className) {
        cell.className = wanted;
        writeClass(cell.td, wanted);
      }
    });
    if (this.button) this.showButton(row, Boolean(shown.button));
  }

  showButton(row, wanted) {
    if (wanted === row.hasButton) return;
    row.hasButton = wanted;
    if (!wanted) {
      row.action.replaceChildren();
      return;
    }
    const { label, className, press } = this.button;
    row.action.append(rowButton(label, className, () => press(...row.parts)));
  }
}
