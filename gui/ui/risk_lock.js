// The daily-loss lock, on screen while it holds, with the loss that set it.
import { byId, show, hide, setText } from './dom.js';
import { isNum } from './format.js';

const el = { banner: byId('risk-lock') };

function amount(value) {
  return value.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
}

// payload: { loss, limit, until } while the lock holds, null once it has ended.
export function onDailyLossLock(payload) {
  if (!payload || typeof payload !== 'object' || !isNum(payload.loss)) {
    hide(el.banner);
    setText(el.banner, '');
    return;
  }
  const limit = isNum(payload.limit) ? ` reached max_daily_loss ${amount(payload.limit)}` : '';
  setText(el.banner, `Daily loss lock: realised loss ${amount(payload.loss)}${limit}. `
    + 'Only orders that reduce a position go out until the next New York trading day.');
  show(el.banner);
}
