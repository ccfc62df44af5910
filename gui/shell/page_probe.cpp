/*
 * Supplies a script that watches the page from inside and writes what it sees to the console.
 * State updates leave their prices in a variable, and the setter on the page's draw mark then
 * compares them with the last reported times and values and logs the differences. Texts, field
 * values, focus and element positions go through a shared report step, which stays silent while a
 * name's value is unchanged. Page changes trigger text reads at once and position reads on the
 * next animation frame; in polled mode a 250 ms timer does both. C++ only fills in the mode.
 */
#include "gui/shell/page_probe.hpp"

namespace tallyvox::gui {

namespace {

// Runs at document start, after the bridge: its state-update listener is registered before the
// page's own, so when the page sets its draw mark the probe already holds the drawn prices.
constexpr std::string_view kProbe = R"JS((() => {
  'use strict';
  const polled = POLLED;
  const say = (text) => console.log('[probe] ' + text);

  let drawnPrices = null;
  const quoteTimes = new Map();
  const quoteValues = new Map();
  if (window.tallyvox) {
    window.tallyvox.listen('state-update', (payload) => {
      drawnPrices = payload && payload.state && payload.state.prices ? payload.state.prices : null;
    });
  }
  let mark;
  Object.defineProperty(window, '__tallyvoxDrawn', {
    configurable: true,
    get() { return mark; },
    set(value) {
      mark = value;
      const changed = [];
      const values = [];
      if (drawnPrices) {
        for (const [symbol, quote] of Object.entries(drawnPrices)) {
          const time = quote && quote.timestamp;
          if (time != null && quoteTimes.get(symbol) !== time) {
            quoteTimes.set(symbol, time);
            changed.push(symbol + ':' + time);
          }
          const shown = quote ? [quote.bid, quote.ask, quote.last].join(':') : '';
          if (quoteValues.get(symbol) !== shown) {
            quoteValues.set(symbol, shown);
            values.push(symbol + ':' + shown);
          }
        }
        drawnPrices = null;
      }
      const at = value && typeof value.time === 'number' ? performance.timeOrigin + value.time : Date.now();
      say('drawn seq=' + (value && value.seq) + ' at=' + at.toFixed(3) + ' wall=' + Date.now() +
          ' quotes=' + changed.join(',') + ' values=' + values.join(','));
    },
  });

  // When a key reached the page (the event's own time), when the page's handlers began and when
  // they were done: an order a hotkey sends has been handed to the bridge by then. Said after
  // the key's own work, off its path.
  let keyBegan = 0;
  window.addEventListener('keydown', () => { keyBegan = performance.now(); }, true);
  window.addEventListener('keydown', (event) => {
    const done = performance.now();
    const event_at = event.timeStamp;
    const began = keyBegan;
    setTimeout(() => say('key ' + event.key + ' event=' + (performance.timeOrigin + event_at).toFixed(3) +
      ' began=' + (performance.timeOrigin + began).toFixed(3) + ' done=' + (performance.timeOrigin + done).toFixed(3)), 0);
  });

  const texts = ['status-text', 'ob-status', 'ob-quote', 'ob-symbol-name', 'loc-status', 'pos-count',
    'ord-count', 'account-desc', 'l2-symbol', 'l2-bids-body', 'l2-asks-body'];
  const buttons = [['connect', '#connect-btn'], ['send', '#ob-send'], ['locate-toggle', '#locate-toggle'],
    ['loc-submit', '#loc-submit'], ['lq-accept', '#lq-accept'], ['lq-decline', '#lq-decline'],
    ['account-select', '#account-select'], ['symbol', '#ob-symbol'], ['qty', '#ob-qty'], ['price', '#ob-price'],
    ['type', '#ob-type'], ['metrics', '#metrics-bar'], ['loc-symbol', '#loc-symbol'], ['loc-qty', '#loc-qty'],
    ['splash', '#hotkey-splash'], ['config', '#config-modal']];
  const values = ['ob-symbol', 'ob-type', 'ob-qty', 'ob-price', 'account-select', 'loc-symbol', 'loc-qty', 'loc-dest'];
  const lastText = new Map();
  const lastAt = new Map();

