// The five colour themes, cycled with "t" and remembered by the program.
import { invoke } from './bridge.js';
import { setOrderStatus } from './order_bar.js';

const THEMES = [
  { name: 'default', label: 'Default' },
  { name: 'terminal', label: 'Terminal Green' },
  { name: 'cyberpunk', label: 'Neon Cyberpunk' },
  { name: 'blood', label: 'Blood Red' },
  { name: 'metal', label: 'Metal' },
];

const theme = { index: 0 };

export function applyTheme(name) {
  if (!name || name === 'default') {
    document.documentElement.removeAttribute('data-theme');
  } else {
    document.documentElement.setAttribute('data-theme', name);
  }
  theme.index = Math.max(0, THEMES.findIndex((entry) => entry.name === name));
}

export function cycleTheme() {
  const next = THEMES[(theme.index + 1) % THEMES.length];
  applyTheme(next.name);
  invoke('save_theme', { theme: next.name }).catch((err) => console.error('Failed to save theme:', err));
  setOrderStatus(`Theme: ${next.label}`);
}
