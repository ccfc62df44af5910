/*
 * Plays the server side of a DXtrade session for a test and logs what the client sent. start
 * installs hooks that the simulator server runs for HTTP calls, upgrades and stream events; they
 * store events in record_ or the latest stream in peer_, and answer builds HTTP replies from the
 * script fields. mutex_ guards record_, peer_ and the two counters, but the script fields are read
 * without it, so they must be set before start. Tests block in wait_for, which hooks wake through
 * changed_, and read copies through record and calls_to.
 */
#include "tests/core/dxtrade/scripted_desk.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tallyvox::testing {

void ScriptedDesk::start(const std::string& cert_file, const std::string& key_file) {
    sim::ServerHooks hooks;
    hooks.on_http = [this](const sim::HttpCall& call) {
        {
            // The lock ends before answer runs, because answer takes mutex_ itself, for redirects
            // and through peer(), and a std::mutex cannot be locked twice by one thread. Recording
            // first puts a call in the log before its reply exists.
            std::lock_guard lock(mutex_);
            record_.calls.push_back(call);
        }
        changed_.notify_all();
        return answer(call);
    };
    hooks.on_upgrade = [this](const sim::HttpCall& call) -> std::optional<sim::HttpAnswer> {
        std::lock_guard lock(mutex_);
        record_.upgrades.push_back(call);
        return std::nullopt;
    };
    hooks.on_stream_open = [this](const std::shared_ptr<sim::StreamPeer>& peer, const sim::HttpCall&) {
        int n;
        {
            std::lock_guard lock(mutex_);
            peer_ = peer;
            n = connections_++;
        }
        // n is the count before the increment, so the first connection asks for frames_on_open(0).
        // Sending happens after the lock is released, so it does not hold up other hooks.
        for (auto& text : frames_on_open(n)) peer->send_text(text);
        changed_.notify_all();
    };
    hooks.on_stream_text = [this](std::uint64_t, const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            record_.stream_texts.push_back(text);
        }
        changed_.notify_all();
    };
    hooks.on_stream_control = [this](std::uint64_t, const char* kind, const std::string& payload) {
        {
            std::lock_guard lock(mutex_);
            record_.controls.emplace_back(kind, payload);
        }
        changed_.notify_all();
    };
    hooks.on_stream_closed = [this](std::uint64_t, const std::string&) {
        {
            std::lock_guard lock(mutex_);
            ++record_.stream_closes;
        }
        changed_.notify_all();
    };
    sim::ServerOptions options;
    options.cert_file = cert_file;
    options.key_file = key_file;
    auto server = sim::Server::start(options, std::move(hooks));
    // A failure here returns from start alone: the test goes on with server_ null, and base_url
    // must not be called then.
    ASSERT_TRUE(server.ok()) << server.error().display();
    server_ = std::move(*server);
}

// Left to the default, members would go in reverse order of declaration, server_ before peer_.
// server_ is null if start was never called or failed.
ScriptedDesk::~ScriptedDesk() {
    if (server_) server_->stop();
    peer_.reset();
    server_.reset();
}

std::string ScriptedDesk::base_url() const {
    return std::string(server_->tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->port());
}

ScriptedDesk::Record ScriptedDesk::record() {
    std::lock_guard lock(mutex_);
    return record_;
}

bool ScriptedDesk::wait_for(const std::function<bool(const Record&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so one already met returns at once. It runs
    // with mutex_ held: done must use the record it is given and not call record, peer or
    // calls_to, which would lock again.
    return changed_.wait_for(lock, limit, [&] { return done(record_); });
}

std::vector<sim::HttpCall> ScriptedDesk::calls_to(const std::string& method, const std::string& path) {
    std::vector<sim::HttpCall> out;
    for (auto& call : record().calls) {
        if (call.method == method && call.path == path) out.push_back(call);
    }
    return out;
}

std::shared_ptr<sim::StreamPeer> ScriptedDesk::peer() {
    std::lock_guard lock(mutex_);
    return peer_;
}

sim::HttpAnswer ScriptedDesk::answer(const sim::HttpCall& call) {
    // Redirects come first, so an entry for "/" or the login path wins over the login page.
    if (auto redirect = redirects.find(call.path); call.method == "GET" && redirect != redirects.end()) {
        auto a = sim::HttpAnswer::text(redirect->second.first, "moved", "text/html; charset=utf-8");
        a.headers.emplace_back("Location", redirect->second.second);
        std::lock_guard lock(mutex_);
        a.headers.emplace_back("Set-Cookie", "HOP" + std::to_string(++redirects_answered_) + "=1; Path=/");
        return a;
    }
    if (call.method == "GET" && (call.path == "/" || call.path == login_page_path)) {
        auto a = sim::HttpAnswer::text(200, login_page, "text/html; charset=utf-8");
        a.headers.emplace_back("Set-Cookie", "JSESSIONID=page-secret; Path=/; HttpOnly");
        return a;
    }
    if (call.method == "POST" && call.path == "/api/auth/login") {
        auto a = sim::HttpAnswer::json(login_status, login_answer);
        a.headers.emplace_back("Set-Cookie", "DXSID=login-secret; Path=/; Secure");
        return a;
    }
    if (call.method == "POST" && call.path == "/api/accounts/switch") {
        auto a = sim::HttpAnswer::json(switch_status, switch_body);
        a.headers.emplace_back("Set-Cookie", "ACCOUNT=" + call.query_value("accountId").value_or("") + "; Path=/");
        // The frames, and then the close if asked for, are sent before the HTTP answer is
        // returned. With no stream opened yet they are dropped.
        if (auto p = peer()) {
            for (auto& text : frames_after_switch) p->send_text(text);
            if (close_after_switch) p->send_close();
        }
        return a;
    }
    if (call.path == "/api/users/settings") {
        auto a = sim::HttpAnswer::json(call.method == "PUT" ? settings_put_status : settings_get_status, "{}");
        if (call.method == "GET") a.headers.emplace_back("Set-Cookie", "REFRESHED=1; Path=/");
        return a;
    }
    return sim::HttpAnswer::json(404, R"({"error":"not found"})");
}

// The prefix counts bytes, not characters: "{}" becomes "2|{}|".
std::string frame(const std::string& message) { return std::to_string(message.size()) + "|" + message + "|"; }

std::string accounts_message(const std::string& current_id, std::optional<bool> paper,
                             const std::vector<std::string>& others) {
    nlohmann::json current = {{"id", current_id}, {"accountCode", current_id}, {"currency", "USD"}};
    // With paper empty the key is left out altogether, which differs from false. The ids in others
    // are listed with paperMoney true whatever paper is.
    if (paper) current["paperMoney"] = *paper;
    nlohmann::json available = nlohmann::json::array({current});
    for (const auto& id : others) available.push_back({{"id", id}, {"paperMoney", true}});
    return nlohmann::json{{"type", "ACCOUNTS"}, {"body", {{"currentAccount", current}, {"availableAccounts", available}}}}
        .dump();
}

}  // namespace tallyvox::testing
