// The trading hotkeys: loaded from the program, each one an order (or a quantity) for the
// symbol in the order bar, priced off that symbol's quote.
import { invoke } from './bridge.js';
import { isNum } from './format.js';
import { limitPrice, sharesForBuyingPower } from './prices.js';
import { quoteOf } from './quotes.js';
import { isConnected } from './connection.js';
import { orderBarSymbol, setOrderFailure, setOrderRefusal, setOrderStatus, setQuantity, typedQuantity } from './order_bar.js';
import { feedLost, FEED_LOST_REFUSAL } from './link_health.js';
import { closeSide } from './positions.js';
import { buyingPower } from './account.js';

const bindings = { byKey: new Map() };

export function hotkeyBinding(keyText) {
  return keyText === null ? undefined : bindings.byKey.get(keyText);
}

export function hotkeyBindings() {
  return [...bindings.byKey.values()];
}

export async function loadHotkeys() {
  try {
    const list = await invoke('get_hotkeys');
    const byKey = new Map();
    for (const binding of Array.isArray(list) ? list : []) {
      if (binding && typeof binding.key === 'string') byKey.set(binding.key, binding);
    }
    bindings.byKey = byKey;
  } catch (err) {
    console.error('Failed to load hotkeys:', err);
  }
}

function hotkeyQuantity(binding) {
  if (isNum(binding.quantity) && binding.quantity !== 0) return binding.quantity;
  return typedQuantity();
}

function hotkeyOffset(binding) {
  return isNum(binding.price_offset) ? binding.price_offset : 0;
}

async function closeByHotkey(binding, symbol, fraction) {
  const wording = fraction === 1 ? 'Closing' : 'Closing half';
  const price = limitPrice(quoteOf(symbol), closeSide(symbol), hotkeyOffset(binding));
  setOrderStatus(price ? `${wording} ${symbol} @ ${price}...` : `${wording} ${symbol}...`);
  await invoke('close_symbol_position', { symbol, fraction, price });
  setOrderStatus(fraction === 1 ? `Closed ${symbol}` : `Closed half ${symbol}`);
}

async function limitByHotkey(binding, symbol, side) {
  const quantity = hotkeyQuantity(binding);
  if (!(quantity > 0)) return setOrderStatus('No quantity');
  const price = limitPrice(quoteOf(symbol), side, hotkeyOffset(binding));
  if (price === null) return setOrderStatus('No price data');
  const [doing, done] = side === 'BUY' ? ['Buying', 'Bought'] : ['Selling', 'Sold'];
  setOrderStatus(`${doing} ${quantity} ${symbol} @ ${price}...`);
  await invoke('place_order', { symbol, side, orderType: 'LIMIT', quantity, price, tif: 'DAY' });
  setOrderStatus(`${done} ${quantity} ${symbol} @ ${price}`);
}

async function marketByHotkey(binding, symbol, side) {
  const quantity = hotkeyQuantity(binding);
  if (!(quantity > 0)) return setOrderStatus('No quantity');
  const [doing, done] = side === 'BUY' ? ['Buying', 'Bought'] : ['Selling', 'Sold'];
  setOrderStatus(`${doing} ${quantity} ${symbol}...`);
  await invoke('place_order', { symbol, side, orderType: 'MARKET', quantity, price: null, tif: 'DAY' });
  setOrderStatus(`${done} ${quantity} ${symbol}`);
}

function fillFromBuyingPower(fraction, symbol) {
  const answer = sharesForBuyingPower(buyingPower(), fraction, quoteOf(symbol));
  if (answer.missing) return setOrderStatus(answer.missing);
  setQuantity(answer.quantity);
  setOrderStatus(`${Math.round(fraction * 100)}% BP = ${answer.quantity} shares @ $${answer.sharePrice.toFixed(2)}`);
  return undefined;
}

// trades: the action sends an order, so it waits for a live feed.
const HOTKEY_ACTIONS = new Map([
  ['close_position', { trades: true, run: (b, sym) => closeByHotkey(b, sym, 1.0) }],
  ['close_half', { trades: true, run: (b, sym) => closeByHotkey(b, sym, 0.5) }],
  ['limit_buy', { trades: true, run: (b, sym) => limitByHotkey(b, sym, 'BUY') }],
  ['limit_sell', { trades: true, run: (b, sym) => limitByHotkey(b, sym, 'SELL') }],
  ['market_buy', { trades: true, run: (b, sym) => marketByHotkey(b, sym, 'BUY') }],
  ['market_sell', { trades: true, run: (b, sym) => marketByHotkey(b, sym, 'SELL') }],
  ['fill_half_bp', { trades: false, run: (b, sym) => fillFromBuyingPower(0.5, sym) }],
  ['fill_full_bp', { trades: false, run: (b, sym) => fillFromBuyingPower(1.0, sym) }],
]);

export async function dispatchHotkey(binding) {
  const symbol = orderBarSymbol();
  if (!symbol) return setOrderStatus('Enter symbol first');
  if (!isConnected()) return setOrderStatus('Not connected');
  const action = HOTKEY_ACTIONS.get(binding.action);
  if (!action) return setOrderStatus(`Unknown action: ${binding.action}`);
  if (action.trades && feedLost()) return setOrderRefusal(FEED_LOST_REFUSAL);
  try {
    await action.run(binding, symbol);
  } catch (err) {
    setOrderFailure('Error: ', err);
  }
  return undefined;
}
