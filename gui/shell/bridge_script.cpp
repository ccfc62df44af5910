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
  // Per event, the values of its last payload's object members, reused where unchanged.
  const held = new Map();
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
    // The payload as [key, 0, value] members and [key, 1, [[name, value] | [name], ...]] object
    // members; [name] stands for the value the previous payload of the event had there.
    deliverParts(event, json) {
      let members;
      try { members = JSON.parse(json); } catch (e) { console.error(e); return; }
      const before = held.get(event);
      const after = new Map();
      const payload = {};
      for (const [key, split, value] of members) {
        if (!split) { put(payload, key, value); continue; }
        const was = before && before.get(key);
        const now = new Map();
        const object = {};
        for (const part of value) {
          const name = part[0];
          if (part.length < 2 && !(was && was.has(name))) {
            held.delete(event);
            console.error('tallyvox: ' + event + ' refers to a value this page never received');
            return;
          }
          const item = part.length < 2 ? was.get(name) : part[1];
          put(object, name, item);
          now.set(name, item);
        }
        put(payload, key, object);
        after.set(key, now);
      }
      held.set(event, after);
      internal.dispatch(event, payload);
    },
  });
  Object.defineProperty(window, 'tallyvox', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__tallyvoxBridge', { value: internal });
})();
)JS";

constexpr std::string_view kVersionProbe = R"JS(document.addEventListener('DOMContentLoaded', () => {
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
constexpr std::string_view kDeliverPartsBody = "window.__tallyvoxBridge.deliverParts(event, json);";

}  // namespace

PageCall settle_call(long long id, bool ok, std::string json_or_error) {
    return {kAnswerBody, {{"id", static_cast<double>(id)}, {"ok", ok ? 1.0 : 0.0}, {"text", std::move(json_or_error)}}};
}

PageCall deliver_call(std::string_view event, std::string payload_json) {
    return {kDeliverBody, {{"event", std::string(event)}, {"json", std::move(payload_json)}}};
}

PageCall deliver_parts_call(std::string_view event, std::string parts_json) {
    return {kDeliverPartsBody, {{"event", std::string(event)}, {"json", std::move(parts_json)}}};
}

}  // namespace tallyvox::gui
