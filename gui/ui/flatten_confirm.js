// Flatten everything asks for a second press of the same key within a moment before anything
// goes out, and the first press says what the second one will do.
import { invoke } from './bridge.js';

export const FLATTEN_CONFIRM_MS = 2000;

const armed = { key: null, until: 0 };

function plural(count, word) {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

// "Press again to flatten 3 positions and cancel 5 orders"
export function flattenPrompt(preview) {
  const positions = Number(preview && preview.positions) || 0;
  const orders = Number(preview && preview.orders) || 0;
  if (positions === 0 && orders === 0) return 'Nothing to flatten';
  const parts = [];
  if (positions > 0) parts.push(`flatten ${plural(positions, 'position')}`);
  if (orders > 0) parts.push(`cancel ${plural(orders, 'order')}`);
  return `Press again to ${parts.join(' and ')}`;
}

// { confirmed: true } on the second press of `key` in time; otherwise arms it and answers the
// prompt to show. `now` is for tests.
export async function armFlattenAll(key, now = Date.now()) {
  if (armed.key === key && now <= armed.until) {
    armed.key = null;
    return { confirmed: true };
  }
  armed.key = null;
  const prompt = flattenPrompt(await invoke('flatten_preview'));
  if (prompt !== 'Nothing to flatten') {
    armed.key = key;
    armed.until = now + FLATTEN_CONFIRM_MS;
  }
  return { confirmed: false, prompt };
}