  const centre = (el) => {
    if (!el || !el.isConnected) return 'hidden';
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0 || getComputedStyle(el).visibility === 'hidden') return 'hidden';
    const x = Math.round(r.left + r.width / 2);
    const y = Math.round(r.top + r.height / 2);
    if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return 'offscreen';
    return x + ',' + y;
  };
  const rowSymbol = (el) => {
    const row = el.closest('tr');
    return row && row.cells.length ? row.cells[0].textContent.trim() : '?';
  };
  const report = (name, value, seen) => {
    if (seen.get(name) === value) return;
    seen.set(name, value);
    say(name + '=' + value);
  };
  // Texts are read after every change, so a status shown only briefly is still reported;
  // places need the layout, so they are read once per frame.
  const readTexts = () => {
    for (const id of texts) {
      const el = document.getElementById(id);
      if (el) report('text #' + id, el.textContent.replace(/\s+/g, ' ').trim(), lastText);
    }
    for (const id of values) {
      const el = document.getElementById(id);
      if (el) report('value #' + id, String(el.value), lastText);
    }
    const active = document.activeElement;
    report('focus', active && active.id ? '#' + active.id : (active ? active.tagName.toLowerCase() : 'none'), lastText);
  };
  const readPlaces = () => {
    for (const [name, selector] of buttons) report('at ' + name, centre(document.querySelector(selector)), lastAt);
    for (const el of document.querySelectorAll('#positions-body .btn-close')) {
      report('at close:' + rowSymbol(el), centre(el), lastAt);
    }
  };
  let pending = false;
  const schedule = () => {
    readTexts();
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => { pending = false; readPlaces(); });
  };
  // Polled, the probe costs the page a few reads a second whatever the page does: a benchmark
  // measuring the page's own work then measures little of the probe's.
  const POLL_MS = 250;
  document.addEventListener('DOMContentLoaded', () => {
    if (polled) {
      setInterval(() => { readTexts(); readPlaces(); }, POLL_MS);
      schedule();
      return;
    }
    new MutationObserver(schedule).observe(document.body,
      { childList: true, subtree: true, characterData: true, attributes: true });
    window.addEventListener('resize', schedule);
    document.addEventListener('input', schedule, true);
    document.addEventListener('change', schedule, true);
    document.addEventListener('focusin', schedule, true);
    document.addEventListener('focusout', () => setTimeout(schedule, 0), true);
    schedule();
  });
})();
)JS";

}  // namespace

// Both modes share one script text, differing only in the constant `polled`, which is tested once
// the document has loaded. The draw and key reports ignore it. A draw consumes the stored prices:
// if AAA arrives with time 5 and then again with time 5 but a new bid, the first draw logs AAA:5
// under quotes, and the second leaves quotes empty but lists AAA under values. A second mark
// without an update in between lists neither. A reported position is the rounded centre of an
// element's box, so left 10 and width 80 give x 50.
std::string page_probe_script(ProbeReads reads) {
    // The constant is a view of static text, so each call edits a copy of its own.
    std::string script(kProbe);
    constexpr std::string_view mark = "POLLED";
    // Only the first occurrence is replaced, so the placeholder in the `polled` declaration must
    // stay the first one in the script; the search is case-sensitive, which keeps the words polled
    // and Polled out of it. The result is a bare true or false, a JavaScript boolean and not a
    // string: a quoted "false" would count as true in the script's test. If the placeholder were
    // removed, find would answer npos and replace would throw std::out_of_range.
    script.replace(script.find(mark), mark.size(), reads == ProbeReads::Polled ? "true" : "false");
    return script;
}

}  // namespace tallyvox::gui
