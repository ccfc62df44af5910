// The page: wires its parts to each other and to the program, then shows the first state.
import { invoke, listen } from './bridge.js';
import { byId } from './dom.js';
import { bindKeys } from './keys.js';
import { bindConnectionControls, whenConnectionChanges, onConnectionStatus, showConnected, setBrokerField, setStatusText } from './connection.js';
import { bindConfigDialog } from './config_dialog.js';
import { bindOrderBar } from './order_bar.js';
import { bindAccountSelector, onAccountStatus } from './account.js';
import { bindResizeHandle } from './resize.js';
import { bindLocatePane, loadDestinations, onLocateUpdate, setDestinations } from './locate.js';
import { loadHotkeys, hotkeyBindings } from './hotkeys.js';
import { showSplash } from './splash.js';
import { applyTheme } from './theme.js';
import { clearOrderHistory, onOrderRejected, setUnconfirmedOrders } from './orders.js';
import { onOrderNotice } from './order_notice.js';
import { onStateUpdate, drawState, clearScreen } from './state_update.js';
import { onDailyLossLock } from './risk_lock.js';
import { onOrderLogHealth, onOrderLogNotice } from './order_log.js';
import { onLinkHealth, afterConnectionStatus } from './link_health.js';
import { whenWatchChanges, forgetWatch } from './market_watch.js';
import { clearBooks, drawLevel2 } from './level2.js';
import { clearTapes, drawTape } from './tape.js';
import { clearChart, drawChart } from './price_chart.js';
import { takeTradingSettings, loadTradingSettings } from './trading_settings.js';

function bindControls() {
  bindKeys();
  bindConnectionControls();
  bindLocatePane();
  bindAccountSelector();
  bindOrderBar();
  bindResizeHandle();
  bindConfigDialog();
  whenConnectionChanges({
    connected: loadDestinations,
    disconnecting: clearOrderHistory,
    disconnected: () => {
      clearScreen();
      forgetWatch();
      clearBooks();
      clearTapes();
      clearChart();
    },
  });
  whenWatchChanges(() => {
    drawLevel2();
    drawTape();
    drawChart();
  });
}

function listenToProgram() {
  listen('connection-status', (payload) => {
    onConnectionStatus(payload);
    onAccountStatus(payload);
    afterConnectionStatus();
  });
  listen('link-health', onLinkHealth);
  // Sent after the settings were saved.
  listen('hotkeys-updated', () => {
    loadHotkeys();
    loadTradingSettings();
  });
  listen('state-update', onStateUpdate);
  listen('short-locate-update', onLocateUpdate);
  listen('order-rejected', onOrderRejected);
  listen('order-notice', onOrderNotice);
  listen('unconfirmed-orders', setUnconfirmedOrders);
  listen('daily-loss-lock', onDailyLossLock);
  listen('order-log-health', onOrderLogHealth);
  listen('order-log-notice', onOrderLogNotice);
  listen('short-locate-destinations', (list) => setDestinations(Array.isArray(list) ? list : []));
}

async function loadThemeFromConfig() {
  try {
    const config = await invoke('get_config');
    if (config && config.theme) applyTheme(config.theme);
    // The trader learns at once that the settings file was not loaded, not at the first connect.
    if (config && config.file_problem) {
      const summary = String(config.file_problem.summary);
      setStatusText(summary);
      // A narrow window cuts the line; the whole of it is one hover away.
      byId('status-text').title = summary;
    }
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
  takeTradingSettings(config);
  showSplash(hotkeyBindings());
  await showInitialState(config);
}

start();
