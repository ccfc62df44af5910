// What the program says as the broker's lists move ("order-notice"): a fill, with its tone, a
// close done, an order that went unconfirmed and how it settled.
import { textOf } from './format.js';
import { setOrderNotice } from './order_bar.js';
import { playFillSound } from './fill_sound.js';

export function onOrderNotice(notice) {
  if (!notice || typeof notice !== 'object') return;
  const kind = textOf(notice.kind);
  const text = textOf(notice.text);
  if (!text) return;
  setOrderNotice(kind, text);
  if (kind === 'fill') playFillSound();
}
