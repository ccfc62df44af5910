#pragma once
// A DXtrade server scripted per test, on the simulator's loopback HTTP + WebSocket transport:
// it answers login, account switch and settings requests, pushes the frames a test gives it on
// each stream connection, and records everything the client sent.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/dxtrade/server.hpp"

namespace tallyvox::testing {

struct ScriptedDesk {
    ScriptedDesk() = default;
    ScriptedDesk(const ScriptedDesk&) = delete;
    ScriptedDesk& operator=(const ScriptedDesk&) = delete;
    // Stops the server, then lets go of its stream peers while the server still exists.
    ~ScriptedDesk();

    // --- the script (set before start) ---
    std::string login_page = R"(<html><head><meta name="csrf" content="tok-123"></head><body></body></html>)";
    // Served at "/" and at this path.
    std::string login_page_path = "/";
    // GET paths answered with a redirect: path -> (status, Location). Each also sets the cookie
    // HOP<n>=1, n counting the redirects answered.
    std::map<std::string, std::pair<int, std::string>> redirects;
    int login_status = 200;
    std::string login_answer = R"({"loginInfoTO":{"successful":true}})";
    int switch_status = 200;
    std::string switch_body = "{}";
    // Frames sent when stream connection number n (from 0) opens.
    std::function<std::vector<std::string>(int connection)> frames_on_open = [](int) {
        return std::vector<std::string>{};
    };
    // Frames pushed on the open stream when an account switch arrives.
    std::vector<std::string> frames_after_switch;
    // Close the stream right after the account switch (the route write then falls back to REST).
    bool close_after_switch = false;
    int settings_put_status = 200;
    int settings_get_status = 200;

    // --- what the client did ---
    struct Record {
        std::vector<sim::HttpCall> calls;
        std::vector<sim::HttpCall> upgrades;
        std::vector<std::string> stream_texts;
        std::vector<std::pair<std::string, std::string>> controls;  // kind, payload
        int stream_closes = 0;
    };

    // Starts on 127.0.0.1 with a port the system picks; TLS when both files are given.
    void start(const std::string& cert_file = {}, const std::string& key_file = {});
    std::string base_url() const;

    Record record();
    // Waits (up to `limit`) until `done` holds for the record; false on time-out.
    bool wait_for(const std::function<bool(const Record&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::vector<sim::HttpCall> calls_to(const std::string& method, const std::string& path);

    // The most recent stream connection.
    std::shared_ptr<sim::StreamPeer> peer();

private:
    sim::HttpAnswer answer(const sim::HttpCall& call);

    std::mutex mutex_;
    std::condition_variable changed_;
    Record record_;
    std::shared_ptr<sim::StreamPeer> peer_;
    int connections_ = 0;
    int redirects_answered_ = 0;
    std::unique_ptr<sim::Server> server_;
};

// A frame as the server sends it: length prefix, "|", message, "|".
std::string frame(const std::string& message);
std::string accounts_message(const std::string& current_id, std::optional<bool> paper = true,
                             const std::vector<std::string>& others = {});

}  // namespace tallyvox::testing
