// tallyvox-gui inside a private desktop, watched through the page's console probe: what the page
// shows (texts, field values) and where its buttons are, so a test can act like a person and
// wait for what a person would see.
import { join } from 'node:path';
import { waitFor } from './desktop.mjs';

const PROBE = /\[probe\] (.*)$/;

export class GuiProgram {
  constructor(desktop, buildDir, { env = {}, args = [] } = {}) {
    this.desktop = desktop;
    this.texts = new Map();    // "text #id" and "value #id" → latest text
    this.places = new Map();   // button name → "x,y" or "hidden"
    this.history = [];         // every probe line, in order
    this.historyAt = [];       // when each arrived here, in milliseconds since the epoch
    this.drawn = [];           // { seq, at, wall, quotes: [[symbol, time]], values: [[symbol, bid, ask, last]] }
    this.onDrawn = null;
    this.child = desktop.spawn(join(buildDir, 'gui', 'tallyvox-gui'), args,
      { env: { TALLYVOX_PAGE_CONSOLE: '1', ...env } });
    this.child.keepOutput = true;
    let partial = '';
    // The web process writes the page console to the standard error it inherited.
    this.child.stderr.on('data', (chunk) => {
      partial += chunk.toString();
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        this.#line(partial.slice(0, nl));
        partial = partial.slice(nl + 1);
      }
    });
  }

  get pid() { return this.child.pid; }
  get stderr() { return this.child.stderrText; }

  #line(line) {
    const m = line.match(PROBE);
    if (!m) return;
    const body = m[1];
    if (body.startsWith('drawn ')) {
      const f = Object.fromEntries(body.slice(6).split(' ').map((kv) => {
        const i = kv.indexOf('=');
        return [kv.slice(0, i), kv.slice(i + 1)];
      }));
      const mark = {
        seq: Number(f.seq), at: Number(f.at), wall: Number(f.wall),
        quotes: f.quotes ? f.quotes.split(',').map((q) => { const i = q.lastIndexOf(':'); return [q.slice(0, i), Number(q.slice(i + 1))]; }) : [],
        // [symbol, bid, ask, last] of the quotes whose values changed since the draw before
        values: f.values ? f.values.split(',').map((q) => {
          const parts = q.split(':');
          return [parts.slice(0, -3).join(':'), ...parts.slice(-3).map((v) => (v === '' ? null : Number(v)))];
        }) : [],
      };
      if (this.onDrawn) this.onDrawn(mark); else this.drawn.push(mark);
      return;
    }
    this.history.push(body);
    this.historyAt.push(performance.timeOrigin + performance.now());
    const eq = body.indexOf('=');
    if (eq < 0) return;
    const key = body.slice(0, eq);
    const value = body.slice(eq + 1);
    if (key.startsWith('at ')) this.places.set(key.slice(3), value);
    else this.texts.set(key, value);
  }

  text(id) { return this.texts.get(`text #${id}`); }
  value(id) { return this.texts.get(`value #${id}`); }

  // Waits until element `id` shows a text matching `pattern` (a RegExp or an exact string).
  async waitText(id, pattern, timeoutMs = 60000) {
    const test = typeof pattern === 'string' ? (t) => t === pattern : (t) => pattern.test(t);
    await waitFor(`#${id} to show ${pattern} (shows "${this.text(id)}")`, () => {
      const t = this.text(id);
      return t !== undefined && test(t);
    }, { timeoutMs, intervalMs: 50 });
    return this.text(id);
  }

  // Waits until one of the probe lines seen from index `from` on matches.
  async waitLine(pattern, from = 0, timeoutMs = 60000) {
    return waitFor(`a page line matching ${pattern}`, () => this.history.slice(from).find((l) => pattern.test(l)),
      { timeoutMs, intervalMs: 50 });
  }

  async waitVisible(name, timeoutMs = 60000) {
    const place = await waitFor(`${name} to be shown`, () => {
      const p = this.places.get(name);
      return p && /^\d+,\d+$/.test(p) ? p : null;
    }, { timeoutMs, intervalMs: 50 });
    const [x, y] = place.split(',').map(Number);
    return { x, y };
  }

  async waitHidden(name, timeoutMs = 60000) {
    await waitFor(`${name} to be hidden`, () => this.places.get(name) === 'hidden', { timeoutMs, intervalMs: 50 });
  }

  // Finds the window and waits until the start-up splash is gone, so the next key acts normally.
  async ready(timeoutMs = 120000) {
    try {
      this.window = await this.desktop.windowByTitle('tallyvox v0.9.309 (0636e354)', timeoutMs);
      // The whole screen, as a trader would have it: every pane fits without scrolling.
      await this.desktop.xdotool('windowmove', '--sync', this.window, '0', '0');
      await this.desktop.xdotool('windowsize', '--sync', this.window, '1280', '1024');
      await this.waitVisible('connect', timeoutMs);
      await this.waitHidden('splash', timeoutMs);
    } catch (err) {
      const state = this.child.exitCode !== null || this.child.signalCode !== null
        ? `tallyvox-gui ended (${this.child.exitCode ?? this.child.signalCode})` : 'tallyvox-gui is running';
      err.message += `; ${state}; its last output:\n${this.stderr.split('\n').slice(-15).join('\n')}`;
      throw err;
    }
    return this.window;
  }

  async press(...keys) { await this.desktop.press(this.window, ...keys); }
  async type(text) { await this.desktop.type(this.window, text); }

  async clickOn(name, timeoutMs = 60000) {
    const { x, y } = await this.waitVisible(name, timeoutMs);
    await this.desktop.click(this.window, x, y);
  }

  // The program's windows that are mapped: the main window, and a select's option list while
  // it is open.
  async visibleWindows() {
    try {
      return (await this.desktop.xdotool('search', '--onlyvisible', '--pid', String(this.pid))).split('\n').filter(Boolean);
    } catch {
      return [];
    }
  }

  // Opens a select's option list with a click and picks the option below the current one. The
  // keys go to the open list itself (focusing the main window first would close it), so they
  // are sent only once the list is on screen.
  async chooseNextOption(name) {
    const before = (await this.visibleWindows()).length;
    await this.clickOn(name);
    await waitFor(`the option list of ${name}`, async () => (await this.visibleWindows()).length > before,
      { intervalMs: 50 });
    await this.desktop.xdotool('key', '--delay', '60', 'Down', 'Return');
  }

  // Types into the focused field `id` and waits until the page holds the whole text: the
  // window may still be handing key events to the page when a later click arrives.
  async typeInto(id, text) {
    await this.type(text);
    await waitFor(`#${id} to hold "${text}" (holds "${this.value(id)}")`, () => this.value(id) === text,
      { intervalMs: 50 });
  }

  // What has the keyboard focus: "#id", or a tag name such as "body".
  get focus() { return this.texts.get('focus'); }

  async waitFocus(test, what) {
    await waitFor(`the focus on ${what} (it is on ${this.focus})`, () => this.focus && test(this.focus), { intervalMs: 50 });
  }

  // Puts text into a field: click on it (by its probe name), select all, type.
  async fill(name, id, text) {
    await this.clickOn(name);
    await this.waitFocus((f) => f === `#${id}`, `#${id}`);
    await this.press('ctrl+a');
    await this.typeInto(id, text);
  }

  // Clicks on a bare part of the page, so that keys reach the page's own key handling again
  // instead of a text field.
  async leaveFields() {
    await this.clickOn('metrics');
    await this.waitFocus((f) => !/^#(ob-symbol|ob-qty|ob-price|ob-type|ob-tif|loc-|account-select|cfg-)/.test(f),
      'no field');
  }
}
