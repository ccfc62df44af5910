// The configuration dialog: opened and closed with Escape, saved through the program.
import { invoke, errorText } from './bridge.js';
import { byId, show, hide } from './dom.js';
import { isNum, textOf } from './format.js';
import { setStatusText } from './connection.js';

const el = {
  modal: byId('config-modal'),
  form: byId('config-form'),
  broker: byId('cfg-broker'),
  dxtradeFields: byId('cfg-dxtrade-fields'),
  ibkrFields: byId('cfg-ibkr-fields'),
  url: byId('cfg-url'),
  user: byId('cfg-user'),
  pass: byId('cfg-pass'),
  passToggle: byId('cfg-pass-toggle'),
  account: byId('cfg-account'),
  gateway: byId('cfg-gateway'),
  clientId: byId('cfg-client-id'),
  allowLive: byId('cfg-allow-live'),
  cancel: byId('cfg-cancel'),
  fileProblem: byId('cfg-file-problem'),
  fileProblemSummary: byId('cfg-file-problem-summary'),
  fileProblemLoss: byId('cfg-file-problem-loss'),
  fileProblemSettings: byId('cfg-file-problem-settings'),
  replaceRow: byId('cfg-replace-row'),
  replaceFile: byId('cfg-replace-file'),
};

// The [risk] keys and their fields, in the dialog's order.
const RISK_FIELDS = [
  'max_order_quantity', 'max_order_value', 'max_price_deviation_pct',
  'max_position_quantity', 'max_open_orders', 'max_daily_loss',
].map((key) => ({ key, input: byId(`cfg-risk-${key.replaceAll('_', '-')}`) }));

const PASSWORD_STORED = '\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022 stored (leave empty to keep)';
const PASSWORD_NONE = 'password';

const dialog = { open: false, openings: 0, fileProblem: false };

export function isConfigOpen() {
  return dialog.open;
}

export function chosenBroker() {
  return el.broker.value;
}

function showBrokerGroup() {
  if (el.broker.value === 'dxtrade') {
    show(el.dxtradeFields);
    hide(el.ibkrFields);
  } else {
    hide(el.dxtradeFields);
    show(el.ibkrFields);
  }
}

export function showBroker(brokerType) {
  el.broker.value = brokerType || 'dxtrade';
  showBrokerGroup();
}

// A settings file that failed to load is kept until the trader fixes it or ticks Replace; the
// dialog says what is in it that a save, starting from the defaults, would not carry over.
function showFileProblem(problem) {
  dialog.fileProblem = Boolean(problem && typeof problem === 'object');
  el.replaceFile.checked = false;
  if (!dialog.fileProblem) {
    hide(el.fileProblem);
    hide(el.replaceRow);
    return;
  }
  el.fileProblemSummary.textContent = textOf(problem.summary);
  const settings = Array.isArray(problem.would_be_lost) ? problem.would_be_lost : [];
  el.fileProblemLoss.textContent = settings.length > 0
    ? 'Saving replaces it with this dialog\'s values; these settings in it would be lost (the old file is kept as config.toml.bak):'
    : 'Saving replaces it with this dialog\'s values (the old file is kept as config.toml.bak).';
  el.fileProblemSettings.replaceChildren(...settings.map((name) => {
    const item = document.createElement('li');
    item.textContent = textOf(name);
    return item;
  }));
  show(el.fileProblem);
  show(el.replaceRow, 'flex');
}

function fillConfigForm(config) {
  showFileProblem(config.file_problem);
  showBroker(config.broker_type);
  el.url.value = textOf(config.base_url);
  el.user.value = textOf(config.username);
  // The password stays in the keyring: the field shows that one is stored, and left empty it
  // keeps it.
  el.pass.value = '';
  el.pass.placeholder = config.password_stored === true ? PASSWORD_STORED : PASSWORD_NONE;
  el.gateway.value = textOf(config.gateway_address);
  el.clientId.value = textOf(config.client_id);
  el.account.value = textOf(config.account_id);
  el.allowLive.checked = config.allow_live === true;
  const risk = config.risk && typeof config.risk === 'object' ? config.risk : {};
  for (const { key, input } of RISK_FIELDS) input.value = isNum(risk[key]) ? String(risk[key]) : '';
}

// An empty field is no limit; anything else goes as typed, for the program to judge. A field
// whose text is not a number reads as empty in a number input, so it is caught here.
function riskFromForm() {
  const risk = {};
  for (const { key, input } of RISK_FIELDS) {
    if (input.validity && input.validity.badInput) throw new Error(`${key} must be a number`);
    const text = input.value.trim();
    risk[key] = text === '' ? null : Number(text);
  }
  return risk;
}

// The dialog is open from the key press on; reading the configuration goes through the keyring,
// which may take a while, and its answer fills the fields of the same opening only.
export async function openConfig() {
  show(el.modal, 'flex');
  dialog.open = true;
  dialog.openings += 1;
  const opening = dialog.openings;
  el.url.focus();
  try {
    const config = await invoke('get_config');
    if (config && dialog.open && dialog.openings === opening) fillConfigForm(config);
  } catch (err) {
    console.error('Failed to load config:', err);
  }
}

export function closeConfig() {
  hide(el.modal);
  dialog.open = false;
}

function togglePasswordVisibility() {
  el.pass.type = el.pass.type === 'password' ? 'text' : 'password';
}

function configFromForm() {
  const clientId = parseInt(el.clientId.value, 10);
  return {
    broker_type: el.broker.value,
    base_url: el.url.value.trim(),
    username: el.user.value.trim(),
    password: el.pass.value,
    gateway_address: el.gateway.value.trim(),
    client_id: Number.isNaN(clientId) ? null : clientId,
    account_id: el.account.value.trim(),
    allow_live: el.allowLive.checked,
    risk: riskFromForm(),
    ...(dialog.fileProblem ? { replace_file: el.replaceFile.checked } : {}),
  };
}

async function onConfigSubmit(event) {
  event.preventDefault();
  try {
    const config = configFromForm();
    await invoke('save_config', { config });
    setStatusText('Config saved');
    closeConfig();
  } catch (err) {
    setStatusText(`Save failed: ${errorText(err)}`);
  }
}

export function bindConfigDialog() {
  el.broker.addEventListener('change', showBrokerGroup);
  el.passToggle.addEventListener('click', togglePasswordVisibility);
  el.cancel.addEventListener('click', closeConfig);
  el.form.addEventListener('submit', onConfigSubmit);
}
