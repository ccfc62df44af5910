// A short tone when an order fills, unless the settings turned it off ([trading] fill_sound).
import { fillSoundOn } from './trading_settings.js';

const sound = { context: null };

// Plays the tone; a page without Web Audio stays silent.
export function playFillSound() {
  if (!fillSoundOn()) return false;
  const Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return false;
  try {
    if (!sound.context) sound.context = new Context();
    const ctx = sound.context;
    const tone = ctx.createOscillator();
    const gain = ctx.createGain();
    tone.frequency.value = 880;
    gain.gain.setValueAtTime(0.15, ctx.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, ctx.currentTime + 0.12);
    tone.connect(gain).connect(ctx.destination);
    tone.start();
    tone.stop(ctx.currentTime + 0.12);
    return true;
  } catch (err) {
    console.error('Fill sound failed:', err);
    return false;
  }
}
