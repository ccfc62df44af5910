// The symbol the Level 2 and tape panes follow: the order bar's. When it changes, the program
// is asked for the new symbol's depth and trades and told to drop the old one's.
import { invoke } from './bridge.js';

const watch = { symbol: null, listeners: [] };

export function watchedSymbol() {
  return watch.symbol;
}

export function whenWatchChanges(listener) {
  watch.listeners.push(listener);
}

export function watchSymbol(symbol) {
  const next = typeof symbol === 'string' && symbol ? symbol : null;
  if (next === watch.symbol) return;
  const change = { add: next ? [next] : [], remove: watch.symbol ? [watch.symbol] : [] };
  watch.symbol = next;
  invoke('subscribe_depth', change).catch((err) => console.error('subscribe_depth failed:', err));
  invoke('subscribe_timeandsale', change).catch((err) => console.error('subscribe_timeandsale failed:', err));
  watch.listeners.forEach((listener) => listener(next));
}

// After a disconnect nothing is subscribed any more; the next connection starts afresh.
export function forgetWatch() {
  watch.symbol = null;
  watch.listeners.forEach((listener) => listener(null));
}
