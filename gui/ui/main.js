'use strict';

(function () {

  // ---------- Constants ----------

  const SYMBOL_LOOKUP_DELAY_MS = 350;
  const SPLASH_TIMEOUT_MS = 4000;
  const SPLASH_KEY_GRACE_MS = 50;
  const SPLASH_FADE_MS = 300;
  const FOOTER_TIME_INTERVAL_MS = 1000;
  const COUNTDOWN_TICK_MS = 1000;
  const COUNTDOWN_WARNING_S = 30;
  const COUNTDOWN_URGENT_S = 10;
  const MIN_SECTION_SHARE = 0.15;
  const LOT_DUST = 0.0001;
  const CLOSE_BUTTON_OFFSET = 0.05;
  const PRICE_OPACITY_LIMIT = '1';
  const PRICE_OPACITY_MARKET = '0.4';
  const JOIN_DOT = ' \u00b7 ';
  const ELLIPSIS = '\u2026';

  const THEMES = [
    { name: 'default', label: 'Default' },
    { name: 'terminal', label: 'Terminal Green' },
    { name: 'cyberpunk', label: 'Neon Cyberpunk' },
    { name: 'blood', label: 'Blood Red' },
    { name: 'metal', label: 'Metal' },
  ];

  const BROKER_LABELS = new Map([['dxtrade', 'dxTrade'], ['ibkr', 'IBKR']]);

  const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

  const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);
  const LOCATE_DONE_STATUSES = new Set(['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED']);
  const LOCATE_STATUS_CLASSES = new Map([
    ['ACCEPTED', 'gain'], ['DECLINED', 'loss'], ['FAILED', 'loss'], ['EXPIRED', 'loss'], ['QUOTED', 'quoted'],
  ]);
  const EASY_TO_BORROW_FIELDS = ['VELOCITY_EASY_TO_BORROW', 'VISION_EASY_TO_BORROW'];

  const HOTKEY_LABELS = new Map([
    ['limit_buy', 'Limit Buy'], ['limit_sell', 'Limit Sell'],
    ['market_buy', 'Market Buy'], ['market_sell', 'Market Sell'],
    ['close_position', 'Close Position'], ['close_half', 'Close Half'],
    ['fill_half_bp', '50% Buying Power'], ['fill_full_bp', '100% Buying Power'],
  ]);

  const APP_KEY_HELP = [
    ['Esc', 'Config'], ['c', 'Connect'], ['d', 'Disconnect'], ['b', 'Buy mode'], ['s', 'Sell mode'],
    ['l', 'Locate pane'], ['r', 'Refresh'], ['t', 'Cycle theme'], ['?', 'This screen'],
  ];

  // ---------- Page state ----------

  const page = {
    connected: false,
    configOpen: false,
    brokerLabel: 'Disconnected',
    splashOpen: false,
    hotkeyMap: new Map(),
    currentPrices: new Map(),
    currentMetrics: null,
    cachedPositions: new Map(),
    sessionOrders: new Map(),
    themeIndex: 0,
    accountIdList: null,
    footerTimer: null,
    drawSeq: 0,
    // The newest state not yet drawn; the screen follows it once per frame.
    pendingState: null,
    frameRequested: false,
    // Set when the session order history changed since the orders table was last built.
    ordersChanged: true,
    drawnPositions: null,
    quoteLineOwed: false,
    mergedOrders: null,
  };

  const locate = {
    open: false,
    active: null,
    history: [],
    timer: null,
    destinations: [],
    // Requests this page declined on expiry: later states may still report them as quoted
    // until the broker catches up, and must not bring the quote (and another decline) back.
    expired: new Set(),
  };

  // ---------- Elements ----------

  const byId = (id) => document.getElementById(id);

  const el = {
    connectBtn: byId('connect-btn'),
    statusDot: byId('status-dot'),
    statusText: byId('status-text'),
    locateToggle: byId('locate-toggle'),
    accountSelect: byId('account-select'),
    accountDesc: byId('account-desc'),
    metrics: {
      equity: byId('m-equity'), bp: byId('m-bp'), openPl: byId('m-openpl'),
      dayRpl: byId('m-dayrpl'), margin: byId('m-margin'),
    },
    orderBar: byId('order-bar'),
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
    orderStatus: byId('ob-status'),
    mainArea: byId('main-area'),
    positionsSection: byId('positions-section'),
    posCount: byId('pos-count'),
    positionsBody: byId('positions-body'),
    positionsEmpty: byId('positions-empty'),
    resizeHandle: byId('resize-handle'),
    ordersSection: byId('orders-section'),
    ordCount: byId('ord-count'),
    ordersBody: byId('orders-body'),
    ordersEmpty: byId('orders-empty'),
    locatePane: byId('locate-pane'),
    locateClose: byId('locate-close'),
    locSymbol: byId('loc-symbol'),
    locQty: byId('loc-qty'),
    locDest: byId('loc-dest'),
    locSubmit: byId('loc-submit'),
    locStatus: byId('loc-status'),
    locateQuote: byId('locate-quote'),
    lqSymbol: byId('lq-symbol'),
    lqCountdown: byId('lq-countdown'),
    lqAvail: byId('lq-avail'),
    lqRate: byId('lq-rate'),
    lqTotal: byId('lq-total'),
    lqAccept: byId('lq-accept'),
    lqDecline: byId('lq-decline'),
    locateBody: byId('locate-body'),
    locateEmpty: byId('locate-empty'),
    lastUpdate: byId('last-update'),
    splash: byId('hotkey-splash'),
    splashAppKeys: byId('splash-app-keys'),
    splashTradeKeys: byId('splash-trade-keys'),
    configModal: byId('config-modal'),
    configForm: byId('config-form'),
    cfgBroker: byId('cfg-broker'),
    cfgDxtradeFields: byId('cfg-dxtrade-fields'),
    cfgIbkrFields: byId('cfg-ibkr-fields'),
    cfgUrl: byId('cfg-url'),
    cfgUser: byId('cfg-user'),
    cfgPass: byId('cfg-pass'),
    cfgPassToggle: byId('cfg-pass-toggle'),
    cfgAccount: byId('cfg-account'),
    cfgGateway: byId('cfg-gateway'),
    cfgClientId: byId('cfg-client-id'),
    cfgAllowLive: byId('cfg-allow-live'),
    cfgCancel: byId('cfg-cancel'),
  };

  // ---------- Bridge to the program ----------

  function invoke(name, args) {
    return window.tallyvox.invoke(name, args || {});
  }

  function listen(event, handler) {
    const guarded = (payload) => {
      try {
        handler(payload);
      } catch (err) {
        console.error(`Failed to handle ${event}:`, err);
      }
    };
    return Promise.resolve(window.tallyvox.listen(event, guarded))
      .catch((err) => console.error(`Failed to listen to ${event}:`, err));
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  // ---------- Formatting ----------

  function isNum(value) {
    return typeof value === 'number' && Number.isFinite(value);
  }

  function textOf(value) {
    return value === null || value === undefined ? '' : String(value);
  }

  function fmt(value) {
    return isNum(value) ? value.toFixed(2) : '--';
  }

  function fixedOr(value, digits, fallback) {
    return isNum(value) ? value.toFixed(digits) : fallback;
  }

  function grouped(value) {
    return (isNum(value) ? value : 0).toLocaleString();
  }

  // One formatter for every row: toLocaleTimeString builds a new one per call.
  const timeFormat = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });

  function timeOfDay(text) {
    if (!text) return '--';
    const date = new Date(text);
    return Number.isNaN(date.getTime()) ? '--' : timeFormat.format(date);
  }

  // Equality of parsed JSON values.
  function sameJson(a, b) {
    if (a === b) return true;
    if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
    if (Array.isArray(a)) {
      if (!Array.isArray(b) || a.length !== b.length) return false;
      for (let i = 0; i < a.length; i += 1) if (!sameJson(a[i], b[i])) return false;
      return true;
    }
    if (Array.isArray(b)) return false;
    const keys = Object.keys(a);
    if (keys.length !== Object.keys(b).length) return false;
    for (const key of keys) {
      if (!Object.prototype.hasOwnProperty.call(b, key) || !sameJson(a[key], b[key])) return false;
    }
    return true;
  }

  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }

  function setClass(element, className) {
    if (element.className !== className) element.className = className;
  }

  // Cents, halves up, on the decimal value: 1.005 must give 1.01 although 1.005 * 100 is 100.4999… in binary.
  function roundToCents(value) {
    return Math.round(Number((value * 100).toPrecision(12))) / 100;
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text;
    if (className) td.className = className;
    return td;
  }

  function rowButton(label, className, onClick) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = className;
    button.textContent = label;
    button.addEventListener('click', onClick);
    return button;
  }

  function show(element, display) {
    element.style.display = display || '';
  }

  function hide(element) {
    element.style.display = 'none';
  }

  function isShown(element) {
    return element.style.display !== 'none';
  }

  // ---------- Status lines ----------

  function setOrderStatus(text) {
    el.orderStatus.textContent = text;
  }

  function setStatusText(text) {
    el.statusText.textContent = text;
  }

  // ---------- Quotes and prices ----------

  function orderBarSymbol() {
    return el.symbol.value.trim().toUpperCase();
  }

  // The quote's own side, or the last price when that side is absent or zero.
  function sideOrLast(value, last) {
    if (isNum(value) && value !== 0) return value;
    return isNum(last) ? last : null;
  }

  function getLimitPrice(symbol, side, offset) {
    const quote = page.currentPrices.get(symbol);
    if (!quote) return null;
    const base = side === 'BUY' ? sideOrLast(quote.bid, quote.last) : sideOrLast(quote.ask, quote.last);
    if (base === null) return null;
    return roundToCents(side === 'BUY' ? base + offset : base - offset);
  }

  function cachedQuantity(symbol) {
    return page.cachedPositions.get(symbol) || 0;
  }

  function closeSide(symbol) {
    return cachedQuantity(symbol) > 0 ? 'SELL' : 'BUY';
  }

  function quotePart(text, className) {
    const span = document.createElement('span');
    span.textContent = text;
    if (className) span.className = className;
    return span;
  }

  function drawQuoteLine(symbol) {
    const quote = page.currentPrices.get(symbol);
    const parts = [];
    if (quote) {
      if (isNum(quote.bid)) parts.push(quotePart(quote.bid.toFixed(2), 'bid'));
      if (isNum(quote.bid) && isNum(quote.ask)) parts.push(quotePart(' / ', 'quote-sep'));
      if (isNum(quote.ask)) parts.push(quotePart(quote.ask.toFixed(2), 'ask'));
      if (isNum(quote.last)) parts.push(quotePart(`Last: ${quote.last.toFixed(2)}`, 'last'));
    }
    el.quote.replaceChildren(...parts);
  }

  // ---------- Key text ----------

  function normalizeKeyEvent(event) {
    if (MODIFIER_KEYS.has(event.key)) return null;
    const words = [];
    if (event.ctrlKey) words.push('Ctrl');
    if (event.altKey) words.push('Alt');
    if (event.shiftKey) words.push('Shift');
    words.push(/^[a-z]$/.test(event.key) ? event.key.toUpperCase() : event.key);
    return words.join('+');
  }

  // ---------- Key handling ----------

  const always = () => true;
  const whenConnected = () => page.connected;
  const whenDisconnected = () => !page.connected;

  const APPLICATION_KEYS = new Map([
    ['?', { allowed: always, run: showSplash, prevent: true }],
    ['t', { allowed: always, run: cycleTheme, prevent: true }],
    ['c', { allowed: whenDisconnected, run: connect, prevent: false }],
    ['d', { allowed: whenConnected, run: disconnect, prevent: false }],
    ['b', { allowed: whenConnected, run: () => enterSide('BUY'), prevent: true }],
    ['s', { allowed: whenConnected, run: () => enterSide('SELL'), prevent: true }],
    ['l', { allowed: whenConnected, run: toggleLocatePane, prevent: true }],
    ['r', { allowed: whenConnected, run: refresh, prevent: true }],
  ]);

  function isTypingTarget(element) {
    if (!element) return false;
    const tag = element.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
  }

  function onKeyDown(event) {
    if (page.splashOpen) return;

    if (event.key === 'Escape') {
      event.preventDefault();
      if (page.configOpen) closeConfig(); else openConfig();
      return;
    }
    if (event.ctrlKey && event.key === 'w') {
      event.preventDefault();
      invoke('close_window').catch((err) => console.error('close_window failed:', err));
      return;
    }
    if (page.configOpen || isTypingTarget(document.activeElement)) return;

    const keyText = normalizeKeyEvent(event);
    const binding = keyText === null ? undefined : page.hotkeyMap.get(keyText);
    if (binding) {
      event.preventDefault();
      // A held key repeats; one physical press sends one order.
      if (!event.repeat) dispatchHotkey(binding);
      return;
    }

    const appKey = APPLICATION_KEYS.get(event.key);
    if (!appKey || !appKey.allowed()) return;
    if (appKey.prevent) event.preventDefault();
    appKey.run();
  }

  // ---------- Trading hotkeys ----------

  function hotkeyQuantity(binding) {
    if (isNum(binding.quantity) && binding.quantity !== 0) return binding.quantity;
    const typed = parseFloat(el.qty.value);
    return Number.isNaN(typed) ? 0 : typed;
  }

  function hotkeyOffset(binding) {
    return isNum(binding.price_offset) ? binding.price_offset : 0;
  }

  async function closeByHotkey(binding, symbol, fraction) {
    const wording = fraction === 1 ? 'Closing' : 'Closing half';
    const price = getLimitPrice(symbol, closeSide(symbol), hotkeyOffset(binding));
    setOrderStatus(price ? `${wording} ${symbol} @ ${price}...` : `${wording} ${symbol}...`);
    await invoke('close_symbol_position', { symbol, fraction, price });
    setOrderStatus(fraction === 1 ? `Closed ${symbol}` : `Closed half ${symbol}`);
  }

  async function limitByHotkey(binding, symbol, side) {
    const quantity = hotkeyQuantity(binding);
    if (!(quantity > 0)) return setOrderStatus('No quantity');
    const price = getLimitPrice(symbol, side, hotkeyOffset(binding));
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

  const HOTKEY_ACTIONS = new Map([
    ['close_position', (b, sym) => closeByHotkey(b, sym, 1.0)],
    ['close_half', (b, sym) => closeByHotkey(b, sym, 0.5)],
    ['limit_buy', (b, sym) => limitByHotkey(b, sym, 'BUY')],
    ['limit_sell', (b, sym) => limitByHotkey(b, sym, 'SELL')],
    ['market_buy', (b, sym) => marketByHotkey(b, sym, 'BUY')],
    ['market_sell', (b, sym) => marketByHotkey(b, sym, 'SELL')],
    ['fill_half_bp', () => fillFromBuyingPower(0.5)],
    ['fill_full_bp', () => fillFromBuyingPower(1.0)],
  ]);

  async function dispatchHotkey(binding) {
    const symbol = orderBarSymbol();
    if (!symbol) return setOrderStatus('Enter symbol first');
    if (!page.connected) return setOrderStatus('Not connected');
    const action = HOTKEY_ACTIONS.get(binding.action);
    if (!action) return setOrderStatus(`Unknown action: ${binding.action}`);
    try {
      await action(binding, symbol);
    } catch (err) {
      setOrderStatus(`Error: ${errorText(err)}`);
    }
  }

  function fillFromBuyingPower(fraction) {
    const symbol = orderBarSymbol();
    if (!symbol) return setOrderStatus('Enter symbol first');
    const buyingPower = page.currentMetrics ? page.currentMetrics.stockBuyingPower : null;
    if (!(isNum(buyingPower) && buyingPower > 0)) return setOrderStatus('No buying power data');
    const quote = page.currentPrices.get(symbol);
    const sharePrice = quote ? sideOrLast(quote.ask, quote.last) : null;
    if (!(sharePrice > 0)) return setOrderStatus('No price data');
    const quantity = Math.floor(buyingPower * fraction / sharePrice);
    if (!(quantity > 0)) return setOrderStatus('Qty too small');
    el.qty.value = String(quantity);
    setOrderStatus(`${Math.round(fraction * 100)}% BP = ${quantity} shares @ $${sharePrice.toFixed(2)}`);
  }

  // ---------- Loading hotkeys ----------

  async function loadHotkeys() {
    try {
      const bindings = await invoke('get_hotkeys');
      const map = new Map();
      for (const binding of Array.isArray(bindings) ? bindings : []) {
        if (binding && typeof binding.key === 'string') map.set(binding.key, binding);
      }
      page.hotkeyMap = map;
    } catch (err) {
      console.error('Failed to load hotkeys:', err);
    }
  }

  // ---------- Hotkey splash ----------

  const splash = { timeout: null, grace: null, fade: null };

  function splashRow(key, action) {
    const row = document.createElement('div');
    row.className = 'splash-row';
    const keySpan = document.createElement('span');
    keySpan.className = 'splash-key';
    keySpan.textContent = key;
    const actionSpan = document.createElement('span');
    actionSpan.className = 'splash-action';
    actionSpan.textContent = action;
    row.append(keySpan, actionSpan);
    return row;
  }

  function splashTitle(text) {
    const title = document.createElement('div');
    title.className = 'splash-col-title';
    title.textContent = text;
    return title;
  }

  function hotkeyLabel(binding) {
    const label = HOTKEY_LABELS.get(binding.action) || textOf(binding.action);
    return isNum(binding.quantity) && binding.quantity !== 0 ? `${label} (${binding.quantity})` : label;
  }

  function fillSplashColumns() {
    el.splashAppKeys.replaceChildren(splashTitle('App'), ...APP_KEY_HELP.map(([k, a]) => splashRow(k, a)));
    const bindings = [...page.hotkeyMap.values()];
    const rows = bindings.length
      ? bindings.map((b) => splashRow(b.key, hotkeyLabel(b)))
      : [splashRow('', 'No hotkeys configured')];
    el.splashTradeKeys.replaceChildren(splashTitle('Trading'), ...rows);
  }

  function onSplashKey(event) {
    event.preventDefault();
    event.stopImmediatePropagation();
    dismissSplash();
  }

  function showSplash() {
    fillSplashColumns();
    clearTimeout(splash.fade);
    el.splash.classList.remove('fade-out');
    show(el.splash, 'flex');
    page.splashOpen = true;
    splash.timeout = setTimeout(dismissSplash, SPLASH_TIMEOUT_MS);
    // Listening only after a moment keeps the key that opened the splash from closing it.
    splash.grace = setTimeout(() => window.addEventListener('keydown', onSplashKey, true), SPLASH_KEY_GRACE_MS);
  }

  function dismissSplash() {
    if (!page.splashOpen) return;
    page.splashOpen = false;
    clearTimeout(splash.timeout);
    clearTimeout(splash.grace);
    window.removeEventListener('keydown', onSplashKey, true);
    el.splash.classList.add('fade-out');
    splash.fade = setTimeout(() => {
      hide(el.splash);
      el.splash.classList.remove('fade-out');
    }, SPLASH_FADE_MS);
  }

  // ---------- Themes ----------

  function applyTheme(name) {
    if (!name || name === 'default') {
      document.documentElement.removeAttribute('data-theme');
    } else {
      document.documentElement.setAttribute('data-theme', name);
    }
    page.themeIndex = Math.max(0, THEMES.findIndex((theme) => theme.name === name));
  }

  function cycleTheme() {
    const next = THEMES[(page.themeIndex + 1) % THEMES.length];
    applyTheme(next.name);
    invoke('save_theme', { theme: next.name }).catch((err) => console.error('Failed to save theme:', err));
    setOrderStatus(`Theme: ${next.label}`);
  }

  // ---------- Connection controls ----------

  function brokerLabelOf(brokerType) {
    return BROKER_LABELS.get(brokerType) || brokerType;
  }

  function setBrokerField(brokerType) {
    el.cfgBroker.value = brokerType || 'dxtrade';
    showBrokerGroup();
    page.brokerLabel = brokerLabelOf(el.cfgBroker.value);
  }

  function onConnectClick() {
    if (page.connected) disconnect(); else connect();
  }

  async function connect() {
    // A connect already running owns the button; a second one would open a second session.
    if (el.connectBtn.disabled) return;
    el.connectBtn.disabled = true;
    try {
      const config = await invoke('get_config');
      setBrokerField(config && config.broker_type);
      setStatusText(`Connecting to ${page.brokerLabel}${ELLIPSIS}`);
      await invoke('connect');
    } catch (err) {
      setStatusText(`Error: ${errorText(err)}`);
      el.connectBtn.disabled = false;
      return;
    }
    invoke('get_short_locate_destinations')
      .then((list) => { if (Array.isArray(list) && list.length) setDestinations(list); })
      .catch(() => {});
  }

  async function disconnect() {
    el.connectBtn.disabled = true;
    clearSessionOrders();
    try {
      await invoke('disconnect');
    } catch (err) {
      setStatusText(`Error: ${errorText(err)}`);
    }
    el.connectBtn.disabled = false;
  }

  async function refresh() {
    setStatusText(`Refreshing${ELLIPSIS}`);
    try {
      await invoke('refresh');
      setStatusText('Refreshed');
    } catch (err) {
      setStatusText(`Refresh error: ${errorText(err)}`);
    }
  }

  function showConnected(connected) {
    page.connected = connected;
    el.statusDot.className = connected ? 'connected' : 'disconnected';
    page.brokerLabel = brokerLabelOf(el.cfgBroker.value);
    setStatusText(connected ? page.brokerLabel : 'Disconnected');
    el.connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
    el.connectBtn.className = connected ? 'connected' : '';
    el.connectBtn.disabled = false;
    el.orderBar.classList.toggle('hidden', !connected);
    if (connected) show(el.accountSelect); else hide(el.accountSelect);
  }

  function onConnectionStatus(payload) {
    const connected = Boolean(payload && payload.connected);
    showConnected(connected);
    if (!connected) clearScreenOnDisconnect();
  }

  function clearScreenOnDisconnect() {
    flushDraw();
    setOrderStatus('');
    el.accountSelect.replaceChildren();
    page.accountIdList = null;
    el.accountDesc.textContent = '';
    drawMetrics(null);
    showEmptyPositions();
    showEmptyOrders();
    resetLocate();
    clearTimeout(page.footerTimer);
    page.footerTimer = null;
    el.lastUpdate.textContent = '--';
  }

  // ---------- Order bar ----------

  const lookup = { timer: null, seq: 0 };

  function isBuySide() {
    return el.buy.classList.contains('active');
  }

  function setSide(side) {
    el.buy.classList.toggle('active', side === 'BUY');
    el.sell.classList.toggle('active', side === 'SELL');
  }

  function enterSide(side) {
    setSide(side);
    fillPriceFor(side);
    el.symbol.focus();
  }

  // A manual order is pre-priced on the far side of the spread.
  function fillPriceFor(side) {
    const symbol = orderBarSymbol();
    const quote = symbol ? page.currentPrices.get(symbol) : undefined;
    if (!quote) return;
    const price = side === 'BUY' ? sideOrLast(quote.ask, quote.last) : sideOrLast(quote.bid, quote.last);
    if (price !== null) el.price.value = price.toFixed(2);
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
    if (page.connected) invoke('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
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

  // ---------- Configuration dialog ----------

  function showBrokerGroup() {
    if (el.cfgBroker.value === 'dxtrade') {
      show(el.cfgDxtradeFields);
      hide(el.cfgIbkrFields);
    } else {
      hide(el.cfgDxtradeFields);
      show(el.cfgIbkrFields);
    }
  }

  function fillConfigForm(config) {
    el.cfgBroker.value = config.broker_type || 'dxtrade';
    showBrokerGroup();
    el.cfgUrl.value = textOf(config.base_url);
    el.cfgUser.value = textOf(config.username);
    el.cfgPass.value = textOf(config.password);
    el.cfgGateway.value = textOf(config.gateway_address);
    el.cfgClientId.value = textOf(config.client_id);
    el.cfgAccount.value = textOf(config.account_id);
    el.cfgAllowLive.checked = config.allow_live === true;
  }

  async function openConfig() {
    try {
      const config = await invoke('get_config');
      if (config) fillConfigForm(config);
    } catch (err) {
      console.error('Failed to load config:', err);
    }
    show(el.configModal, 'flex');
    page.configOpen = true;
    el.cfgUrl.focus();
  }

  function closeConfig() {
    hide(el.configModal);
    page.configOpen = false;
  }

  function togglePasswordVisibility() {
    el.cfgPass.type = el.cfgPass.type === 'password' ? 'text' : 'password';
  }

  function configFromForm() {
    const clientId = parseInt(el.cfgClientId.value, 10);
    return {
      broker_type: el.cfgBroker.value,
      base_url: el.cfgUrl.value.trim(),
      username: el.cfgUser.value.trim(),
      password: el.cfgPass.value,
      gateway_address: el.cfgGateway.value.trim(),
      client_id: Number.isNaN(clientId) ? null : clientId,
      account_id: el.cfgAccount.value.trim(),
      allow_live: el.cfgAllowLive.checked,
    };
  }

  async function onConfigSubmit(event) {
    event.preventDefault();
    try {
      await invoke('save_config', { config: configFromForm() });
      setStatusText('Config saved');
      closeConfig();
    } catch (err) {
      setStatusText(`Save failed: ${errorText(err)}`);
    }
  }

  // ---------- Resize handle ----------

  const drag = { active: false, lastY: 0, usable: 0, positionsShare: 0.5, ordersShare: 0.5 };

  function onHandleMouseDown(event) {
    event.preventDefault();
    drag.usable = el.mainArea.clientHeight - el.resizeHandle.offsetHeight;
    if (drag.usable <= 0) return;
    drag.active = true;
    drag.lastY = event.clientY;
    drag.positionsShare = el.positionsSection.offsetHeight / drag.usable;
    drag.ordersShare = el.ordersSection.offsetHeight / drag.usable;
    el.resizeHandle.classList.add('dragging');
    document.body.style.cursor = 'ns-resize';
    document.body.style.userSelect = 'none';
  }

  function onDragMove(event) {
    if (!drag.active) return;
    const delta = (event.clientY - drag.lastY) / drag.usable;
    drag.lastY = event.clientY;
    drag.positionsShare += delta;
    drag.ordersShare -= delta;
    if (drag.positionsShare < MIN_SECTION_SHARE) {
      drag.positionsShare = MIN_SECTION_SHARE;
      drag.ordersShare = 1 - MIN_SECTION_SHARE;
    }
    if (drag.ordersShare < MIN_SECTION_SHARE) {
      drag.ordersShare = MIN_SECTION_SHARE;
      drag.positionsShare = 1 - MIN_SECTION_SHARE;
    }
    el.positionsSection.style.flex = String(drag.positionsShare);
    el.ordersSection.style.flex = String(drag.ordersShare);
  }

  function onDragEnd() {
    if (!drag.active) return;
    drag.active = false;
    el.resizeHandle.classList.remove('dragging');
    document.body.style.cursor = '';
    document.body.style.userSelect = '';
  }

  // ---------- State update ----------

  // Every state is taken in (caches, order history, account, locate requests); the tables and
  // the quote line follow the newest state once per frame, which shows the same as drawing each.
  function onStateUpdate(payload) {
    if (!payload || !payload.state) return;
    takeState(payload.state);
    if (!page.frameRequested) {
      page.frameRequested = true;
      requestAnimationFrame(() => {
        page.frameRequested = false;
        flushDraw();
      });
    }
  }

  function drawState(state) {
    takeState(state);
    flushDraw();
  }

  function takeState(state) {
    if (state.metrics) page.currentMetrics = state.metrics;
    if (Array.isArray(state.positions)) cachePositions(state.positions);
    drawMetrics(state.metrics);
    if (mergeOrders(state.orders)) page.ordersChanged = true;
    drawAccountDescription(state.current_account);
    drawAccountSelector(state.accounts, state.current_account);
    if (state.prices && typeof state.prices === 'object') {
      cachePrices(state.prices);
      page.quoteLineOwed = true;
    }
    if (Array.isArray(state.short_locate_requests) && state.short_locate_requests.length) {
      takeLocateRequests(state.short_locate_requests);
    }
    if (Array.isArray(state.instruments)) drawBorrowFromInstruments(state.instruments);
    scheduleFooterTime();
    page.pendingState = state;
  }

  // Draws what the newest state taken in still owes the screen.
  function flushDraw() {
    const state = page.pendingState;
    if (!state) return;
    page.pendingState = null;
    drawPositions(state.positions);
    if (page.ordersChanged) updateOrders();
    if (page.quoteLineOwed) {
      page.quoteLineOwed = false;
      const symbol = orderBarSymbol();
      if (symbol && page.currentPrices.has(symbol)) drawQuoteLine(symbol);
    }
    markDrawn();
  }

  // A benchmark reads this to time an event's way onto the screen.
  function markDrawn() {
    page.drawSeq += 1;
    window.__tallyvoxDrawn = { seq: page.drawSeq, time: performance.now() };
  }

  function cachePositions(positions) {
    page.cachedPositions = new Map();
    for (const position of positions) {
      if (position && position.symbol) {
        page.cachedPositions.set(String(position.symbol), isNum(position.quantity) ? position.quantity : 0);
      }
    }
  }

  function cachePrices(prices) {
    for (const [symbol, quote] of Object.entries(prices)) {
      if (quote && typeof quote === 'object') page.currentPrices.set(symbol, quote);
    }
  }

  function isEasyToBorrow(fields) {
    return EASY_TO_BORROW_FIELDS.some((name) => fields[name] === 'true');
  }

  function drawBorrowFromInstruments(instruments) {
    const symbol = orderBarSymbol();
    if (!symbol) return;
    const instrument = instruments.find((item) => item && item.symbol === symbol);
    if (!instrument || !instrument.additionalFields || typeof instrument.additionalFields !== 'object') return;
    showBorrowStatus(isEasyToBorrow(instrument.additionalFields) ? 'ETB' : 'HTB');
  }

  function scheduleFooterTime() {
    if (page.footerTimer !== null) return;
    page.footerTimer = setTimeout(() => {
      el.lastUpdate.textContent = `Updated: ${new Date().toLocaleTimeString()}`;
      page.footerTimer = null;
    }, FOOTER_TIME_INTERVAL_MS);
  }

  // ---------- Metrics ----------

  function drawSignedMetric(element, value) {
    const number = isNum(value) ? value : 0;
    setText(element, fmt(number));
    setClass(element, number >= 0 ? 'metric-value positive' : 'metric-value negative');
  }

  function drawMetrics(metrics) {
    const m = el.metrics;
    if (!metrics) {
      for (const element of Object.values(m)) setText(element, '--');
      setClass(m.dayRpl, 'metric-value');
      setClass(m.openPl, 'metric-value');
      return;
    }
    setText(m.equity, fmt(metrics.equity));
    drawSignedMetric(m.dayRpl, metrics.dayClosedPl);
    setText(m.bp, fmt(metrics.stockBuyingPower));
    drawSignedMetric(m.openPl, metrics.openPl);
    setText(m.margin, fmt(metrics.initialMargin));
  }

  // ---------- Accounts ----------

  function paperOrLive(account) {
    return account.paperMoney === true ? 'Paper' : 'Live';
  }

  function drawAccountDescription(account) {
    if (!account) return;
    const parts = [];
    if (account.accountCode) parts.push(String(account.accountCode));
    parts.push(paperOrLive(account));
    if (Array.isArray(account.tradeAssetTypes) && account.tradeAssetTypes.length) {
      parts.push(account.tradeAssetTypes.join('/'));
    }
    if (account.currency) parts.push(String(account.currency));
    setText(el.accountDesc, parts.join(JOIN_DOT));
  }

  function accountOption(account) {
    const option = document.createElement('option');
    option.value = textOf(account.id);
    option.textContent = [textOf(account.id), textOf(account.accountCode), paperOrLive(account)]
      .filter((part) => part !== '')
      .join(JOIN_DOT);
    return option;
  }

  function drawAccountSelector(accounts, current) {
    if (!Array.isArray(accounts) || accounts.length === 0) return;
    const valid = accounts.filter((account) => account && typeof account === 'object');
    const idList = valid.map((account) => textOf(account.id)).join(',');
    if (idList !== page.accountIdList) {
      el.accountSelect.replaceChildren(...valid.map(accountOption));
      page.accountIdList = idList;
    }
    if (current && el.accountSelect.value !== textOf(current.id)) {
      el.accountSelect.value = textOf(current.id);
    }
  }

  async function onAccountChosen() {
    const accountId = el.accountSelect.value;
    if (!accountId) return;
    clearSessionOrders();
    setStatusText(`Switching${ELLIPSIS}`);
    try {
      await invoke('switch_account', { accountId });
    } catch (err) {
      setStatusText(`Switch failed: ${errorText(err)}`);
    }
  }

  // ---------- Positions table ----------

  function positionSymbol(position) {
    if (position.symbol) return String(position.symbol);
    const code = position.positionKey && position.positionKey.positionCode;
    return code ? String(code) : '';
  }

  async function closePositionRow(symbol) {
    const price = getLimitPrice(symbol, closeSide(symbol.toUpperCase()), CLOSE_BUTTON_OFFSET);
    try {
      await invoke('close_symbol_position', { symbol, fraction: 1.0, price });
      setOrderStatus(`Closed ${symbol}`);
    } catch (err) {
      setOrderStatus(`Close error: ${errorText(err)}`);
    }
  }

  function positionRow(position) {
    const symbol = positionSymbol(position);
    const quantity = isNum(position.quantity) ? position.quantity : 0;
    const row = document.createElement('tr');
    const action = cell('', 'act');
    if (quantity !== 0) action.append(rowButton('Close', 'btn-close', () => closePositionRow(symbol)));
    row.append(
      cell(symbol || '?'),
      cell(quantity.toFixed(1), quantity >= 0 ? 'num gain' : 'num loss'),
      cell(fmt(position.cost), 'num'),
      cell(fmt(position.costBasis), 'num'),
      action,
    );
    return row;
  }

  function showEmptyPositions() {
    page.drawnPositions = null;
    el.posCount.textContent = '0';
    el.positionsBody.replaceChildren();
    show(el.positionsEmpty);
  }

  function drawPositions(positions) {
    const list = Array.isArray(positions) ? positions.filter((p) => p && typeof p === 'object') : [];
    if (list.length === 0) return showEmptyPositions();
    // The same positions as on screen: the rows would come out the same.
    if (page.drawnPositions && sameJson(page.drawnPositions, list)) return undefined;
    page.drawnPositions = list;
    const rows = document.createDocumentFragment();
    for (const position of list) rows.append(positionRow(position));
    el.posCount.textContent = String(list.length);
    hide(el.positionsEmpty);
    el.positionsBody.replaceChildren(rows);
  }

  // ---------- Session order history ----------

  function chainKey(order) {
    return textOf(order.orderChainId) || textOf(order.orderId) || null;
  }

  function isFinal(order) {
    return FINAL_STATUSES.has(order.status);
  }

  function orderTimeText(order) {
    return textOf(order.transactionTime || order.issueTime);
  }

  // What is on screen stays until the next state shows the emptied history.
  function clearSessionOrders() {
    flushDraw();
    page.sessionOrders.clear();
    page.ordersChanged = true;
    page.mergedOrders = null;
  }

  // Answers whether the history changed.
  function mergeOrders(orders) {
    if (!Array.isArray(orders)) return false;
    // The bridge hands over the very list of the state before when the orders did not change.
    if (orders === page.mergedOrders) return false;
    page.mergedOrders = orders;
    let changed = false;
    for (const order of orders) {
      if (!order || typeof order !== 'object') continue;
      const key = chainKey(order);
      if (key === null) continue;
      const known = page.sessionOrders.get(key);
      if (known === undefined || !sameJson(known, order)) changed = true;
      page.sessionOrders.set(key, order);
    }
    return changed;
  }

  // Newest first; Array.prototype.sort is stable, so equal times keep the order first seen.
  function historyNewestFirst() {
    const entries = [...page.sessionOrders.entries()].map(([key, order]) => ({ key, order, time: orderTimeText(order) }));
    return entries.sort((a, b) => (a.time < b.time ? 1 : a.time > b.time ? -1 : 0));
  }

  function isFilledFinalWithEffect(order, effect) {
    const legs = Array.isArray(order.legs) ? order.legs : [];
    return typeof order.instrument === 'string' && order.instrument !== ''
      && legs.length > 0 && legs[0] && legs[0].positionEffect === effect
      && isNum(order.averagePrice)
      && isNum(order.filledQuantity) && order.filledQuantity !== 0
      && isFinal(order);
  }

  // Realised P&L of each closing order against the FIFO lots of its symbol, keyed by chain key.
  function realisedPnl(entriesOldestFirst) {
    const lotsBySymbol = new Map();
    for (const { order } of entriesOldestFirst) {
      if (!isFilledFinalWithEffect(order, 'OPENING')) continue;
      if (!lotsBySymbol.has(order.instrument)) lotsBySymbol.set(order.instrument, []);
      lotsBySymbol.get(order.instrument).push({ price: order.averagePrice, remaining: Math.abs(order.filledQuantity) });
    }
    const totals = new Map();
    for (const { key, order } of entriesOldestFirst) {
      if (!isFilledFinalWithEffect(order, 'CLOSING')) continue;
      const lots = lotsBySymbol.get(order.instrument);
      if (!lots || lots.length === 0) continue;
      totals.set(key, matchAgainstLots(order, lots));
    }
    return totals;
  }

  function matchAgainstLots(order, lots) {
    const coveringShort = order.side === 'BUY';
    let toFill = Math.abs(order.filledQuantity);
    let total = 0;
    while (toFill > 0 && lots.length > 0) {
      const lot = lots[0];
      const matched = Math.min(toFill, lot.remaining);
      total += (coveringShort ? lot.price - order.averagePrice : order.averagePrice - lot.price) * matched;
      lot.remaining -= matched;
      toFill -= matched;
      if (lot.remaining <= LOT_DUST) lots.shift();
    }
    return total;
  }

  function pnlCell(order, totals) {
    const chainId = textOf(order.orderChainId);
    if (!chainId || !totals.has(chainId)) return cell('--', 'num');
    const total = totals.get(chainId);
    return cell(`${total >= 0 ? '+' : ''}${total.toFixed(2)}`, total >= 0 ? 'num pnl gain' : 'num pnl loss');
  }

  async function cancelOrderRow(orderChainId) {
    try {
      await invoke('cancel_order', { orderChainId });
    } catch (err) {
      setOrderStatus(`Cancel error: ${errorText(err)}`);
    }
  }

  function orderRow(order, totals) {
    const final = isFinal(order);
    const chainId = textOf(order.orderChainId);
    const row = document.createElement('tr');
    if (final) row.className = 'dimmed';
    const action = cell('', 'act');
    if (chainId && !final) action.append(rowButton('Cancel', 'btn-cancel', () => cancelOrderRow(chainId)));
    row.append(
      cell(textOf(order.instrument) || '?'),
      cell(textOf(order.side) || '?', order.side === 'BUY' ? 'buy' : 'sell'),
      cell(textOf(order.type) || '?'),
      cell(Math.abs(isNum(order.quantity) ? order.quantity : 0).toFixed(1), 'num'),
      cell(fixedOr(order.limitPrice, 2, '--'), 'num'),
      cell(fixedOr(order.averagePrice, 2, '--'), 'num'),
      pnlCell(order, totals),
      cell(textOf(order.status) || '?'),
      cell(timeOfDay(order.transactionTime || order.issueTime)),
      action,
    );
    return row;
  }

  function showEmptyOrders() {
    page.ordersChanged = true;
    el.ordCount.textContent = '0';
    el.ordersBody.replaceChildren();
    show(el.ordersEmpty);
  }

  // Rebuilds the orders table from the session order history.
  function updateOrders() {
    const display = historyNewestFirst();
    const oldestFirst = [...display].sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0));
    const totals = realisedPnl(oldestFirst);
    el.ordCount.textContent = String(display.length);
    if (display.length === 0) showEmptyOrders();
    page.ordersChanged = false;
    if (display.length === 0) return;
    const rows = document.createDocumentFragment();
    for (const { order } of display) rows.append(orderRow(order, totals));
    hide(el.ordersEmpty);
    el.ordersBody.replaceChildren(rows);
  }

  // ---------- Locate pane ----------

  // Only the trader's own opening moves the focus: a pane opened by a broker event must not
  // take the keyboard away from the trading hotkeys.
  function setLocatePaneOpen(open, takeFocus = true) {
    locate.open = open;
    if (open) show(el.locatePane, 'flex'); else hide(el.locatePane);
    el.locateToggle.classList.toggle('active', open);
    if (open && takeFocus) el.locSymbol.focus();
  }

  function toggleLocatePane() {
    setLocatePaneOpen(!locate.open);
  }

  function destinationLabel(code) {
    return code.replace(/_/g, ' ').replace(/SHORT LOCATE$/, '').trim();
  }

  function setDestinations(list) {
    locate.destinations = list.map(String);
    el.locDest.replaceChildren(...locate.destinations.map((code) => {
      const option = document.createElement('option');
      option.value = code;
      option.textContent = destinationLabel(code);
      return option;
    }));
    if (locate.destinations.length) show(el.locateToggle); else hide(el.locateToggle);
  }

  async function requestLocate() {
    const symbol = el.locSymbol.value.trim().toUpperCase();
    const quantity = parseInt(el.locQty.value, 10);
    const destination = el.locDest.value;
    if (!symbol) return setLocateStatus('Enter symbol');
    if (!(quantity > 0)) return setLocateStatus('Enter quantity');
    if (!destination) return setLocateStatus('No destination');
    el.locSubmit.disabled = true;
    setLocateStatus('Requesting...');
    try {
      await invoke('request_short_locate', { symbol, quantity, destination });
      setLocateStatus(`Locate requested for ${symbol}`);
    } catch (err) {
      setLocateStatus(`Error: ${errorText(err)}`);
    }
    el.locSubmit.disabled = false;
  }

  function setLocateStatus(text) {
    el.locStatus.textContent = text;
  }

  async function answerLocate(button, command, doneWord, errorWord) {
    const request = locate.active;
    if (!request) return;
    button.disabled = true;
    try {
      await invoke(command, { locateId: String(request.id) });
      setLocateStatus(`${doneWord} ${textOf(request.symbol)}`);
    } catch (err) {
      setLocateStatus(`${errorWord} error: ${errorText(err)}`);
    }
    button.disabled = false;
  }

  function rememberLocate(request) {
    const index = locate.history.findIndex((entry) => entry.id === request.id);
    if (index >= 0) locate.history[index] = request; else locate.history.unshift(request);
  }

  function canShowQuote(request) {
    return request.status === 'QUOTED' && request.quote && !locate.expired.has(request.id);
  }

  function onLocateUpdate(request) {
    if (!request || typeof request !== 'object' || request.id === null || request.id === undefined) return;
    rememberLocate(request);
    if (canShowQuote(request)) {
      showLocateQuote(request);
    } else if (locate.active && locate.active.id === request.id) {
      locate.active = null;
      hideLocateQuote();
    }
    drawLocateHistory();
    if (!locate.open && isShown(el.locateToggle)) setLocatePaneOpen(true, false);
  }

  function takeLocateRequests(requests) {
    for (const request of requests) {
      if (!request || typeof request !== 'object') continue;
      rememberLocate(request);
      if (canShowQuote(request)) showLocateQuote(request);
    }
    drawLocateHistory();
  }

  function showLocateQuote(request) {
    const quote = request.quote;
    locate.active = request;
    show(el.locateQuote);
    el.lqSymbol.textContent = textOf(request.symbol);
    el.lqAvail.textContent = grouped(quote.availableQuantity);
    el.lqRate.textContent = `$${fixedOr(quote.ratePerShare, 4, '--')}`;
    el.lqTotal.textContent = `$${fixedOr(quote.totalCost, 2, '--')}`;
    startCountdown(quote.expiresAt);
  }

  function hideLocateQuote() {
    hide(el.locateQuote);
    stopCountdown();
  }

  function stopCountdown() {
    clearInterval(locate.timer);
    locate.timer = null;
  }

  function startCountdown(expiresAt) {
    stopCountdown();
    const deadline = expiresAt ? new Date(expiresAt).getTime() : NaN;
    if (Number.isNaN(deadline)) {
      el.lqCountdown.textContent = '';
      el.lqCountdown.className = '';
      return;
    }
    // Answers false once the quote has expired and the countdown is over.
    const tick = () => {
      const remaining = Math.max(0, Math.ceil((deadline - Date.now()) / 1000));
      if (remaining === 0) {
        expireLocateQuote();
        return false;
      }
      el.lqCountdown.textContent = `${remaining}s`;
      el.lqCountdown.className = remaining <= COUNTDOWN_URGENT_S ? 'urgent'
        : remaining <= COUNTDOWN_WARNING_S ? 'warning' : '';
      return true;
    };
    if (tick()) locate.timer = setInterval(tick, COUNTDOWN_TICK_MS);
  }

  function expireLocateQuote() {
    el.lqCountdown.textContent = 'Expired';
    el.lqCountdown.className = 'urgent';
    stopCountdown();
    const request = locate.active;
    if (!request) return;
    locate.expired.add(request.id);
    invoke('decline_short_locate', { locateId: String(request.id) }).catch(() => {});
    locate.active = null;
    hideLocateQuote();
  }

  function locateRow(request) {
    const row = document.createElement('tr');
    if (LOCATE_DONE_STATUSES.has(request.status)) row.className = 'dimmed';
    const rate = request.quote && isNum(request.quote.ratePerShare) ? `$${request.quote.ratePerShare.toFixed(4)}` : '--';
    row.append(
      cell(textOf(request.symbol) || '?'),
      cell(grouped(request.requestedQuantity), 'num'),
      cell(rate, 'num'),
      cell(textOf(request.status) || '?', LOCATE_STATUS_CLASSES.get(request.status) || ''),
      cell(timeOfDay(request.createdAt)),
    );
    return row;
  }

  function drawLocateHistory() {
    if (locate.history.length === 0) {
      el.locateBody.replaceChildren();
      show(el.locateEmpty);
      return;
    }
    const rows = document.createDocumentFragment();
    for (const request of locate.history) rows.append(locateRow(request));
    hide(el.locateEmpty);
    el.locateBody.replaceChildren(rows);
  }

  function resetLocate() {
    locate.active = null;
    locate.history = [];
    hideLocateQuote();
    drawLocateHistory();
    hide(el.locateToggle);
    if (locate.open) setLocatePaneOpen(false);
  }

  // ---------- Start-up ----------

  function bindControls() {
    document.addEventListener('keydown', onKeyDown);
    el.connectBtn.addEventListener('click', onConnectClick);
    el.locateToggle.addEventListener('click', toggleLocatePane);
    el.locateClose.addEventListener('click', toggleLocatePane);
    el.accountSelect.addEventListener('change', onAccountChosen);
    el.buy.addEventListener('click', () => setSide('BUY'));
    el.sell.addEventListener('click', () => setSide('SELL'));
    el.type.addEventListener('change', onTypeChange);
    el.symbol.addEventListener('input', onSymbolInput);
    el.symbol.addEventListener('keydown', onSymbolKeyDown);
    el.send.addEventListener('click', handlePlaceOrder);
    el.resizeHandle.addEventListener('mousedown', onHandleMouseDown);
    document.addEventListener('mousemove', onDragMove);
    document.addEventListener('mouseup', onDragEnd);
    el.locSubmit.addEventListener('click', requestLocate);
    el.locSymbol.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') el.locSubmit.click();
    });
    el.lqAccept.addEventListener('click', () => answerLocate(el.lqAccept, 'accept_short_locate', 'Accepted', 'Accept'));
    el.lqDecline.addEventListener('click', () => answerLocate(el.lqDecline, 'decline_short_locate', 'Declined', 'Decline'));
    el.cfgBroker.addEventListener('change', showBrokerGroup);
    el.cfgPassToggle.addEventListener('click', togglePasswordVisibility);
    el.cfgCancel.addEventListener('click', closeConfig);
    el.configForm.addEventListener('submit', onConfigSubmit);
  }

  function listenToProgram() {
    listen('connection-status', onConnectionStatus);
    listen('hotkeys-updated', loadHotkeys);
    listen('state-update', onStateUpdate);
    listen('short-locate-update', onLocateUpdate);
    listen('short-locate-destinations', (list) => setDestinations(Array.isArray(list) ? list : []));
  }

  async function loadThemeFromConfig() {
    try {
      const config = await invoke('get_config');
      if (config && config.theme) applyTheme(config.theme);
      return config;
    } catch (err) {
      console.error('Failed to load theme:', err);
      return null;
    }
  }

  async function showInitialState(config) {
    try {
      const answer = await invoke('get_state');
      if (!answer || !answer.connected || !answer.state) return;
      setBrokerField(config && config.broker_type);
      showConnected(true);
      drawState(answer.state);
    } catch (err) {
      console.error('init failed:', err);
    }
  }

  async function start() {
    bindControls();
    listenToProgram();
    await loadHotkeys();
    const config = await loadThemeFromConfig();
    showSplash();
    await showInitialState(config);
  }

  start();
})();
