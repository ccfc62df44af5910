// The order bar: the symbol with its name, borrow badge and quote, the side, type, quantity,
// price and time in force of a manual order, SEND, and the status line of every order action.
import { invoke, errorText } from './bridge.js';
import { byId, span, setText, setClass } from './dom.js';
import { arrangeChildren } from './child_order.js';
import { farSidePrice } from './prices.js';
import { watchSymbol } from './market_watch.js';
import { quoteOf, quoteParts, quoteLooksOld, staleQuoteRefusal } from './quotes.js';
import { isConnected } from './connection.js';
import { feedLost, linkRefusal } from './link_health.js';

const SYMBOL_LOOKUP_DELAY_MS = 350;
const PRICE_OPACITY_LIMIT = '1';
const PRICE_OPACITY_MARKET = '0.4';
const EASY_TO_BORROW_FIELDS = ['VELOCITY_EASY_TO_BORROW', 'VISION_EASY_TO_BORROW'];
// A quote ages while nothing arrives: its line is drawn again this often.
const QUOTE_AGE_TICK_MS = 1000;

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

// The quote line's parts on screen, by their class: a new quote writes only the parts it changed.
const quoteLine = new Map();

// The price the field got from the quote (keys "b" and "s"), until the trader types another.
const prefilled = { price: null };

const lookup = {
  timer: null,
  seq: 0,
  // The answer of a lookup that named another symbol than the field's, on offer until taken
  // with Tab or the field changes.
  suggestion: null,
};

// The status line's kinds beyond a plain text, each with its own colour.
const STATUS_KINDS = ['refusal', 'sent', 'prompt', 'fill', 'unconfirmed', 'settled', 'closed'];

export function setOrderStatus(text) {
  el.status.textContent = text;
  el.status.classList.remove(...STATUS_KINDS);
}

// What the program says as the broker's lists move: a fill, a close done, an order's fate.
export function setOrderNotice(kind, text) {
  setOrderStatus(text);
  if (STATUS_KINDS.includes(kind)) el.status.classList.add(kind);
}

// A sentence that says why nothing went out, shown whole rather than cut short.
export function setOrderRefusal(text) {
  setOrderStatus(text);
  el.status.classList.add('refusal');
}

