/*
 * Opens the stream's WebSocket and feeds what arrives into a fresh state. handshake builds the URL
 * and headers, connects, then calls read_into in two loops: one waits for the ACCOUNTS message
 * until collect runs out, the next gathers what follows it for the settle time. A closed or failed
 * read ends the reading early but still returns what was gathered. The socket goes back to the
 * caller inside the result, with the read time-out set here.
 */
#include "core/dxtrade/handshake.hpp"

#include "core/dxtrade/protocol/atmosphere.hpp"

namespace tallyvox::dxtrade::ws {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kConnectorQuery =
    "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
    "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
    "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";

// The search resumes after the inserted text, so a replacement that contains the sought text is
// not replaced again; `from` must not be empty.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

enum class Outcome { Continue, Accounts, End };

// One read of the handshake: applies what arrived and says whether ACCOUNTS was among it.
Outcome read_into(net::WebSocket& socket, Handshake& h, bool replace_tracking_id) {
    auto read = socket.read();
    switch (read.kind) {
        case net::WsRead::Kind::Text: {
            auto frame = parse_atmosphere_frame(read.data);
            // While waiting for ACCOUNTS a newer id overwrites the old one; during settling an id
            // is taken only if none has come yet.
            if (frame.tracking_id && (replace_tracking_id || h.tracking_id.empty())) {
                h.tracking_id = std::move(*frame.tracking_id);
            }
            bool accounts = false;
            for (auto& message : frame.messages) {
                // Asked before the message is moved away on the next line.
                accounts = accounts || message.is_accounts();
                apply_message(h.state, std::move(message));
            }
            return accounts ? Outcome::Accounts : Outcome::Continue;
        }
        case net::WsRead::Kind::Closed:
        case net::WsRead::Kind::Error: return Outcome::End;
        // Any other kind of read leaves it to the caller's clock whether to read again.
        default: return Outcome::Continue;
    }
}

}  // namespace

std::string websocket_base(const std::string& base_url) {
    return replace_all(replace_all(base_url, "https://", "wss://"), "http://", "ws://");
}

std::string host_of(const std::string& base_url) {
    size_t scheme = base_url.find("://");
    if (scheme == std::string::npos) return base_url;
    size_t start = scheme + 3;
    size_t slash = base_url.find('/', start);
    return base_url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

void set_read_timeout(net::WebSocket& socket, std::chrono::nanoseconds timeout) { socket.set_read_timeout(timeout); }

Result<Handshake> handshake(const std::string& base_url, const std::string& cookie_header,
                            const HandshakeTimings& timings, const net::WebSocketOptions& options) {
    std::string url = websocket_base(base_url) + kConnectorQuery;
    net::HeaderList headers{
        {"Host", host_of(base_url)},
        {"Cookie", cookie_header},
        {"Origin", base_url},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", ""},  // the client puts a fresh random key here
    };
    auto socket = net::WebSocket::connect(url, headers, options);
    if (!socket) return socket.error();

    Handshake h;
    h.socket = std::move(*socket);
    const auto started = Clock::now();
    set_read_timeout(*h.socket, timings.read_timeout);

    // Time spent connecting is not counted, and the clock is looked at only between reads, so the
    // last read can run past the limit.
    while (Clock::now() - started < timings.collect) {
        Outcome outcome = read_into(*h.socket, h, /*replace_tracking_id=*/true);
        if (outcome == Outcome::End) break;
        if (outcome == Outcome::Accounts) {
            // Settling counts from now, so it may outlast collect.
            const auto settle_until = Clock::now() + timings.settle;
            while (Clock::now() < settle_until) {
                if (read_into(*h.socket, h, /*replace_tracking_id=*/false) == Outcome::End) break;
            }
            break;
        }
    }
    h.state.status = "Connected";
    h.state.connected = true;
    return h;
}

}  // namespace tallyvox::dxtrade::ws
