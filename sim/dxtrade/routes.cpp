// The session's REST routes beyond login and the account switch: user settings and
// market-data subscriptions, plus the settings write over the socket.
#include "sim/dxtrade/simulator.hpp"

namespace tallyvox::sim {

using nlohmann::json;

namespace {

HttpAnswer bad_request(const char* message) {
    return HttpAnswer::json(400, json{{"errorCode", "BAD_REQUEST"}, {"message", message}}.dump());
}

// Merges {"settings":{key: text}} into the user settings; false when the shape is wrong.
bool merge_settings(const json& body, SimState& state) {
    // The check for the key comes first because indexing a const json object with a missing key is
    // undefined. A body that failed to parse arrives as a discarded value, which is not an object,
    // so it ends here too.
    if (!body.is_object() || !body.contains("settings") || !body["settings"].is_object()) return false;
    // The values are checked in a pass of their own, before the first write. With {"a":"1","b":2}
    // nothing is stored, not even "a", so a rejected request leaves the settings as they were.
    for (const auto& [key, value] : body["settings"].items()) {
        if (!value.is_string()) return false;
    }
    // This is a merge: keys absent from the request keep their values, and an empty settings
    // object changes nothing yet counts as success.
    for (const auto& [key, value] : body["settings"].items()) state.user_settings[key] = value.get<std::string>();
    return true;
}

json user_settings_message(const SimState& state) {
    return {{"type", "USER_SETTINGS"}, {"body", {{"settings", state.user_settings}}}};
}

}  // namespace

// The handlers capture nothing and reach the session through the SessionContext passed to each
// call, so they hold no reference to `sim`.
void install_session_routes(Simulator& sim) {
    sim.add_route("GET", "/api/users/settings", [](const HttpCall& call, SessionContext& s) {
        if (s.simulator().refresh_unauthorized())
            return HttpAnswer::json(401, R"({"errorCode":"UNAUTHORIZED","message":"Session expired"})");
        HttpAnswer a = HttpAnswer::json(200, json{{"settings", s.state().user_settings}}.dump());
        // The session cookie is renewed on every settings read, as the real server does.
        if (auto auth = call.cookie("DXTFID")) a.headers.emplace_back("Set-Cookie", "DXTFID=" + *auth + "; Path=/; HttpOnly");
        return a;
    });

    sim.add_route("PUT", "/api/users/settings", [](const HttpCall& call, SessionContext& s) {
        // Parsing with exceptions off turns malformed JSON into a discarded value, which
        // merge_settings refuses, so bad input gives a 400 and not an exception.
        if (!merge_settings(json::parse(call.body, nullptr, false), s.state()))
            return bad_request("Expected {\"settings\":{...}}");
        // The pushed message carries the whole merged settings, not just the keys sent.
        s.push(user_settings_message(s.state()));
        return HttpAnswer::json(200, "{}");
    });

    // This shares the merge with the PUT route, but a malformed message gets no reply at all.
    sim.on_socket_message("SAVE_USER_SETTINGS", [](const json& message, SessionContext& s) {
        if (message.contains("body") && merge_settings(message["body"], s.state()))
            s.push(user_settings_message(s.state()));
    });

    sim.add_route("PUT", "/api/marketdata", [](const HttpCall& call, SessionContext& s) {
        json body = json::parse(call.body, nullptr, false);
        if (!body.is_object()) return bad_request("Expected a JSON object");
        // A missing key, a value that is not an array and entries that are not strings are passed
        // over without an error.
        auto symbols = [&](const char* key) {
            std::vector<std::string> out;
            if (body.contains(key) && body[key].is_array())
                for (const auto& v : body[key])
                    if (v.is_string()) out.push_back(v.get<std::string>());
            return out;
        };
        // Removals run before additions, so a symbol named in both lists ends up subscribed.
        for (const auto& sym : symbols("symbolsToRemove")) s.quote_symbols().erase(sym);
        json snapshot = json::array();
        for (const auto& sym : symbols("symbolsToAdd")) {
            s.quote_symbols().insert(sym);
            auto it = s.state().quotes.find(sym);
            // A symbol without a quote stays subscribed and is only left out of the snapshot.
            if (it != s.state().quotes.end())
                snapshot.push_back({{"symbol", sym},
                                    {"bid", it->second.bid},
                                    {"ask", it->second.ask},
                                    {"markPrice", it->second.last},
                                    {"date", now_ms()}});
        }
        if (!snapshot.empty()) s.push({{"type", "QUOTE"}, {"body", snapshot}});
        return HttpAnswer::json(200, "{}");
    });

    sim.add_route("PUT", "/api/instruments/subscribeInstrumentSymbols", [](const HttpCall& call, SessionContext& s) {
        json body = json::parse(call.body, nullptr, false);
        if (!body.is_object() || !body.contains("instruments") || !body["instruments"].is_array())
            return bad_request("Expected {\"instruments\":[...]}");
        json found = json::array();
        // Matches follow the order of the request, and a symbol asked for twice is sent twice.
        // Unknown symbols are skipped, and when none match nothing is pushed though the answer is
        // still 200.
        for (const auto& sym : body["instruments"])
            for (const auto& inst : s.state().instruments)
                if (inst.value("symbol", "") == sym) found.push_back(inst);
        if (!found.empty()) s.push({{"type", "INSTRUMENTS"}, {"body", found}});
        return HttpAnswer::json(200, "{}");
    });
}

void install_all_routes(Simulator& sim) {
    install_session_routes(sim);
    // Further route sets are installed here, one line each.
}

}  // namespace tallyvox::sim