// A failed order command. A refusal by the trader's own risk limits is a sentence of its own
// ("Blocked: …"), shown whole as it stands rather than as an error.
export function setOrderFailure(prefix, err) {
  const text = errorText(err);
  if (text.startsWith('Unconfirmed: ') || text.includes('; Unconfirmed: ')) return setOrderNotice('unconfirmed', text);
  if (!text.startsWith('Blocked: ')) return setOrderStatus(`${prefix}${text}`);
  setOrderRefusal(text);
  return undefined;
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

function drawQuoteParts(parts) {
  const shown = new Map();
  for (const [text, className] of parts) {
    const part = quoteLine.get(className) || span(text, className);
    setText(part, text);
    shown.set(className, part);
  }
  quoteLine.clear();
  for (const [className, part] of shown) quoteLine.set(className, part);
  arrangeChildren(el.quote, [...shown.values()]);
}

function drawQuoteLine(symbol) {
  const quote = quoteOf(symbol);
  const now = Date.now();
  drawQuoteParts(quoteParts(quote, now));
  el.quote.classList.toggle('quote-old', quoteLooksOld(quote, now));
}

// After new prices: the quote line follows the newest quote of the field's symbol, and shows
// nothing while that symbol has none.
export function redrawQuoteLine() {
  drawQuoteLine(orderBarSymbol());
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
  if (price !== null) {
    el.price.value = price.toFixed(2);
    prefilled.price = el.price.value;
  }
  el.symbol.focus();
}

function onTypeChange() {
  const limit = el.type.value === 'LIMIT';
  el.price.disabled = !limit;
  el.price.style.opacity = limit ? PRICE_OPACITY_LIMIT : PRICE_OPACITY_MARKET;
}

function showBorrowStatus(status) {
  if (status === null || status === undefined) {
    setText(el.borrow, '');
    setClass(el.borrow, '');
    return;
  }
  setText(el.borrow, String(status));
  setClass(el.borrow, status === 'ETB' ? 'etb' : 'htb');
}

// "ETB" or "HTB" from an instrument's extra fields; nothing when they hold no borrow key.
function borrowStatusOf(fields) {
  const present = EASY_TO_BORROW_FIELDS.filter((name) => Object.prototype.hasOwnProperty.call(fields, name));
  if (present.length === 0) return null;
  return present.some((name) => fields[name] === 'true') ? 'ETB' : 'HTB';
}

// The borrow badge of the bar's symbol, from the instruments of a state.
export function drawBorrowFromInstruments(instruments) {
  const symbol = orderBarSymbol();
  if (!symbol) return;
  const instrument = instruments.find((item) => item && item.symbol === symbol);
  if (!instrument || !instrument.additionalFields || typeof instrument.additionalFields !== 'object') return;
  const status = borrowStatusOf(instrument.additionalFields);
  if (status !== null) showBorrowStatus(status);
}

function cancelLookup() {
  clearTimeout(lookup.timer);
  lookup.timer = null;
  lookup.seq += 1;
}

function showSymbolName(text, className) {
  el.symbolName.textContent = text;
  el.symbolName.className = className;
}

// What the bar shows about a symbol belongs to the symbol in the field: an edit takes it all away.
function clearSymbolDetails() {
  lookup.suggestion = null;
  showSymbolName('', '');
  showBorrowStatus(null);
  drawQuoteParts([]);
  el.quote.classList.remove('quote-old');
  el.price.value = '';
  prefilled.price = null;
}

function onSymbolInput() {
  cancelLookup();
  clearSymbolDetails();
  const query = el.symbol.value.trim();
  if (!query) return;
  lookup.timer = setTimeout(() => lookupSymbol(query), SYMBOL_LOOKUP_DELAY_MS);
}

function onSymbolKeyDown(event) {
  if (event.key === 'Tab' && !event.shiftKey && lookup.suggestion) {
    event.preventDefault();
    takeSuggestion();
    return;
  }
  if (event.key !== 'Enter') return;
  event.preventDefault();
  cancelLookup();
  const query = el.symbol.value.trim();
  if (query) lookupSymbol(query);
}

function showSymbol(symbol, info) {
  showSymbolName(info.description ? String(info.description) : symbol, '');
  showBorrowStatus(info.borrow_status);
  drawQuoteLine(symbol);
  if (isConnected()) {
    invoke('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
    watchSymbol(symbol);
  }
}

// The trader takes the suggested symbol: it goes into the field, and then onto the screen.
function takeSuggestion() {
  const { symbol, info } = lookup.suggestion;
  cancelLookup();
  clearSymbolDetails();
  el.symbol.value = symbol;
  showSymbol(symbol, info);
}

function offerSuggestion(symbol, info) {
  lookup.suggestion = { symbol, info };
  const description = info.description ? ` \u00b7 ${String(info.description)}` : '';
  showSymbolName(`Tab \u2192 ${symbol}${description}`, 'suggestion');
}

// Only the newest lookup may write: an older answer arriving late would describe another symbol.
async function lookupSymbol(query) {
  const seq = ++lookup.seq;
  let info;
  try {
    info = await invoke('search_symbol', { query });
  } catch (err) {
    if (seq === lookup.seq) {
      lookup.suggestion = null;
      showSymbolName('', '');
    }
    return;
  }
  if (seq !== lookup.seq) return;
  if (!info) {
    lookup.suggestion = null;
    showSymbolName('', '');
    showBorrowStatus(null);
    return;
  }
  // The lookup also matches by prefix: another symbol than the field's is only a suggestion.
  const symbol = info.symbol ? String(info.symbol) : query.toUpperCase();
  if (symbol.toUpperCase() === query.toUpperCase()) showSymbol(symbol, info); else offerSuggestion(symbol, info);
}

async function handlePlaceOrder() {
  const symbol = orderBarSymbol();
  const side = isBuySide() ? 'BUY' : 'SELL';
  const orderType = el.type.value;
  const quantity = parseFloat(el.qty.value);
  const price = orderType === 'LIMIT' ? parseFloat(el.price.value) : null;
  const tif = el.tif.value;
  if (feedLost()) return setOrderRefusal(linkRefusal());
  if (!symbol) return setOrderStatus('Enter symbol');
  if (!(quantity > 0)) return setOrderStatus('Enter quantity');
  if (orderType === 'LIMIT' && !(price > 0)) return setOrderStatus('Enter price');
  // A price the quote filled in is only as good as the quote; one the trader typed is theirs.
  if (orderType === 'LIMIT' && el.price.value === prefilled.price) {
    const refusal = staleQuoteRefusal(symbol);
    if (refusal) return setOrderRefusal(refusal);
  }
  setOrderStatus('Sending...');
  el.send.disabled = true;
  try {
    // The program answers what it sent ("Sent BUY 3 MSFT LMT 12.50"); fills are told as they come.
    setOrderNotice('sent', await invoke('place_order', { symbol, side, orderType, quantity, price, tif }));
  } catch (err) {
    setOrderFailure('Error: ', err);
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
  el.price.addEventListener('input', () => { prefilled.price = null; });
  setInterval(redrawQuoteLine, QUOTE_AGE_TICK_MS);
}
