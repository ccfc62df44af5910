// The text of a key press as the hotkey bindings spell it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { keyText } from '../../gui/ui/key_text.js';

test('key presses are named with their modifiers in a fixed order', () => {
  const press = (key, mods = {}) => ({ key, ctrlKey: false, altKey: false, shiftKey: false, ...mods });
  const cases = [
    [press('k'), 'K'],
    [press('K', { shiftKey: true }), 'Shift+K'],
    [press('!', { shiftKey: true }), 'Shift+!'],
    [press('1', { altKey: true }), 'Alt+1'],
    [press('x', { ctrlKey: true, altKey: true, shiftKey: true }), 'Ctrl+Alt+Shift+X'],
    [press('F8'), 'F8'],
    [press('ArrowUp', { ctrlKey: true }), 'Ctrl+ArrowUp'],
    [press('Shift', { shiftKey: true }), null],
    [press('Control', { ctrlKey: true }), null],
    [press('Alt'), null],
    [press('Meta'), null],
  ];
  for (const [event, text] of cases) assert.equal(keyText(event), text, JSON.stringify(event));
});
