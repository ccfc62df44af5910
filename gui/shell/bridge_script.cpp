/*
 * Holds the page's half of the bridge as script text and builds the calls the program makes into
 * it. An invoke in the page stores its promise under a number and posts it; settle_call carries
 * that number back and the promise is settled. Events go the other way: plain ones are parsed and
 * handed to listeners, while state updates are first merged into the state the page holds for that
 * event. Each update names the sequence number it builds on, and on a mismatch the page drops its
 * state and posts a resend request. The delivery calls can be packed into one by deliveries_call,
 * which relies on their argument names.
 */
#include "gui/shell/bridge_script.hpp"

#include "core/json_write.hpp"
#include "gui/web_process/page_channel.hpp"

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
  // A plain assignment makes the same own property as put, far more cheaply, for every key but
  // "__proto__", which would set the prototype instead.
  const set = (object, key, value) => {
    if (key === '__proto__') put(object, key, value); else object[key] = value;
  };
  // Per event, its handlers as a list, made again only when a handler comes or goes: a state
  // update goes to them a thousand times a second.
  const handlerLists = new Map();
  // The page channel's function, when the program's module gave the page one, is the bridge's
  // alone: taken before any page script runs. Otherwise the script message handler.
  const channelPost = typeof window.__tallyvoxChannelPost === 'function' ? window.__tallyvoxChannelPost : null;
  if (channelPost) delete window.__tallyvoxChannelPost;
  const post = channelPost ? (message) => channelPost(JSON.stringify(message))
    : (message) => window.webkit.messageHandlers.tallyvox.postMessage(message);
  // The page asks for the whole state when an update is of no use to it.
  const refuse = (event, why) => {
    held.delete(event);
    console.error('tallyvox: ' + event + ' ' + why + '; asking for the whole state');
    try { post({ resend: event }); } catch (e) { console.error(e); }
  };
  const isEntry = (e) => Array.isArray(e) && e.length === 2 && isName(e[0]);
  // A part kept per symbol: `entries` are the symbols that changed, `symbols` the symbols in
  // their order when that changed (else null). Null when refused.
  const entriesPart = (event, base, state, name, symbols, entries) => {
    if ((symbols !== null && !(Array.isArray(symbols) && symbols.every(isName))) || !Array.isArray(entries) ||
        !entries.every(isEntry)) {
      refuse(event, 'has a malformed part ' + name);
      return null;
    }
    const was = base !== 0 && has(state, name) ? state[name] : null;
    const kept = was !== null && typeof was === 'object' ? was : null;
    const object = {};
    if (symbols === null && base !== 0) {
      // The usual case, a quote: the same symbols in the same order, some entries new.
      if (!kept || !entries.every((e) => has(kept, e[0]))) {
        refuse(event, 'changes ' + name + ' this page never received');
        return null;
      }
      for (const symbol in kept) set(object, symbol, kept[symbol]);
      for (const entry of entries) set(object, entry[0], entry[1]);
      return object;
    }
    const order = symbols === null ? entries.map((e) => e[0]) : symbols;
    const given = new Map(entries);
    for (const symbol of order) {
      if (given.has(symbol)) { set(object, symbol, given.get(symbol)); continue; }
      if (!kept || !has(kept, symbol)) {
        refuse(event, 'refers to ' + name + ' of ' + symbol + ' this page never received');
        return null;
      }
      set(object, symbol, kept[symbol]);
    }
    return object;
  };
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
      handlerLists.delete(name);
      return Promise.resolve(() => {
        const handlers = listeners.get(name);
        if (handlers && handlers.delete(id)) handlerLists.delete(name);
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
    // A command's answer as JSON text when ok (1), or its error text (0).
    answer(id, ok, text) {
      if (!ok) { internal.settle(id, false, text); return; }
      let value;
      try { value = JSON.parse(text); } catch (e) { internal.settle(id, false, String(e)); return; }
      internal.settle(id, true, value);
    },
    dispatch(event, payload) {
      let list = handlerLists.get(event);
      if (list === undefined) {
        const handlers = listeners.get(event);
        if (!handlers) return;
        list = Array.from(handlers.values());
        handlerLists.set(event, list);
      }
      for (const handler of list) {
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
      let update;
      try { update = JSON.parse(json); } catch (e) { refuse(event, 'arrived unreadable (' + e + ')'); return; }
      if (!update || typeof update !== 'object' || !Number.isSafeInteger(update.seq) ||
          !Number.isSafeInteger(update.base) || !Array.isArray(update.parts)) {
        refuse(event, 'arrived malformed');
        return;
      }
      const before = held.get(event);
      if (update.base !== 0 && (!before || before.seq !== update.base)) {
        refuse(event, 'refers to a state this page never received');
        return;
      }
      const state = {};
      if (update.base !== 0) {
        const previous = before.state;
        for (const key in previous) set(state, key, previous[key]);
      }
      for (const part of update.parts) {
        if (!Array.isArray(part) || !isName(part[0]) || (part[1] !== 0 && part[1] !== 1)) {
          refuse(event, 'has a malformed part');
          return;
        }
        const name = part[0];
        if (part[1] === 0) { set(state, name, part[2]); continue; }
        const object = entriesPart(event, update.base, state, name, part[2], part[3]);
        if (object === null) return;
        set(state, name, object);
      }
      if (before) {
        before.seq = update.seq;
        before.state = state;
      } else {
        held.set(event, { seq: update.seq, state });
      }
      internal.dispatch(event, { state });
    },
    // Deliveries gathered by the program, in order, as one JSON text: kind, event and payload
    // text for each. One text crosses into the page far more cheaply than one argument each.
    deliverAll(batch) {
      let list;
      try { list = JSON.parse(batch); } catch (e) { list = null; }
      if (!Array.isArray(list) || list.length % 3 !== 0) {
        refuse('state-update', 'arrived in an unreadable gathered delivery');
        return;
      }
      for (let i = 0; i < list.length; i += 3) {
        try {
          if (list[i] === 'state') internal.deliverState(list[i + 1], list[i + 2]);
          else internal.deliver(list[i + 1], list[i + 2]);
        } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, 'tallyvox', { value: bridge, enumerable: true });
  Object.defineProperty(window, '__tallyvoxBridge', { value: internal });
})();
)JS";

// Waits for DOMContentLoaded because the badge element need not exist when the script runs. The
// observer is attached before the first report(), so text already present and text set later are
// both logged; an empty badge logs nothing until it is filled.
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

// Run a second time in the same page, the script returns at once because window.tallyvox exists,
// so pending calls, listeners and held states are kept. The view points at static text and stays
// valid for the whole run.
std::string_view bridge_script() { return kBridge; }
std::string_view version_probe_script() { return kVersionProbe; }

namespace {

// The identifiers in these bodies are the argument names given by the functions below. Renaming
// one on a single side leaves the body using a name that is not its parameter.
constexpr std::string_view kAnswerBody = "window.__tallyvoxBridge.answer(id, ok, text);";
// The page drops the event without parsing it when nobody has ever listened for that name.
constexpr std::string_view kDeliverBody = "window.__tallyvoxBridge.deliver(event, json);";
// A part is [name, 0, value] for a whole value or [name, 1, symbols, entries] for one kept per
// symbol. If the page holds A, B and C, symbols ["C","A"] with an entry only for A gives C as it
// was, then the new A, and B is gone. With symbols null and a nonzero base, the symbols and their
// order stay and only the listed entries change.
constexpr std::string_view kDeliverStateBody = "window.__tallyvoxBridge.deliverState(event, json);";
// If the batch itself cannot be parsed, the page cannot tell what was in it and asks for the whole
// 'state-update' state.
constexpr std::string_view kDeliverAllBody = "window.__tallyvoxBridge.deliverAll(batch);";

// The reference points into `call`, so it is good only while that call lives and its arguments are
// unchanged. A missing name, or one that holds a number, gives the empty text.
const std::string& text_argument(const PageCall& call, std::string_view name) {
    // Static because it is returned by reference and must outlive the function.
    static const std::string none;
    for (const auto& [n, value] : call.arguments) {
        if (n == name) {
            if (const auto* text = std::get_if<std::string>(&value)) return *text;
        }
    }
    return none;
}

}  // namespace

// The page parses the text only when `ok`; an error text rejects the promise word for word. So (7,
// true, "[1]") resolves call 7 with an array, while (7, false, "[1]") rejects it with those three
// characters. Text that fails to parse rejects the call as well, and an id that is unknown or
// already settled is ignored.
PageCall settle_call(long long id, bool ok, std::string json_or_error) {
    // PageValue has no integer or boolean, so both go as doubles. Ids are exact up to 2^53, and
    // the page counts them up from 1; `ok` is only tested for truth there.
    return {kAnswerBody,
            kEntryAnswer,
            {{"id", static_cast<double>(id)}, {"ok", ok ? 1.0 : 0.0}, {"text", std::move(json_or_error)}}};
}

// `payload_json` must be a complete JSON text, so a plain string needs its quotes. A handler that
// throws is logged in the page and the remaining ones still run.
PageCall deliver_call(std::string_view event, std::string payload_json) {
    return {kDeliverBody, kEntryDeliver, {{"event", std::string(event)}, {"json", std::move(payload_json)}}};
}

// Updates must reach the page in the order they were made. If it holds sequence 4, an update with
// base 4 and seq 5 is merged and becomes the held state; one with base 3 is refused. After a
// refusal only an update with base 0, which carries every part, is accepted. Unlike a plain event,
// an update is merged even when nobody listens, so later ones have a state to build on.
PageCall deliver_state_call(std::string_view event, std::string update_json) {
    return {kDeliverStateBody, kEntryDeliverState, {{"event", std::string(event)}, {"json", std::move(update_json)}}};
}

// Builds one flat JSON array with three texts per delivery: kind, event and payload. A state
// update followed by a notice becomes
// ["state","state-update","{...}","plain","order-log-notice","..."], and the page walks it in
// steps of three, refusing a length that is not a multiple of three. An empty list gives "[]",
// which delivers nothing. A settle_call does not belong here: it has neither an "event" nor a
// "json" argument, so its answer would be lost.
PageCall deliveries_call(const std::vector<PageCall>& deliveries) {
    std::string batch = "[";
    for (const auto& d : deliveries) {
        // The opening bracket alone is one character, so a longer text means a delivery came
        // before.
        if (batch.size() > 1) batch += ',';
        // The kind decides whether the page merges the payload into its held state or hands it on
        // as it is.
        batch += d.entry == kEntryDeliverState ? "\"state\"," : "\"plain\",";
        write_json_string(batch, text_argument(d, "event"));
        batch += ',';
        // The payload is already JSON and is written again as a JSON string. The page parses the
        // batch first and each payload separately, so one bad payload spoils only its own
        // delivery.
        write_json_string(batch, text_argument(d, "json"));
    }
    batch += ']';
    return {kDeliverAllBody, kEntryDeliverAll, {{"batch", std::move(batch)}}};
}

}  // namespace tallyvox::gui
