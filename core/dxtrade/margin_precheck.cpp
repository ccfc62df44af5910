/*
 * Posts queued pre-checks from a small pool of threads that is started on demand. send queues a
 * request, then wakes an idle sender or starts another; each sender loops in run, taking the
 * oldest request and posting it with the mutex released. The queue, both counters and the stop
 * flag change only under that mutex.
 */
#include "core/dxtrade/margin_precheck.hpp"

#include <system_error>

#include "core/debug.hpp"
#include "core/dxtrade/mapping/order_body.hpp"

namespace tallyvox::dxtrade {

namespace {

void post_and_log(const PrecheckRequest& request) {
    auto answer = request.client->post(request.url, request.headers, request.payload, request.limit);
    if (!answer) {
        log_line("[order] pre-check failed (continuing): " + answer.error().text());
    } else if (!answer->success()) {
        log_line("[order] pre-check failed (continuing): " + answer->status_error_text());
    } else {
        log_line(precheck_answer_line(answer->body));
    }
}

}  // namespace

MarginPrechecks::~MarginPrechecks() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    // The mutex must be free by now: a sender has to take it again before it can see stopping_ and
    // return.
    for (auto& sender : senders_) sender.join();
}

void MarginPrechecks::send(PrecheckRequest request) {
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= kMaxWaiting) {
        log_line("[order] pre-check failed (continuing): " + std::to_string(waiting_.size()) +
                 " pre-checks are still waiting to go out; this one is not sent");
        return;
    }
    waiting_.push_back(std::move(request));
    if (idle_senders_ > 0) {
        wake_.notify_one();
    } else if (senders_.size() < kSenders) {
        // The order goes out whatever happens here: a sender that cannot be started costs only
        // the pre-check, when no other sender is left to take it.
        try {
            senders_.emplace_back([this] { run(); });
        } catch (const std::system_error& e) {
            if (senders_.empty()) {
                // The mutex has been held since the push, so the last element is still this
                // request. If another sender exists, the request stays queued for it.
                waiting_.pop_back();
                log_line(std::string("[order] pre-check failed (continuing): no thread to send it on: ") + e.what());
            }
        }
    }
}

void MarginPrechecks::wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return waiting_.empty() && under_way_ == 0; });
}

void MarginPrechecks::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_senders_;
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        --idle_senders_;
        if (stopping_) return;
        PrecheckRequest request = std::move(waiting_.front());
        waiting_.pop_front();
        // Counted before the mutex is released; otherwise wait_until_idle could see an empty queue
        // and return while this request is still being posted.
        ++under_way_;
        lock.unlock();
        post_and_log(request);
        lock.lock();
        --under_way_;
        if (waiting_.empty() && under_way_ == 0) idle_.notify_all();
    }
}

}  // namespace tallyvox::dxtrade
