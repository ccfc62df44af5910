// The toolbar's connection controls: connect, disconnect, refresh, and what the status shows.
import { invoke, errorText } from './bridge.js';
import { byId, show, hide } from './dom.js';
import { chosenBroker, showBroker } from './config_dialog.js';

const ELLIPSIS = '\u2026';
const BROKER_LABELS = new Map([['dxtrade', 'dxTrade'], ['ibkr', 'IBKR']]);

const el = {
  connectBtn: byId('connect-btn'),
  statusDot: byId('status-dot'),
  statusText: byId('status-text'),
  accountSelect: byId('account-select'),
  orderBar: byId('order-bar'),
};

const connection = {
  connected: false,
  // A connect is logging in; "d" stops it.
  connecting: false,
  // The trader disconnected while it was: its failure answer says nothing new.
  connectStopped: false,
  brokerLabel: 'Disconnected',
  // What the other parts of the page do on these moments, wired by main.js.
  onConnected: () => {},
  onDisconnected: () => {},
  onDisconnecting: () => {},
};

export function isConnected() {
  return connection.connected;
}

export function isConnecting() {
  return connection.connecting;
}

// A plain text: whatever look or tooltip the link's health gave the last one goes with it.
export function setStatusText(text) {
  el.statusText.textContent = text;
  el.statusText.className = '';
  el.statusText.removeAttribute('title');
}

export function whenConnectionChanges({ connected, disconnected, disconnecting }) {
  connection.onConnected = connected;
  connection.onDisconnected = disconnected;
  connection.onDisconnecting = disconnecting;
}

function brokerLabelOf(brokerType) {
  return BROKER_LABELS.get(brokerType) || brokerType;
}

// The configuration dialog's broker field names the broker the status line shows.
export function setBrokerField(brokerType) {
  showBroker(brokerType);
  connection.brokerLabel = brokerLabelOf(chosenBroker());
}

export async function connect() {
  // A connect already running owns the button; a second one would open a second session.
  if (el.connectBtn.disabled) return;
  el.connectBtn.disabled = true;
  connection.connecting = true;
  connection.connectStopped = false;
  try {
    const config = await invoke('get_config');
    setBrokerField(config && config.broker_type);
    setStatusText(`Connecting to ${connection.brokerLabel}${ELLIPSIS}`);
    await invoke('connect');
  } catch (err) {
    connection.connecting = false;
    if (!connection.connectStopped) setStatusText(`Error: ${errorText(err)}`);
    el.connectBtn.disabled = false;
    return;
  }
  connection.connecting = false;
  if (connection.connectStopped) return;
  connection.onConnected();
}

export async function disconnect() {
  if (connection.connecting) connection.connectStopped = true;
  el.connectBtn.disabled = true;
  connection.onDisconnecting();
  try {
    await invoke('disconnect');
  } catch (err) {
    setStatusText(`Error: ${errorText(err)}`);
  }
  el.connectBtn.disabled = false;
}

export async function refresh() {
  setStatusText(`Refreshing${ELLIPSIS}`);
  try {
    await invoke('refresh');
    setStatusText('Refreshed');
  } catch (err) {
    setStatusText(`Refresh error: ${errorText(err)}`);
  }
}

export function brokerLabel() {
  return connection.brokerLabel;
}

// The dot and the text for the connection itself, with nothing said about the link's health.
export function showConnectionState() {
  el.statusDot.className = connection.connected ? 'connected' : 'disconnected';
  setStatusText(connection.connected ? connection.brokerLabel : 'Disconnected');
}

export function showConnected(connected) {
  connection.connected = connected;
  connection.brokerLabel = brokerLabelOf(chosenBroker());
  showConnectionState();
  el.connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
  el.connectBtn.className = connected ? 'connected' : '';
  el.connectBtn.disabled = false;
  el.orderBar.classList.toggle('hidden', !connected);
  if (connected) show(el.accountSelect); else hide(el.accountSelect);
}

export function onConnectionStatus(payload) {
  const connected = Boolean(payload && payload.connected);
  showConnected(connected);
  if (!connected) connection.onDisconnected();
}

export function bindConnectionControls() {
  el.connectBtn.addEventListener('click', () => {
    if (connection.connected) disconnect(); else connect();
  });
}
