#include "gui/shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

#include <cstring>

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

std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view bridge_script() { return kBridge; }
std::string_view version_probe_script() { return kVersionProbe; }

std::string settle_call_script(long long id, bool ok, const std::string& json_or_error) {
    return "window.__tallyvoxBridge.settle(" + std::to_string(id) + "," + (ok ? "true," : "false,") +
           (ok ? json_or_error : js_string(json_or_error)) + ");";
}

std::string dispatch_event_script(std::string_view event, const std::string& payload_json) {
    const std::string name = js_string(event);
    std::string out;
    out.reserve(payload_json.size() + payload_json.size() / 64 + name.size() + 48);
    out.append("window.__tallyvoxBridge.deliver(").append(name).append(",'");
    // JSON text holds no raw line breaks; a broken payload must still not end the literal early.
    // strcspn is vectorised, and the characters to escape are rare in JSON text.
    const char* text = payload_json.c_str();
    const size_t size = payload_json.size();
    size_t start = 0;
    for (size_t i = std::strcspn(text, "\\'\n\r"); i < size; i = start + std::strcspn(text + start, "\\'\n\r")) {
        const char c = text[i];
        out.append(text + start, i - start);
        out.append(c == '\\' ? "\\\\" : c == '\'' ? "\\'" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\x00");
        start = i + 1;
    }
    out.append(payload_json, start, std::string::npos).append("');");
    return out;
}

}  // namespace tallyvox::gui
