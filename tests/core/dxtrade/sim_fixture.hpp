/*
 * Puts a simulated trading desk behind a loopback HTTP server and builds client handles that talk
 * to it. A request reaches the server's hook, which looks up the mounted fixture and passes the
 * call to `serve`; that records it and asks the desk for an answer. The mount's mutex guards which
 * fixture is current, while `mutex_` guards the recorded calls and stream messages. When both are
 * needed, the mount's mutex is taken first.
 */
#pragma once
// A DXtrade handle talking to the simulated trading desk on loopback. The server records every
// request it receives; the desk's clock is moved by the test.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/dxtrade/handle.hpp"
#include "core/net/http_client.hpp"
#include "sim/dxtrade/server.hpp"
#include "sim/dxtrade/trading_desk.hpp"
#include "sim/dxtrade/trading_routes.hpp"

namespace tallyvox::testing {

inline const char* kTrackingId = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

// One loopback server per test program, started on first use and kept to the end; each
// TradingSim mounts its own desk on it for its lifetime (one at a time).
class TradingSim {
public:
    // `accounts` is read again for `session_account_`, so it must not be moved into the desk. An
    // empty list gives an empty session account.
    explicit TradingSim(std::vector<std::string> accounts = {"ACC1"})
        : desk_({accounts, [this] { return now.load(); }, 30'000, 7, false, {}},
                [this](const sim::StreamMessage& m) {
                    std::lock_guard lock(mutex_);
                    published_.push_back(m);
                }),
          session_account_(accounts.empty() ? std::string() : accounts.front()) {
        // Mounting comes last, once every member is built, because a request can reach `serve` as
        // soon as `current` is set.
        std::lock_guard lock(mount().mutex);
        mount().current = this;
    }
    ~TradingSim() {
        // The hook holds this mutex for the whole of `serve`, so unmounting waits for a request in
        // progress before the members go away.
        std::lock_guard lock(mount().mutex);
        mount().current = nullptr;
    }
    TradingSim(const TradingSim&) = delete;
    TradingSim& operator=(const TradingSim&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(mount().server->port()); }
    sim::SimTradingDesk& desk() { return desk_; }

    std::vector<sim::HttpCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<sim::HttpCall> calls_to(const std::string& path) {
        std::vector<sim::HttpCall> out;
        for (auto& c : calls()) {
            if (c.path == path) out.push_back(c);
        }
        return out;
    }
    std::vector<sim::StreamMessage> published() {
        std::lock_guard lock(mutex_);
        return published_;
    }

    // A handle as connect would build it, on this server, with a short time limit.
    std::shared_ptr<dxtrade::DxTradeHandle> handle(std::optional<std::string> account = std::string("ACC1"),
                                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // `account` sets only the handle's side. With the default fixture, asking for "ACC2"
        // leaves `session_account_` at "ACC1", so a test can make the two differ.
        auto h = std::make_shared<dxtrade::DxTradeHandle>();
        h->base_url = base_url();
        h->csrf_token = "csrf-token";
        h->tracking_id = kTrackingId;
        net::HttpOptions options;
        options.user_agent = "tallyvox-test";
        options.time_limit = limit;
        h->client = std::make_shared<net::HttpClient>(options);
        h->account_id->id = std::move(account);
        h->cookies->jar.merge_set_cookie("JSESSIONID=s3cr3t");
        return h;
    }

    std::atomic<int64_t> now{1'700'000'000'000};

private:
    struct Mount {
        std::mutex mutex;
        TradingSim* current = nullptr;
        sim::Server* server = nullptr;
    };
    // The mount is never freed, so the hook stays valid on the server's threads until the program
    // exits. If the start throws, the static stays unset and the next call tries again.
    static Mount& mount() {
        static Mount* m = [] {
            auto* made = new Mount;
            sim::ServerHooks hooks;
            hooks.on_http = [made](const sim::HttpCall& call) {
                std::lock_guard lock(made->mutex);
                if (made->current == nullptr) return sim::HttpAnswer::text(503, "No desk mounted");
                return made->current->serve(call);
            };
            auto started = sim::Server::start({}, std::move(hooks));
            if (!started) throw std::runtime_error(started.error().display());
            made->server = started.value().release();
            return made;
        }();
        return *m;
    }
    sim::HttpAnswer serve(const sim::HttpCall& call) {
        {
            // Released before the desk runs, because the desk's publish callback locks `mutex_`
            // too and would deadlock.
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        auto answer = sim::trading_answer(desk_, call, session_account_);
        return answer ? *answer : sim::HttpAnswer::text(404, "Not Found");
    }

    std::mutex mutex_;
    std::vector<sim::HttpCall> calls_;
    std::vector<sim::StreamMessage> published_;
    // Declared after `now`, `mutex_` and `published_`, which its callbacks use, so it is built
    // after them and destroyed before them.
    sim::SimTradingDesk desk_;
    std::string session_account_;
};

}  // namespace tallyvox::testing
