// The order log's state: a warning that stays on screen while orders.db is not being written,
// and the word that a damaged file was moved aside.
import { byId, show, hide, setText } from './dom.js';
import { setStatusText } from './connection.js';

const el = { banner: byId('order-log-warning') };

// payload: { warning } while the log is not being written, { warning: null } once it writes.
export function onOrderLogHealth(payload) {
  const warning = payload && typeof payload.warning === 'string' ? payload.warning : '';
  setText(el.banner, warning);
  if (warning) {
    show(el.banner);
  } else {
    hide(el.banner);
  }
}

export function onOrderLogNotice(notice) {
  if (typeof notice === 'string' && notice) setStatusText(notice);
}
