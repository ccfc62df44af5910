// The text of a key press as hotkey bindings spell it ("Ctrl+Alt+Shift+K"). Pure function.

const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

// Nothing for a modifier pressed alone.
export function keyText({ key, ctrlKey, altKey, shiftKey }) {
  if (MODIFIER_KEYS.has(key)) return null;
  const words = [];
  if (ctrlKey) words.push('Ctrl');
  if (altKey) words.push('Alt');
  if (shiftKey) words.push('Shift');
  words.push(/^[a-z]$/.test(key) ? key.toUpperCase() : key);
  return words.join('+');
}
