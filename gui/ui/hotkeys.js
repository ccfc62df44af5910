// The trading hotkeys: loaded from the program, each one an order (or a quantity) for the
// symbol in the order bar, priced off that symbol's quote.
import { invoke } from './bridge.js';
import { isNum } from './format.js';
import { CLOSE_OFFSET, limitPrice, sharesForBuyingPower } from './prices.js';
import { quoteOf, staleQuoteRefusal } from './quotes.js';
import { isConnected } from './connection.js';
import { orderBarSymbol, setOrderFailure, setOrderNotice, setOrderRefusal, setOrderStatus, setQuantity, typedQuantity } from './order_bar.js';
import { feedLost, linkRefusal } from './link_health.js';
import { buyingPower } from './account.js';
import { armFlattenAll } from './flatten_confirm.js';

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

function closeOffset(binding) {
  return isNum(binding.price_offset) ? binding.price_offset : CLOSE_OFFSET;
}

// The program prices a close off its own quote, nets what already works to close, and answers
// what it sent ("Sent SELL 50 AAPL LMT 149.98"); the fill is told when the broker reports it.
async function closeByHotkey(binding, symbol, fraction) {
  setOrderStatus(fraction === 1 ? `Closing ${symbol}...` : `Closing half ${symbol}...`);
  setOrderNotice('sent', await invoke('close_symbol_position', { symbol, fraction, offset: closeOffset(binding) }));
}

async function limitByHotkey(binding, symbol, side) {
  const quantity = hotkeyQuantity(binding);
  if (!(quantity > 0)) return setOrderStatus('No quantity');
  const stale = staleQuoteRefusal(symbol);
  if (stale) return setOrderRefusal(stale);
  const price = limitPrice(quoteOf(symbol), side, hotkeyOffset(binding));
  if (price === null) return setOrderStatus('No price data');
  setOrderStatus(`Sending ${side} ${quantity} ${symbol} LMT ${price}...`);
  setOrderNotice('sent', await invoke('place_order', { symbol, side, orderType: 'LIMIT', quantity, price, tif: 'DAY' }));
  return undefined;
}

async function marketByHotkey(binding, symbol, side) {
  const quantity = hotkeyQuantity(binding);
  if (!(quantity > 0)) return setOrderStatus('No quantity');
  setOrderStatus(`Sending ${side} ${quantity} ${symbol} MKT...`);
  setOrderNotice('sent', await invoke('place_order', { symbol, side, orderType: 'MARKET', quantity, price: null, tif: 'DAY' }));
  return undefined;
}

async function cancelByHotkey(symbol) {
  setOrderStatus(symbol ? `Cancelling ${symbol} orders...` : 'Cancelling all orders...');
  setOrderNotice('sent', await invoke('cancel_orders', symbol ? { symbol } : {}));
}

async function flattenByHotkey(binding, symbol) {
  setOrderStatus(symbol ? `Flattening ${symbol}...` : 'Flattening...');
  const args = { offset: closeOffset(binding) };
  if (symbol) args.symbol = symbol;
  setOrderNotice('sent', await invoke('flatten', args));
}

// Everything at once asks for the same key again within a moment, and says what it will do.
async function flattenAllByHotkey(binding) {
  const armed = await armFlattenAll(binding.key);
  if (!armed.confirmed) return setOrderNotice('prompt', armed.prompt);
  return flattenByHotkey(binding, null);
}

function fillFromBuyingPower(fraction, symbol) {
  const answer = sharesForBuyingPower(buyingPower(), fraction, quoteOf(symbol));
  if (answer.missing) return setOrderStatus(answer.missing);
  setQuantity(answer.quantity);
  setOrderStatus(`${Math.round(fraction * 100)}% BP = ${answer.quantity} shares @ $${answer.sharePrice.toFixed(2)}`);
  return undefined;
}

// trades: the action sends an order, so it waits for a live feed. account: it acts on the whole
// account, so it needs no symbol in the order bar.
const HOTKEY_ACTIONS = new Map([
  ['cancel_symbol', { trades: true, run: (b, sym) => cancelByHotkey(sym) }],
  ['cancel_all', { trades: true, account: true, run: () => cancelByHotkey(null) }],
  ['flatten_symbol', { trades: true, run: (b, sym) => flattenByHotkey(b, sym) }],
  ['flatten_all', { trades: true, account: true, run: (b) => flattenAllByHotkey(b) }],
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
  const action = HOTKEY_ACTIONS.get(binding.action);
  if (!symbol && !(action && action.account)) return setOrderStatus('Enter symbol first');
  if (!isConnected()) return setOrderStatus('Not connected');
  if (!action) return setOrderStatus(`Unknown action: ${binding.action}`);
  if (action.trades && feedLost()) return setOrderRefusal(linkRefusal());
  try {
    await action.run(binding, symbol);
  } catch (err) {
    setOrderFailure('Error: ', err);
  }
  return undefined;
}
