// The order bar: the symbol with its name, borrow badge and quote, the side, type, quantity,
// price and time in force of a manual order, SEND, and the status line of every order action.
import { invoke, errorText } from './bridge.js';
import { byId, span } from './dom.js';
import { farSidePrice } from './prices.js';
import { quoteOf, hasQuote, quoteParts } from './quotes.js';
import { isConnected } from './connection.js';

const SYMBOL_LOOKUP_DELAY_MS = 350;
const PRICE_OPACITY_LIMIT = '1';
const PRICE_OPACITY_MARKET = '0.4';
const EASY_TO_BORROW_FIELDS = ['VELOCITY_EASY_TO_BORROW', 'VISION_EASY_TO_BORROW'];

const el = {
  symbol: byId('ob-symbol'),
  borrow: byId('ob-borrow'),
  symbolName: byId('ob-symbol-name'),
  quote: byId('ob-quote'),
  buy: byId('ob-buy'),
  sell: byId('ob-sell'),
  type: byId('ob-type'),
  qty: byId('ob-qty'),
  price: byId('ob-price'),
  tif: byId('ob-tif'),
  send: byId('ob-send'),
  status: byId('ob-status'),
};

const lookup = { timer: null, seq: 0 };

export function setOrderStatus(text) {
  el.status.textContent = text;
}

// The symbol every order of the bar and of the hotkeys is for.
export function orderBarSymbol() {
  return el.symbol.value.trim().toUpperCase();
}

export function typedQuantity() {
  const typed = parseFloat(el.qty.value);
  return Number.isNaN(typed) ? 0 : typed;
}

export function setQuantity(quantity) {
  el.qty.value = String(quantity);
}

function drawQuoteLine(symbol) {
  el.quote.replaceChildren(...quoteParts(quoteOf(symbol)).map(([text, className]) => span(text, className)));
}

// After new prices: the quote line follows the symbol's newest quote.
export function redrawQuoteLine() {
  const symbol = orderBarSymbol();
  if (symbol && hasQuote(symbol)) drawQuoteLine(symbol);
}

function isBuySide() {
  return el.buy.classList.contains('active');
}

function setSide(side) {
  el.buy.classList.toggle('active', side === 'BUY');
  el.sell.classList.toggle('active', side === 'SELL');
}

export function enterSide(side) {
  setSide(side);
  const symbol = orderBarSymbol();
  const price = symbol ? farSidePrice(quoteOf(symbol), side) : null;
  if (price !== null) el.price.value = price.toFixed(2);
  el.symbol.focus();
}

function onTypeChange() {
  const limit = el.type.value === 'LIMIT';
  el.price.disabled = !limit;
  el.price.style.opacity = limit ? PRICE_OPACITY_LIMIT : PRICE_OPACITY_MARKET;
}

function showBorrowStatus(status) {
  if (status === null || status === undefined) {
    el.borrow.textContent = '';
    el.borrow.className = '';
    return;
  }
  el.borrow.textContent = String(status);
  el.borrow.className = status === 'ETB' ? 'etb' : 'htb';
}

function isEasyToBorrow(fields) {
  return EASY_TO_BORROW_FIELDS.some((name) => fields[name] === 'true');
}

// The borrow badge of the bar's symbol, from the instruments of a state.
export function drawBorrowFromInstruments(instruments) {
  const symbol = orderBarSymbol();
  if (!symbol) return;
  const instrument = instruments.find((item) => item && item.symbol === symbol);
  if (!instrument || !instrument.additionalFields || typeof instrument.additionalFields !== 'object') return;
  showBorrowStatus(isEasyToBorrow(instrument.additionalFields) ? 'ETB' : 'HTB');
}

function cancelLookup() {
  clearTimeout(lookup.timer);
  lookup.timer = null;
  lookup.seq += 1;
}

function onSymbolInput() {
  cancelLookup();
  const query = el.symbol.value.trim();
  if (!query) {
    el.symbolName.textContent = '';
    return;
  }
  lookup.timer = setTimeout(() => lookupSymbol(query), SYMBOL_LOOKUP_DELAY_MS);
}

function onSymbolKeyDown(event) {
  if (event.key !== 'Enter') return;
  event.preventDefault();
  cancelLookup();
  const query = el.symbol.value.trim();
  if (query) lookupSymbol(query);
}

// Only the newest lookup may write: an older answer arriving late would describe another symbol.
async function lookupSymbol(query) {
  const seq = ++lookup.seq;
  let info;
  try {
    info = await invoke('search_symbol', { query });
  } catch (err) {
    if (seq === lookup.seq) el.symbolName.textContent = '';
    return;
  }
  if (seq !== lookup.seq) return;
  if (!info) {
    el.symbolName.textContent = '';
    showBorrowStatus(null);
    return;
  }
  const symbol = info.symbol ? String(info.symbol) : query.toUpperCase();
  el.symbolName.textContent = info.description ? String(info.description) : symbol;
  showBorrowStatus(info.borrow_status);
  drawQuoteLine(symbol);
  if (isConnected()) invoke('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
}

async function handlePlaceOrder() {
  const symbol = orderBarSymbol();
  const side = isBuySide() ? 'BUY' : 'SELL';
  const orderType = el.type.value;
  const quantity = parseFloat(el.qty.value);
  const price = orderType === 'LIMIT' ? parseFloat(el.price.value) : null;
  const tif = el.tif.value;
  if (!symbol) return setOrderStatus('Enter symbol');
  if (!(quantity > 0)) return setOrderStatus('Enter quantity');
  if (orderType === 'LIMIT' && !(price > 0)) return setOrderStatus('Enter price');
  setOrderStatus('Sending...');
  el.send.disabled = true;
  try {
    await invoke('place_order', { symbol, side, orderType, quantity, price, tif });
    setOrderStatus('Order sent');
  } catch (err) {
    setOrderStatus(`Error: ${errorText(err)}`);
  }
  el.send.disabled = false;
}

export function bindOrderBar() {
  el.buy.addEventListener('click', () => setSide('BUY'));
  el.sell.addEventListener('click', () => setSide('SELL'));
  el.type.addEventListener('change', onTypeChange);
  el.symbol.addEventListener('input', onSymbolInput);
  el.symbol.addEventListener('keydown', onSymbolKeyDown);
  el.send.addEventListener('click', handlePlaceOrder);
}
