#pragma once
// A one-thread loopback HTTP server that records each raw request and answers every
// connection with fixed bytes (or never answers), for checking what goes on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallyvox::testing {

class RawHttpServer {
public:
    enum class Mode {
        AnswerAndClose,  // answer each connection's first request, then close it
        Hang,            // keep every connection open unanswered
        KeepAliveOnce    // answer the first request ever and keep that connection; close it
                         // unanswered at its next request; answer every other connection
    };
    // reply: the complete answer bytes.
    explicit RawHttpServer(std::string reply, bool hang = false)
        : RawHttpServer(std::move(reply), hang ? Mode::Hang : Mode::AnswerAndClose) {}
    RawHttpServer(std::string reply, Mode mode) : reply_(std::move(reply)), hang_(mode == Mode::Hang), mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawHttpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : held_) ::close(c);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The first recorded request, waiting for it up to the limit; empty when none came.
    std::string request(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return !requests_.empty(); });
        return requests_.empty() ? std::string() : requests_.front();
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (true) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string raw = read_request(c);
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(raw);
            }
            cv_.notify_all();
            if (hang_) {
                held_.push_back(c);
                continue;
            }
            if (mode_ == Mode::KeepAliveOnce && !kept_alive_) {
                kept_alive_ = true;
                send_all(c, reply_);
                read_request(c);  // the connection's next request: closed unanswered
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back("(unanswered)");
                }
                ::close(c);
                continue;
            }
            send_all(c, reply_);
            ::shutdown(c, SHUT_WR);
            char sink[256];
            while (::recv(c, sink, sizeof sink, 0) > 0) {
            }
            ::close(c);
        }
    }

    static void send_all(int c, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
    }

    static std::string read_request(int c) {
        std::string raw;
        char buf[4096];
        size_t want = std::string::npos;
        while (true) {
            auto end = raw.find("\r\n\r\n");
            if (end != std::string::npos && want == std::string::npos) {
                want = end + 4;
                auto lower = raw.substr(0, end);
                for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                auto cl = lower.find("\r\ncontent-length:");
                if (cl != std::string::npos) want += std::stoul(lower.substr(cl + 17));
            }
            if (want != std::string::npos && raw.size() >= want) return raw;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return raw;
            raw.append(buf, static_cast<size_t>(n));
        }
    }

    std::string reply_;
    bool hang_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    Mode mode_ = Mode::AnswerAndClose;
    bool kept_alive_ = false;
};

}  // namespace tallyvox::testing
