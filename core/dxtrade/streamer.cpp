/*
 * Runs the stream as a single loop that alternates one read with the timed work: silence check,
 * ping, keepalive, session refresh. start() moves the socket, the refresher and the channel's
 * sender into the thread and hands the caller the receiver, the thread and a StreamEnd that both
 * sides share. Since everything happens between reads, the read time-out bounds how late a timer
 * is noticed on a quiet link. A loss, a close or an error is told to the StreamEnd before the
 * sender is dropped, so the reason is there when the channel ends.
 */
#include "core/dxtrade/streamer.hpp"

#include <system_error>

#include "core/debug.hpp"
#include "core/dxtrade/protocol/atmosphere.hpp"
#include "core/dxtrade/handshake.hpp"

namespace tallyvox::dxtrade {

namespace {

using Clock = std::chrono::steady_clock;

// Sends every event of one frame, in order; false once the receiver is gone.
bool forward_frame(const std::string& text, Sender<BrokerEvent>& events) {
    auto frame = ws::parse_atmosphere_frame(text);
    std::vector<BrokerEvent> batch;
    for (auto& message : frame.messages) std::move(message).append_broker_events(batch);
    for (auto& event : batch) {
        // A failed send drops the rest of the batch, since nobody is left to read it.
        if (!events.send(std::move(event))) return false;
    }
    return true;
}

// "30 s", or "1500 ms" for a bound that is not whole seconds.
std::string duration_text(Millis d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

void run_stream(std::unique_ptr<net::WebSocket> socket, std::optional<SessionRefresher> refresher,
                StreamTimings timings, Sender<BrokerEvent> events, std::shared_ptr<StreamEnd> end) {
    auto last_keepalive = Clock::now();
    // Backdating the last refresh brings the first one forward: with the defaults it is due 120 -
    // 15 = 105 s after the start, later ones 120 s apart.
    auto last_refresh = last_keepalive - timings.first_refresh_head_start;
    auto last_frame = last_keepalive;
    bool pinged = false;
    while (true) {
        auto read = socket->read();
        // Whatever is not a time-out counts as a sign of life, Pong included, and allows a new
        // ping in the next silence.
        if (read.kind != net::WsRead::Kind::Timeout) {
            last_frame = Clock::now();
            pinged = false;
        }
        bool keep_going = true;
        switch (read.kind) {
            // The heartbeat also finds out on a silent link that the receiver is gone, which ends
            // the loop without a reason being told.
            case net::WsRead::Kind::Timeout: keep_going = events.send(events::Heartbeat{}); break;
            case net::WsRead::Kind::Error:
                log_line("[ws] Stream error (closing): " + read.data);
                end->tell("DXtrade stream error: " + read.data);
                keep_going = false;
                break;
            case net::WsRead::Kind::Text: keep_going = forward_frame(read.data, events); break;
            case net::WsRead::Kind::Closed:
                log_line("[ws] Server sent Close frame \xE2\x80\x94 stream ending");
                end->tell("The DXtrade server closed the stream");
                keep_going = false;
                break;
            case net::WsRead::Kind::Ping:  // the client has already answered it with the same payload
            case net::WsRead::Kind::Pong:
            case net::WsRead::Kind::Binary: break;
        }
        if (!keep_going) break;

        // With the default times a silent link wakes the loop about every 5 s, so the ping goes
        // out after some 10 s and the loss is declared after some 30 s.
        auto now = Clock::now();
        // A half-open connection (a NAT that dropped it, a laptop waking) stays silent without
        // an error for many minutes; only an answer that does not come shows it.
        if (now - last_frame >= timings.lost_after) {
            log_line("[ws] Nothing from the server for " +
                     std::to_string(std::chrono::duration_cast<Millis>(now - last_frame).count()) +
                     " ms \xE2\x80\x94 stream lost");
            end->tell("No data from the DXtrade server for " + duration_text(timings.lost_after));
            break;
        }
        // One ping per silence: the flag stays set until a frame arrives.
        if (!pinged && now - last_frame >= timings.ping_after) {
            if (auto sent = socket->send_ping(); !sent) {
                log_line("[ws] Ping failed (closing): " + sent.error().text());
                end->tell("DXtrade stream error: " + sent.error().text());
                break;
            }
            pinged = true;
        }
        if (now - last_keepalive >= timings.keepalive) {
            auto sent = socket->send_text("X");
            // A failed keepalive is only logged and waits for its next turn; a dead link ends the
            // loop through the read or the silence check.
            if (!sent) log_line("[ws] keepalive send FAILED: " + sent.error().text());
            last_keepalive = now;
        }
        if (now - last_refresh >= timings.refresh) {
            // Set before the request, so a failed refresh waits a whole interval instead of being
            // repeated after the next read. The request runs on this thread, and no frame is read
            // until it returns.
            last_refresh = now;
            if (refresher && refresher->refresh(timings.refresh_request_limit) == SessionRefresher::Outcome::Expired) {
                log_line("[ws] The server ended the session (401 on refresh) \xE2\x80\x94 stream lost");
                end->tell("DXtrade session expired (401 on refresh)");
                break;
            }
        }
    }
    // The events end first: the Close handshake can take its whole time limit on a dead link.
    { auto ended = std::move(events); }
    socket->close();
}

}  // namespace

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<net::WebSocket> socket, std::optional<SessionRefresher> refresher,
                                 StreamTimings timings)
    : socket_(std::move(socket)), refresher_(std::move(refresher)), timings_(timings) {}

Result<EventStream> DxTradeStreamer::start() {
    // The first start moves the socket out, so a null one marks a stream that cannot be started
    // again.
    if (!socket_) return Error::websocket("stream already started");
    // Must come before the thread starts: without time-outs a silent server would hold the loop in
    // read() and no timer would run.
    ws::set_read_timeout(*socket_, timings_.read_timeout);
    auto [sender, receiver] = Channel<BrokerEvent>::make();
    try {
        auto end = std::make_shared<StreamEnd>();
        std::thread thread(run_stream, std::move(socket_), std::move(refresher_), timings_, std::move(sender), end);
        return EventStream{std::move(receiver), std::move(thread), std::move(end)};
    } catch (const std::system_error& e) {
        return Error::io(e.code());
    }
}

}  // namespace tallyvox::dxtrade
