#include "gui/shell/bridge_script.hpp"

namespace tallyvox::gui {

namespace {

// The settle/dispatch entry points live on a non-enumerable, non-writable property so page code
// cannot replace them by accident.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  if (window.tallyvox) return;
  const calls = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  // Per event, the sequence number and state of its last state update.
  const held = new Map();
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const isName = (value) => typeof value === 'string';
  const put = (object, key, value) =>
    Object.defineProperty(object, key, { value, enumerable: true, writable: true, configurable: true });
  const post = (message) => window.webkit.messageHandlers.tallyvox.postMessage(message);
  const bridge = Object.freeze({
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        calls.set(id, { resolve, reject });
        try {
          post({ id, cmd: String(name), args: args === undefined ? {} : args });
        } catch (e) {
          calls.delete(id);
          reject(String(e));
        }
      });
    },
    listen(event, handler) {
      const id = nextListener++;
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => {
        const set = listeners.get(name);
        if (set) set.delete(id);
      });
    },
  });
  const internal = Object.freeze({
    settle(id, ok, value) {
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    // A command's answer as JSON text, or its error text.
    answer(id, ok, text) {
      if (!ok) { internal.settle(id, false, text); return; }
      let value;
      try { value = JSON.parse(text); } catch (e) { internal.settle(id, false, String(e)); return; }
      internal.settle(id, true, value);
    },
    dispatch(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of Array.from(set.values())) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
    // The payload as JSON text: parsing it is far cheaper than compiling it as a script.
    deliver(event, json) {
      if (!listeners.has(event)) return;
      let payload;
      try { payload = JSON.parse(json); } catch (e) { console.error(e); return; }
      internal.dispatch(event, payload);
    },
    // A state update: the parts that changed since the state `base` this page holds (or every
    // part when base is 0), put together with the parts it holds into one complete state. Parts
    // and entries that did not change are the very values listeners had before. An update the
    // page cannot use reaches nobody, and the page asks for the whole state.
    deliverState(event, json) {
      const refuse = (why) => {
        held.delete(event);
        console.error('tallyvox: ' + event + ' ' + why + '; asking for the whole state');
        try { post({ resend: event }); } catch (e) { console.error(e); }
      };
      let update;
      try { update = JSON.parse(json); } catch (e) { refuse('arrived unreadable (' + e + ')'); return; }
      if (!update || typeof update !== 'object' || !Number.isSafeInteger(update.seq) ||
          !Number.isSafeInteger(update.base) || !Array.isArray(update.parts)) {
        refuse('arrived malformed');
        return;
      }
      const before = held.get(event);
      if (update.base !== 0 && (!before || before.seq !== update.base)) {
        refuse('refers to a state this page never received');
        return;
      }
      const state = {};
      if (update.base !== 0) for (const key of Object.keys(before.state)) put(state, key, before.state[key]);
      for (const part of update.parts) {
        if (!Array.isArray(part) || !isName(part[0]) || (part[1] !== 0 && part[1] !== 1)) {
          refuse('has a malformed part');
          return;
        }
        const [name, kind] = part;
        if (kind === 0) { put(state, name, part[2]); continue; }
        const [, , symbols, entries] = part;
        if ((symbols !== null && !(Array.isArray(symbols) && symbols.every(isName))) || !Array.isArray(entries) ||
            !entries.every((e) => Array.isArray(e) && e.length === 2 && isName(e[0]))) {
          refuse('has a malformed part ' + name);
          return;
        }
        const was = update.base !== 0 && has(state, name) ? state[name] : null;
        const kept = was !== null && typeof was === 'object' ? was : null;
        let order = symbols;
        if (order === null) {
          if (update.base === 0) {
            order = entries.map((e) => e[0]);
          } else if (kept && entries.every((e) => has(kept, e[0]))) {
            order = Object.keys(kept);
          } else {
            refuse('changes ' + name + ' this page never received');
            return;
          }
        }
        const given = new Map(entries);
        const object = {};
        for (const symbol of order) {
          if (given.has(symbol)) { put(object, symbol, given.get(symbol)); continue; }
          if (!kept || !has(kept, symbol)) {
            refuse('refers to ' + name + ' of ' + symbol + ' this page never received');
            return;
          }
          put(object, symbol, kept[symbol]);
        }
        put(state, name, object);
      }
      held.set(event, { seq: update.seq, state });
      internal.dispatch(event, { state });
    },
    // Deliveries made during one turn of the program's main loop, as lists indexed "0", "1", ...
    deliverAll(count, kinds, events, texts) {
      for (let i = 0; i < count; i += 1) {
        const key = String(i);
        try {
          if (kinds[key] === 'state') internal.deliverState(events[key], texts[key]);
          else internal.deliver(events[key], texts[key]);
        } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, 'tallyvox', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__tallyvoxBridge', { value: internal });
})();
)JS";

constexpr std::string_view kVersionProbe = R"JS(document.addEventListener('DOMContentLoaded', () => {
  const font = getComputedStyle(document.documentElement).getPropertyValue('--page-font').trim();
  console.log('[probe] page-font=' + font);
  const badge = document.getElementById('version-badge');
  if (!badge) { console.log('[probe] no version-badge'); return; }
  const report = () => { if (badge.textContent) console.log('[probe] version-badge=' + badge.textContent); };
  new MutationObserver(report).observe(badge, { childList: true, characterData: true, subtree: true });
  report();
});
)JS";

}  // namespace

std::string_view bridge_script() { return kBridge; }
std::string_view version_probe_script() { return kVersionProbe; }

namespace {

constexpr std::string_view kAnswerBody = "window.__tallyvoxBridge.answer(id, ok === 1, text);";
constexpr std::string_view kDeliverBody = "window.__tallyvoxBridge.deliver(event, json);";
constexpr std::string_view kDeliverStateBody = "window.__tallyvoxBridge.deliverState(event, json);";
constexpr std::string_view kDeliverAllBody = "window.__tallyvoxBridge.deliverAll(count, kinds, events, texts);";

const std::string& text_argument(const PageCall& call, std::string_view name) {
    static const std::string none;
    for (const auto& [n, value] : call.arguments) {
        if (n == name) {
            if (const auto* text = std::get_if<std::string>(&value)) return *text;
        }
    }
    return none;
}

}  // namespace

PageCall settle_call(long long id, bool ok, std::string json_or_error) {
    return {kAnswerBody, {{"id", static_cast<double>(id)}, {"ok", ok ? 1.0 : 0.0}, {"text", std::move(json_or_error)}}};
}

PageCall deliver_call(std::string_view event, std::string payload_json) {
    return {kDeliverBody, {{"event", std::string(event)}, {"json", std::move(payload_json)}}};
}

PageCall deliver_state_call(std::string_view event, std::string update_json) {
    return {kDeliverStateBody, {{"event", std::string(event)}, {"json", std::move(update_json)}}};
}

PageCall deliveries_call(const std::vector<PageCall>& deliveries) {
    std::vector<std::string> kinds, events, texts;
    kinds.reserve(deliveries.size());
    events.reserve(deliveries.size());
    texts.reserve(deliveries.size());
    for (const auto& d : deliveries) {
        kinds.emplace_back(d.body == kDeliverStateBody ? "state" : "plain");
        events.push_back(text_argument(d, "event"));
        texts.push_back(text_argument(d, "json"));
    }
    return {kDeliverAllBody,
            {{"count", static_cast<double>(deliveries.size())},
             {"kinds", std::move(kinds)},
             {"events", std::move(events)},
             {"texts", std::move(texts)}}};
}

}  // namespace tallyvox::gui
