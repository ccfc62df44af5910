// The [trading] settings as the program last reported them (get_config's "trading"): how old a
// quote may be to price an order, and whether fills are heard.
import { invoke } from './bridge.js';

const DEFAULT_MAX_QUOTE_AGE_MS = 5000;
const LARGEST_MAX_QUOTE_AGE_MS = 86400000;

const settings = { maxQuoteAgeMs: DEFAULT_MAX_QUOTE_AGE_MS, fillSound: true };

// A setting that is missing or malformed keeps its default.
export function takeTradingSettings(config) {
  const trading = config && typeof config.trading === 'object' && config.trading !== null ? config.trading : {};
  const age = trading.max_quote_age_ms;
  settings.maxQuoteAgeMs = Number.isInteger(age) && age >= 1 && age <= LARGEST_MAX_QUOTE_AGE_MS
    ? age : DEFAULT_MAX_QUOTE_AGE_MS;
  settings.fillSound = typeof trading.fill_sound === 'boolean' ? trading.fill_sound : true;
}

// After the settings were saved.
export async function loadTradingSettings() {
  try {
    takeTradingSettings(await invoke('get_config'));
  } catch (err) {
    console.error('Failed to load the trading settings:', err);
  }
}

export function maxQuoteAgeMs() {
  return settings.maxQuoteAgeMs;
}

export function fillSoundOn() {
  return settings.fillSound;
}
