#pragma once
// The advisory margin pre-check that goes out beside every order. Whatever it answers, the order
// goes out, so the order does not wait for it: the pre-check is posted from a thread of its own,
// and its answer is logged when it comes. Waiting for it before the order cost every order a
// full round trip to the server.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/http_client.hpp"

namespace tallyvox::dxtrade {

struct PrecheckRequest {
    std::shared_ptr<net::HttpClient> client;
    std::string url;
    net::HeaderList headers;
    std::string payload;
    std::chrono::milliseconds limit{1'500};
};

class MarginPrechecks {
public:
    // Pre-checks under way at once; an order sent while this many hang starts no thread more.
    static constexpr size_t kSenders = 4;
    // Pre-checks waiting for a sender; one more is not sent, and its line says so.
    static constexpr size_t kMaxWaiting = 64;

    MarginPrechecks() = default;
    // Pre-checks still waiting are dropped; those under way are waited for, each at most its
    // own limit.
    ~MarginPrechecks();
    MarginPrechecks(const MarginPrechecks&) = delete;
    MarginPrechecks& operator=(const MarginPrechecks&) = delete;

    // Returns at once; the answer (or the failure) is logged from a sender thread.
    void send(PrecheckRequest request);

    // Blocks until every pre-check sent so far has been answered or has failed, and is logged.
    void wait_until_idle();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<PrecheckRequest> waiting_;
    size_t idle_senders_ = 0;
    size_t under_way_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> senders_;
};

}  // namespace tallyvox::dxtrade
