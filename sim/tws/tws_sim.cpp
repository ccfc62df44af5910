/*
 * Serves the TWS protocol over TCP from an in-memory world. An accept thread gives each connection
 * its own thread, which runs the handshake, waits for START_API and then records and answers
 * requests one by one, while two ticker threads push P&L and market updates. mutex_ guards the
 * world, the faults, the session map and the subscriptions; each session's write mutex keeps
 * frames whole and is taken after mutex_ where both are held. mutex_ is not recursive, so code
 * holding it reads world_ and faults_ directly instead of calling world() or faults().
 */
#include "sim/tws/tws_sim.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/ascii_case.hpp"
#include "core/debug.hpp"
#include "core/ibkr/tws/messages.hpp"
#include "core/ibkr/tws/wire.hpp"
#include "sim/tws/encode.hpp"

namespace tallyvox::sim::tws {

using ibkr::tws::frame_payload;
using ibkr::tws::parse_double;
using ibkr::tws::parse_int;
namespace out = ibkr::tws::out;

// State of one connection, shared by the session map, its own serve thread and whichever thread is
// sending to it. started turns true once the client id is accepted, and broadcasts such as link
// notices skip a session until then. The reqId maps are its open subscriptions, which the tickers
// walk on each tick.
struct TwsSim::Session {
    int id = 0;
    std::unique_ptr<net::TcpConnection> connection;
    int version = 0;
    int client_id = -1;
    bool started = false;
    // Counts requests after START_API; just the session's own thread touches it.
    int requests = 0;
    // Answers come from the serve thread and updates from tickers and other sessions, so without
    // this lock the bytes of two frames could mix.
    std::mutex write_mutex;
    // Guarded by the simulator's mutex.
    std::set<int> summaries;
    // reqId -> account; tick_pnl sends an update for each entry.
    std::map<int, std::string> pnl_requests;
    bool positions = false;
    // Set by CANCEL_POSITIONS under the matching fault and used up by the session's next request.
    bool stale_position_owed = false;
    // The kind of data the client last asked for; it matters under no_live_data, where values
    // below 3 get a refusal and the others delayed data.
    int market_data_type = 1;
    std::deque<std::chrono::steady_clock::time_point> recent;  // request times within the last second
    std::map<int, std::string> quotes;  // reqId -> symbol
    // The reqIds in quotes that were answered with delayed tick types, so later ticks keep using
    // them.
    std::set<int> delayed_quotes;
    struct Depth {
        std::string symbol;
        int rows = 0;
        bool smart = false;
    };
    std::map<int, Depth> depth;
    std::map<int, std::string> trades;

    void send(const std::string& payload) {
        std::string bytes = frame_payload(payload);
        write(bytes);
    }
    // Adds no length prefix, so inject can send broken or partial frames.
    void send_raw(const std::string& bytes) { write(bytes); }
    // A client that reads nothing for a while is dropped, as TWS drops it.
    void write(const std::string& bytes) {
        // Many callers hold mutex_ while they write, so the two-second limit also bounds how long
        // a client that stops reading can stall the other sessions. A failed write shuts the
        // connection down; serve then ends and removes the session.
        std::lock_guard lock(write_mutex);
        if (!connection->write(bytes, std::chrono::seconds(2)).ok()) connection->shut_down();
    }
    // Leaves the map entry in place; the session's own thread erases it in finish, so closing
    // while looping over sessions_ keeps the iterators valid.
    void close() { connection->shut_down(); }
};

namespace {

// One length-prefixed payload; nothing on EOF or an impossible length.
// `before_payload` runs between the length and the payload, so a reader told to stop reading
// leaves the rest of a frame that was already on its way in the socket buffers.
template <class BeforePayload>
std::optional<std::string> read_frame(net::TcpConnection& connection, BeforePayload before_payload) {
    unsigned char len[4];
    if (!connection.read_exact(reinterpret_cast<char*>(len), 4)) return std::nullopt;
    // The length is big-endian: bytes 0, 0, 1, 4 mean 256 + 4 = 260.
    size_t n = (size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | size_t(len[3]);
    // Checked before the payload is allocated, so a nonsense length cannot ask for gigabytes.
    if (n > ibkr::tws::kMaxPayload) return std::nullopt;
    before_payload();
    std::string payload(n, '\0');
    // A length of zero gives an empty payload, which differs from the nullopt that ends the
    // session.
    if (n > 0 && !connection.read_exact(payload.data(), n)) return std::nullopt;
    return payload;
}

std::optional<std::string> read_frame(net::TcpConnection& connection) {
    return read_frame(connection, [] {});
}

// A field the client left out reads as empty, so the parsing that follows falls back to its
// default instead of indexing past the end.
std::string field(const std::vector<std::string>& f, size_t i) { return i < f.size() ? f[i] : std::string(); }

// An account with values of its own gets those; others share the world's pnl. The result refers
// into w, so with world_ it may be used just while mutex_ is held.
const PnlValues& pnl_of(const World& w, const std::string& account) {
    auto own = w.account_pnl.find(account);
    return own == w.account_pnl.end() ? w.pnl : own->second;
}

// The tolerance absorbs floating-point error in the division. At a tick of 0.01, 100.05 gives
// about 10005 steps and passes, while 100.055 gives 10005.5 and fails. A tick that is zero,
// negative or NaN accepts any price.
bool on_tick(double price, double tick) {
    if (!(tick > 0)) return true;
    const double steps = price / tick;
    return std::fabs(steps - std::round(steps)) < 1e-6;
}

// Number of fields after the message id in an order request. It does not simply grow: 117 below
// 189, 118 at 189, 116 at 190 and 191, 117 from 192 and 118 from 199. The tests run from the
// newest version down, so their order matters.
int place_order_field_count(int v) {
    if (v >= 199) return 118;
    if (v >= 192) return 117;
    if (v >= 190) return 116;
    if (v >= 189) return 118;
    return 117;
}

}  // namespace

// Opens the listener first and starts the threads last, since they use the port, the world and the
// market at once. A failure to listen therefore throws before any thread exists that would need
// joining.
TwsSim::TwsSim(SimOptions options)
    : options_(std::move(options)), world_(options_.world), faults_(options_.faults), market_(world_.contracts) {
    try {
        listener_ = std::make_unique<net::TcpListener>(options_.port);
    } catch (const std::exception&) {
        throw std::runtime_error("tws-sim: cannot listen on 127.0.0.1");
    }
    // Read back from the listener, because port 0 lets the system choose.
    port_ = listener_->port();
    acceptor_ = std::thread([this] { accept_loop(); });
    pnl_ticker_ = std::thread([this] { pnl_loop(); });
    market_ticker_ = std::thread([this] { market_loop(); });
}

// Stops in a fixed order: raise stopping_ and close the sessions, close the listener, wake the
// waiting threads, then join. Closing ends blocked reads and accepts; the notifications free the
// tickers and the sessions held by a fault. Skipping one of these could leave a join waiting.
TwsSim::~TwsSim() {
    {
        // Set under the lock so the P&L ticker cannot miss the wake-up below.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, s] : sessions_) s->close();
    }
    listener_->close();
    pnl_wake_.notify_all();
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    if (pnl_ticker_.joinable()) pnl_ticker_.join();
    if (market_ticker_.joinable()) market_ticker_.join();
    // The acceptor is already joined, so no further session threads can appear. They are moved out
    // under the lock and joined without it, because each needs mutex_ in finish before it can end.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(session_threads_);
    }
    for (auto& t : threads) t.join();
}

void TwsSim::accept_loop() {
    while (!stopping_) {
        auto connection = listener_->accept();
        // A null connection ends the loop; this is how closing the listener stops the thread.
        if (!connection) return;
        // Answers go out as several small writes; without this they wait for delayed ACKs.
        connection->no_delay();
        auto session = std::make_shared<Session>();
        session->connection = std::move(connection);
        std::lock_guard lock(mutex_);
        // Checked again under the lock: a connection accepted during shutdown would otherwise join
        // the map after the destructor had closed its sessions, and its thread could block in a
        // read.
        if (stopping_) return;
        session->id = next_connection_++;
        sessions_[session->id] = session;
        // The lambda's shared_ptr keeps the session alive after finish erases it from the map.
        // Ended threads stay in the vector until the destructor joins them.
        session_threads_.emplace_back([this, session] { serve(session); });
    }
}

// Runs one connection from handshake to close. Each way out goes through finish, which must run
// without mutex_ held because it takes the lock itself.
void TwsSim::serve(std::shared_ptr<Session> s) {
    auto finish = [&] {
        s->close();
        {
            std::lock_guard lock(mutex_);
            sessions_.erase(s->id);
            // Under this fault a started session's client id stays taken for a while after it
            // ends, so a quick reconnect with the same id is refused. A session that never started
            // claimed no id and holds none.
            if (s->started && faults_.client_id_held_after_drop.count() > 0) {
                held_client_ids_[s->client_id] = std::chrono::steady_clock::now() + faults_.client_id_held_after_drop;
            }
        }
        // Wakes wait_until_no_sessions, which watches for the map to become empty.
        changed_.notify_all();
    };
    Faults faults;
    {
        std::lock_guard lock(mutex_);
        faults = faults_;
    }
    if (faults.refuse_connections) return finish();

    char prefix[4];
    // The explicit length keeps the NUL in the comparison; built from the bare literal the string
    // would be "API" and match nothing.
    if (!s->connection->read_exact(prefix, 4) || std::string(prefix, 4) != std::string("API\0", 4)) return finish();
    auto range = read_frame(*s->connection);
    if (!range || range->empty() || (*range)[0] != 'v') return finish();
    // Cuts out the text between the v and the first space, if there is one. "v100..200 x" gives
    // "100..200", and the part after the dots, 200, is the client's highest version. A single
    // version without dots is taken as it is.
    std::string text = range->substr(1, range->find(' ') == std::string::npos ? std::string::npos
                                                                               : range->find(' ') - 1);
    int client_max = 0;
    auto dots = text.find("..");
    auto max_text = dots == std::string::npos ? text : text.substr(dots + 2);
    if (auto v = parse_int(max_text)) client_max = static_cast<int>(*v);
    // Also catches a range whose upper end did not parse, which leaves 0.
    if (client_max <= 0) return finish();
    // The lower of the two maxima wins: a client offering up to 200 against a limit of 195 gets
    // 195.
    s->version = std::min(client_max, options_.max_version);
    s->send(handshake_reply(s->version, "20260105 09:30:00 EST"));
    if (s->version < ibkr::tws::kMinServerVersion) {
        // Older layouts are not spoken here; keep the socket until the client gives up.
        char sink[256];
        while (s->connection->read_some(sink, sizeof sink).kind == net::TcpRead::Kind::Data) {
        }
        return finish();
    }

    while (!stopping_) {
        // Blocks while the stop_reading fault is on. It is called before each frame and again
        // between length and payload, because the thread may already be waiting for a length when
        // the fault is switched on. Sessions that have not started pass, so a login still works
        // meanwhile.
        auto hold_while_not_reading = [&] {
            if (!s->started) return;
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !faults_.stop_reading; });
        };
        hold_while_not_reading();
        auto payload = read_frame(*s->connection, hold_while_not_reading);
        if (!payload) break;
        std::vector<std::string_view> views;
        // A payload that does not split into fields is skipped and the session goes on.
        if (!ibkr::tws::split_fields(*payload, views) || views.empty()) continue;
        auto id = parse_int(views.front());
        std::vector<std::string> fields;
        // The message id is left out, so field indexes in the handlers count from the first value
        // after it.
        for (size_t i = 1; i < views.size(); ++i) fields.emplace_back(views[i]);
        int msg_id = id ? static_cast<int>(*id) : 0;
        // Recorded before the fault checks, so tests also see requests that are then ignored,
        // refused or cut off.
        record(*s, msg_id, fields);

        if (!s->started) {
            if (msg_id != out::START_API) continue;
            int client_id = static_cast<int>(parse_int(field(fields, 1)).value_or(-1));
            bool duplicate = false;
            {
                // Check and claim happen under one lock; otherwise two sessions arriving together
                // with the same client id could both find it free.
                std::lock_guard lock(mutex_);
                faults = faults_;
                for (auto& [sid, other] : sessions_) {
                    if (other.get() != s.get() && other->started && other->client_id == client_id) duplicate = true;
                }
                // An id in the map counts as taken until its time has passed, even with no session
                // using it.
                if (auto held = held_client_ids_.find(client_id); held != held_client_ids_.end()) {
                    duplicate |= std::chrono::steady_clock::now() < held->second;
                }
                if (!duplicate && !faults.reject_client_ids) {
                    s->client_id = client_id;
                    s->started = true;
                }
            }
            if (duplicate || faults.reject_client_ids) {
                log_line("[tws-sim] session " + std::to_string(s->id) + ": client id " + std::to_string(client_id) +
                         " refused (326)");
                s->send(error_message(s->version, -1, 326,
                                      "Unable to connect as the client id is already in use. Retry with a unique "
                                      "client id."));
                break;
            }
            log_line("[tws-sim] session " + std::to_string(s->id) + ": client id " + std::to_string(client_id) +
                     " at server version " + std::to_string(s->version));
            // One copy of the world, so the account list and the next order id come from the same
            // moment.
            World w = world();
            s->send(managed_accounts(w.accounts));
            s->send(next_valid_id(w.next_order_id));
            // An id of -1 marks a notice that belongs to no request.
            s->send(error_message(s->version, -1, 2104, "Market data farm connection is OK:usfarm"));
            s->send(error_message(s->version, -1, 2106, "HMDS data farm connection is OK:ushmds"));
            s->send(error_message(s->version, -1, 2158, "Sec-def data farm connection is OK:secdefnj"));
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            faults = faults_;
        }
        ++s->requests;
        // With a limit of 2 the third request closes the session unanswered, and 0 closes it on
        // the first. A negative value turns the fault off.
        if (faults.drop_after_requests >= 0 && s->requests > faults.drop_after_requests) break;
        if (faults.max_messages_per_second > 0) {
            const auto now = std::chrono::steady_clock::now();
            // A sliding window of one second. The new time is added before old ones are dropped,
            // so the deque cannot run empty: its last entry has age zero. With a limit of 50, the
            // 51st request inside a second gets error 100 and the session ends.
            s->recent.push_back(now);
            while (now - s->recent.front() >= std::chrono::seconds(1)) s->recent.pop_front();
            if (static_cast<int>(s->recent.size()) > faults.max_messages_per_second) {
                s->send(error_message(s->version, -1, 100,
                                      "Max rate of messages per second has been exceeded:max=" +
                                          std::to_string(faults.max_messages_per_second) +
                                          " rec=" + std::to_string(s->recent.size()) + " (1)"));
                break;
            }
        }
        // Goes out ahead of the answer, and even when the request itself is left unanswered below.
        send_owed_position_update(*s);
        // Skips the handler as a whole, so an unanswered subscription is not registered and an
        // unanswered order is not placed.
        if (faults.unanswered.count(msg_id)) continue;
        // Sleeps without mutex_, so the delay holds up this session and not the others.
        if (faults.answer_delay.count() > 0) std::this_thread::sleep_for(faults.answer_delay);
        handle_request(*s, msg_id, fields);
    }
    finish();
}

// Takes the debt and the position under the lock and sends after releasing it. The flag is cleared
// even when the world has no positions, so the update is tried once per cancel.
void TwsSim::send_owed_position_update(Session& s) {
    std::optional<SimPosition> stale;
    {
        std::lock_guard lock(mutex_);
        if (!s.stale_position_owed) return;
        s.stale_position_owed = false;
        if (!world_.positions.empty()) stale = world_.positions.front();
    }
    if (!stale) return;
    // The quantity it had before its last change.
    stale->position = ibkr::tws::format_decimal(parse_double(stale->position).value_or(0) - 1);
    // A position of 100 goes out as 99; the world itself keeps 100, because stale is a copy.
    s.send(position_data(*stale));
}

// Keeps the request for received and the wait methods, then wakes those waiting. The file is
// written under mutex_ so lines of different sessions do not mix, and reopened for each request so
// that a line is on its way to disk before the answer is sent.
void TwsSim::record(const Session& s, int msg_id, const std::vector<std::string>& fields) {
    Received r{s.id, s.client_id, s.version, msg_id, fields, std::chrono::steady_clock::now()};
    {
        std::lock_guard lock(mutex_);
        received_.push_back(r);
        if (!options_.record_file.empty()) {
            // Fields are raw client bytes; the replace handler in the dump below keeps invalid
            // UTF-8 from throwing and ending the thread.
            nlohmann::json line = {{"connection", r.connection}, {"client_id", r.client_id},
                                   {"version", r.version},       {"msg_id", r.msg_id},
                                   {"fields", r.fields}};
            std::ofstream(options_.record_file, std::ios::app)
                << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
    }
    changed_.notify_all();
}

// Answers one request on the session's own thread and must be called without mutex_, since several
// cases call world() or faults(). The query cases copy what they need under the lock and send
// afterwards, so a slow client does not hold up the simulator there.
void TwsSim::handle_request(Session& s, int msg_id, const std::vector<std::string>& f) {
    const int v = s.version;
    switch (msg_id) {
        case out::REQ_MANAGED_ACCTS: s.send(managed_accounts(world().accounts)); break;
        case out::REQ_IDS: s.send(next_valid_id(world().next_order_id)); break;
        // A fixed time, the same base the trade ticks start from, so runs repeat.
        case out::REQ_CURRENT_TIME: s.send(current_time(1767623400)); break;
        case out::REQ_POSITIONS: {
            std::vector<SimPosition> positions;
            {
                // Flag and snapshot are taken together: a fill is either in the copy or finds the
                // flag set and sends an update, so none is missed.
                std::lock_guard lock(mutex_);
                s.positions = true;
                positions = world_.positions;
            }
            for (const auto& p : positions) s.send(position_data(p));
            if (!faults().positions_without_end) s.send(position_end());
            break;
        }
        case out::CANCEL_POSITIONS: {
            std::lock_guard lock(mutex_);
            s.positions = false;
            s.stale_position_owed = faults_.position_update_after_cancel;
            break;
        }
        case out::REQ_ALL_OPEN_ORDERS:
        case out::REQ_OPEN_ORDERS: {
            std::vector<SimOrder> orders;
            {
                std::lock_guard lock(mutex_);
                for (const auto& o : world_.orders) {
                    if (!o.active()) continue;
                    // REQ_OPEN_ORDERS lists just the session's own orders, the other request those
                    // of each client. Both leave out orders that are no longer active.
                    if (msg_id == out::REQ_OPEN_ORDERS && o.client_id != s.client_id) continue;
                    orders.push_back(o);
                }
            }
            for (const auto& o : orders) {
                s.send(open_order(v, o));
                s.send(order_status(o));
            }
            s.send(open_order_end());
            break;
        }
        case out::REQ_ACCOUNT_SUMMARY: {
            int req_id = static_cast<int>(parse_int(field(f, 1)).value_or(0));
            // Commas on both sides make the search below match whole tags: ",Cash," is not found
            // in ",TotalCashValue,BuyingPower,".
            std::string tags = "," + field(f, 3) + ",";
            std::vector<SummaryRow> rows;
            bool refused = false;
            {
                std::unique_lock lock(mutex_);
                // Waiting releases mutex_, so other sessions carry on while the fault holds this
                // answer back.
                changed_.wait(lock, [&] { return stopping_ || !faults_.hold_account_summaries; });
                // A session may have two summaries open. The third is refused until a cancel frees
                // a place, because the end message does not close a summary.
                if (s.summaries.size() >= 2) {
                    refused = true;
                } else {
                    s.summaries.insert(req_id);
                    for (const auto& r : world_.summary) {
                        if (tags.find("," + r.tag + ",") != std::string::npos) rows.push_back(r);
                    }
                    if (tags.find(",$LEDGER:ALL,") != std::string::npos) {
                        rows.insert(rows.end(), world_.ledger.begin(), world_.ledger.end());
                    }
                }
            }
            if (refused) {
                s.send(error_message(v, req_id, 322,
                                     "Error processing request.-'bd' : cause - Maximum number of account summary "
                                     "requests exceeded; desubscribe to previous request first"));
                break;
            }
            for (const auto& r : rows) s.send(account_summary(req_id, r));
            s.send(account_summary_end(req_id));
            break;
        }
        case out::CANCEL_ACCOUNT_SUMMARY: {
            std::lock_guard lock(mutex_);
            s.summaries.erase(static_cast<int>(parse_int(field(f, 1)).value_or(0)));
            break;
        }
        case out::REQ_PNL: {
            // The id is the first field here, not the second as in the account summary request.
            int req_id = static_cast<int>(parse_int(field(f, 0)).value_or(0));
            std::string account = field(f, 1);
            PnlValues values;
            bool known = false;
            {
                std::lock_guard lock(mutex_);
                known = std::find(world_.accounts.begin(), world_.accounts.end(), account) != world_.accounts.end();
                // Registers the request for the ticker; the first values go out at once below and
                // do not wait for a tick.
                if (known) s.pnl_requests[req_id] = account;
                values = pnl_of(world_, account);
            }
            // Like TWS, an unknown account gets no answer at all.
            if (known) s.send(pnl(req_id, values));
            break;
        }
        case out::CANCEL_PNL: {
            std::lock_guard lock(mutex_);
            s.pnl_requests.erase(static_cast<int>(parse_int(field(f, 0)).value_or(0)));
            break;
        }
        case out::REQ_MATCHING_SYMBOLS: {
            int req_id = static_cast<int>(parse_int(field(f, 0)).value_or(0));
            std::string pattern = ascii_upper(field(f, 1));
            std::vector<SimContract> matches;
            for (const auto& c : world().contracts) {
                // Without this an empty pattern would match each contract, as an empty prefix fits
                // any symbol.
                if (pattern.empty()) break;
                // Matches the start of the symbol or any part of the description. The symbol is
                // compared as stored while the pattern is in capitals, so the world's symbols need
                // to be in capitals too.
                if (c.symbol.rfind(pattern, 0) == 0 || ascii_upper(c.description).find(pattern) != std::string::npos) {
                    matches.push_back(c);
                }
                // Caps the answer at 16 matches, taken in the world's order.
                if (matches.size() == 16) break;
            }
            if (faults().warning_before_symbol_samples) {
                s.send(error_message(v, req_id, 2176, "Warning: Your API version does not support fractional size."));
            }
            s.send(symbol_samples(v, req_id, matches));
            break;
        }
        case out::REQ_CONTRACT_DATA: {
            int req_id = static_cast<int>(parse_int(field(f, 1)).value_or(0));
            std::string symbol = ascii_upper(field(f, 3));
            std::optional<SimContract> found;
            for (const auto& c : world().contracts) {
                // Symbol, security type and currency must agree; any other request for details
                // gets error 200.
                if (c.symbol == symbol && field(f, 4) == "STK" && field(f, 11) == "USD") found = c;
            }
            if (!found) {
                s.send(error_message(v, req_id, 200, "No security definition has been found for the request"));
                break;
            }
            s.send(contract_data(req_id, *found));
            s.send(contract_data_end(req_id));
            break;
        }
        case out::REQ_EXECUTIONS: {
            int req_id = static_cast<int>(parse_int(field(f, 1)).value_or(0));
            s.send(execution_data_end(req_id));
            break;
        }
        case out::REQ_MKT_DATA:
        case out::CANCEL_MKT_DATA:
        case out::REQ_MARKET_DATA_TYPE:
        case out::REQ_MKT_DEPTH:
        case out::CANCEL_MKT_DEPTH:
        case out::REQ_TICK_BY_TICK_DATA:
        case out::CANCEL_TICK_BY_TICK_DATA: subscribe_market_data(s, msg_id, f); break;
        case out::PLACE_ORDER: place(s, f); break;
        case out::CANCEL_ORDER: cancel(s, f); break;
        default: log_line("[tws-sim] ignored request " + std::to_string(msg_id)); break;
    }
}

// Checks an order, books it and collects the replies under mutex_, so ids, positions and order
// states change as one step. Accepted orders are answered after the lock is released, in the order
// the replies were collected.
void TwsSim::place(Session& s, const std::vector<std::string>& f) {
    const int v = s.version;
    int64_t order_id = parse_int(field(f, 0)).value_or(0);
    const int expected = place_order_field_count(v);
    // The exact count also covers the direct indexing below, up to f[22]; a shorter list must not
    // get past this point.
    if (static_cast<int>(f.size()) != expected) {
        s.send(error_message(v, order_id, 320,
                             "Error reading request: placeOrder has " + std::to_string(f.size()) +
                                 " fields, expected " + std::to_string(expected)));
        return;
    }
    SimOrder o;
    o.order_id = order_id;
    o.client_id = s.client_id;
    o.symbol = f[2];
    o.action = f[15];
    o.quantity = parse_double(f[16]).value_or(0);
    o.order_type = f[17];
    o.lmt_price = parse_double(f[18]);
    o.aux_price = parse_double(f[19]);
    o.tif = f[20].empty() ? "DAY" : f[20];
    o.account = f[22];
    std::vector<std::string> replies;
    {
        std::lock_guard lock(mutex_);
        auto reject = [&](int code, const std::string& text) { replies.push_back(error_message(v, order_id, code, text)); };
        if (faults_.refuse_orders) {
            reject(faults_.refuse_orders->code, faults_.refuse_orders->text);
            for (const auto& r : replies) s.send(r);
            return;
        }
        // Looked up before the checks because the price test reads contract->min_tick. That test
        // comes after the ones for an unknown contract and a missing limit price, so both can be
        // dereferenced there; keep this order when adding a check.
        auto contract = std::find_if(world_.contracts.begin(), world_.contracts.end(),
                                     [&](const SimContract& c) { return c.symbol == o.symbol; });
        bool known_account = std::find(world_.accounts.begin(), world_.accounts.end(), o.account) != world_.accounts.end();
        // Ids may skip ahead but not go back: accepting 20 sets the next id to 21, and 20 or below
        // is refused from then on, also for an order sent again with changes.
        if (order_id < world_.next_order_id) {
            reject(103, "Duplicate order id");
        } else if (o.account.empty() && world_.accounts.size() > 1) {
            reject(321, "Error validating request.-'bN' : cause - You must specify an account.");
        } else if (!o.account.empty() && !known_account) {
            reject(321, "Error validating request.-'bN' : cause - The account code is invalid.");
        } else if (contract == world_.contracts.end() || f[3] != "STK") {
            reject(200, "No security definition has been found for the request");
        } else if (o.action != "BUY" && o.action != "SELL") {
            reject(321, "Error validating request.-'bN' : cause - Invalid action");
        } else if (!(o.quantity > 0)) {
            reject(321, "Error validating request.-'bN' : cause - The order size must be positive");
        } else if (o.order_type == "LMT" && !o.lmt_price) {
            reject(321, "Error validating request.-'bN' : cause - A limit price is required");
        } else if (o.order_type != "LMT" && o.order_type != "MKT") {
            reject(387, "Unsupported order type for this exchange and security type.");
        } else if (o.order_type == "LMT" && !on_tick(*o.lmt_price, contract->min_tick)) {
            // Like TWS, these refusals come alone: no order record before or after.
            reject(110, "The price does not conform to the minimum price variation for this contract.");
        } else if (world_.precautionary_size_limit > 0 && o.quantity > world_.precautionary_size_limit) {
            reject(383, "The following order \"ID:" + std::to_string(order_id) + "\" size exceeds the Size Limit of " +
                            ibkr::tws::format_decimal(world_.precautionary_size_limit) +
                            ". Restriction is specified in Precautionary Settings of Global Configuration/Presets.");
        } else {
            // Reached with an empty account just when the world has at most one, because the check
            // above refuses it otherwise.
            if (o.account.empty()) o.account = world_.accounts.front();
            o.con_id = contract->con_id;
            o.perm_id = world_.next_perm_id++;
            world_.next_order_id = order_id + 1;
            // The client sees two states, PreSubmitted and Submitted, each as an order record
            // followed by a status. Both are encoded at once, since o changes in between.
            o.status = "PreSubmitted";
            replies.push_back(open_order(v, o));
            replies.push_back(order_status(o));
            o.status = "Submitted";
            replies.push_back(open_order(v, o));
            replies.push_back(order_status(o));
            // The contract's fixed price decides, not the moving market. At 100, a buy limit of
            // 101 fills and one of 99 rests. The market ticker does not look at orders, so a
            // resting one stays until it is cancelled or its status is set through report_order.
            const double price = contract->price;
            bool marketable = o.order_type == "MKT" ||
                              (o.action == "BUY" ? *o.lmt_price >= price : *o.lmt_price <= price);
            if (marketable && options_.fill_market_orders) {
                // A limit order fills at its own limit: the buy at 101 fills at 101, not at 100.
                double fill_price = o.order_type == "MKT" ? price : *o.lmt_price;
                fill(o, fill_price);
                // The counter makes the id unique, and the execution and its commission report
                // share it.
                std::string exec_id = "0000e0d5." + std::to_string(world_.next_exec_id++) + ".01.01";
                replies.push_back(execution_data(v, -1, o, exec_id, o.quantity, fill_price));
                replies.push_back(open_order(v, o));
                replies.push_back(order_status(o));
                replies.push_back(commission_report(exec_id, 1.0));
            }
            // Stored last, so the world keeps the order with its final status and fill.
            world_.orders.push_back(o);
        }
    }
    for (const auto& r : replies) s.send(r);
}

// Fills the whole quantity at once and books it to the position of the same account and contract.
// The caller must hold mutex_, since it changes the world and walks the sessions.
void TwsSim::fill(SimOrder& o, double price) {
    o.filled = o.quantity;
    o.avg_fill_price = price;
    o.last_fill_price = price;
    o.status = "Filled";
    const double signed_qty = o.action == "BUY" ? o.quantity : -o.quantity;
    auto it = std::find_if(world_.positions.begin(), world_.positions.end(), [&](const SimPosition& p) {
        return p.account == o.account && p.con_id == o.con_id;
    });
    if (it == world_.positions.end()) {
        world_.positions.push_back({o.account, o.con_id, o.symbol, "0", 0});
        // push_back may move the vector's storage, so the iterator is taken anew.
        it = world_.positions.end() - 1;
    }
    double before = parse_double(it->position).value_or(0);
    double after = before + signed_qty;
    // Growing a position averages the cost: 100 at 10 plus a buy of 50 at 13 gives (1000 + 650) /
    // 150 = 11. Selling part of it leaves the cost as it was. The test against zero also keeps the
    // division from running on a closed position.
    if (after != 0 && std::signbit(after) == std::signbit(signed_qty) && std::fabs(after) > std::fabs(before)) {
        it->avg_cost = (std::fabs(before) * it->avg_cost + std::fabs(signed_qty) * price) / std::fabs(after);
    }
    it->position = ibkr::tws::format_decimal(after);
    const std::string update = position_data(*it);
    // Each session subscribed to positions is told, whichever client placed the order. This
    // happens under the lock, so the update arrives before the order's own replies.
    for (auto& [id, session] : sessions_) {
        if (session->positions) session->send(update);
    }
}

void TwsSim::cancel(Session& s, const std::vector<std::string>& f) {
    const int v = s.version;
    // Fields after the message id: six for 187 to 189, three for 190 and 191, four from 192. The
    // layout from 192 on also puts the order id first instead of second. The id is read before the
    // count is checked so that the error can name it.
    size_t expected = v >= 192 ? 4 : (v >= 187 && v < 190) ? 6 : 3;
    int64_t order_id = parse_int(field(f, v >= 192 ? 0 : 1)).value_or(0);
    if (f.size() != expected) {
        s.send(error_message(v, order_id, 320,
                             "Error reading request: cancelOrder has " + std::to_string(f.size()) +
                                 " fields, expected " + std::to_string(expected)));
        return;
    }
    std::vector<std::string> replies;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(world_.orders.begin(), world_.orders.end(), [&](const SimOrder& o) {
            // Client 0 may cancel orders of any client, the others just their own.
            return o.order_id == order_id && (o.client_id == s.client_id || s.client_id == 0);
        });
        if (it == world_.orders.end()) {
            replies.push_back(error_message(v, order_id, 10147,
                                            "OrderId " + std::to_string(order_id) +
                                                " that needs to be cancelled is not found."));
        } else if (!it->active()) {
            replies.push_back(error_message(v, order_id, 10148,
                                            "OrderId " + std::to_string(order_id) +
                                                " that needs to be cancelled cannot be cancelled, state: " +
                                                it->status + "."));
        } else {
            // Each reply is encoded with the status of its moment: PendingCancel first, then
            // notice 202, then Cancelled as order record and status.
            it->status = "PendingCancel";
            replies.push_back(order_status(*it));
            replies.push_back(error_message(v, order_id, 202, "Order Canceled - reason:"));
            it->status = "Cancelled";
            replies.push_back(open_order(v, *it));
            replies.push_back(order_status(*it));
        }
    }
    for (const auto& r : replies) s.send(r);
}

void TwsSim::pnl_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The wait releases mutex_ and returns true just when stopping; a timeout returns false
        // and leads to a tick with the lock held again. Other wake-ups do not shorten the
        // interval.
        if (pnl_wake_.wait_for(lock, options_.pnl_interval, [&] { return stopping_.load(); })) break;
        tick_pnl();
    }
}

// Moves the shared values and each account's own, then sends every open P&L request its new
// numbers. The caller must hold mutex_. A value that is absent stays absent; a daily P&L of 10
// becomes 10.5.
void TwsSim::tick_pnl() {
    // A market that moves a little, so a running demo shows changing P&L.
    auto move = [](PnlValues& p) {
        if (p.daily) *p.daily += 0.5;
        if (p.unrealized) *p.unrealized += 0.25;
    };
    move(world_.pnl);
    for (auto& [account, values] : world_.account_pnl) move(values);
    for (auto& [id, session] : sessions_) {
        for (auto& [req_id, account] : session->pnl_requests) session->send(pnl(req_id, pnl_of(world_, account)));
    }
}

// Holds mutex_ from the checks to the last send, so no market step can come between registering a
// subscription and its first data. It therefore has to use faults_ directly.
void TwsSim::subscribe_market_data(Session& s, int msg_id, const std::vector<std::string>& f) {
    const int v = s.version;
    auto id_at = [&](size_t i) { return static_cast<int>(parse_int(field(f, i)).value_or(0)); };
    std::lock_guard lock(mutex_);
    // Sends the error itself and returns true when the symbol is not in the feed; the caller then
    // just stops.
    auto unknown = [&](int req_id, const std::string& symbol) {
        if (market_.knows(symbol)) return false;
        s.send(error_message(v, req_id, 200, "No security definition has been found for the request"));
        return true;
    };
    switch (msg_id) {
        case out::REQ_MARKET_DATA_TYPE: s.market_data_type = id_at(1); break;
        case out::REQ_MKT_DATA: {
            const int req_id = id_at(1);
            const std::string symbol = ascii_upper(field(f, 3));
            if (unknown(req_id, symbol)) break;
            // Quotes, depth books and trade streams all count towards the limit, but it is tested
            // just when a quote is asked for. With a limit of 3, two quotes and one book leave no
            // room for another quote.
            if (faults_.max_market_data_lines > 0 &&
                static_cast<int>(s.quotes.size() + s.depth.size() + s.trades.size()) >= faults_.max_market_data_lines) {
                s.send(error_message(v, req_id, 101, "Max number of tickers has been reached"));
                break;
            }
            bool delayed = false;
            if (faults_.no_live_data) {
                if (s.market_data_type < 3) {
                    s.send(error_message(v, req_id, 354,
                                         "Requested market data is not subscribed.Delayed market data is available."));
                    break;
                }
                s.send(error_message(v, req_id, 10167,
                                     "Requested market data is not subscribed. Displaying delayed market data."));
                delayed = true;
            }
            // A warning does not stop the request; the quotes follow it.
            if (auto warning = faults_.quote_warnings.find(symbol); warning != faults_.quote_warnings.end()) {
                s.send(error_message(v, req_id, warning->second.code, warning->second.text));
            }
            s.quotes[req_id] = symbol;
            if (delayed) s.delayed_quotes.insert(req_id);
            // The client learns whether the data is live or delayed before the first tick arrives.
            s.send(market_data_type(req_id, delayed ? 3 : 1));
            for (const auto& tick : market_.quote_ticks(req_id, symbol, delayed)) s.send(tick);
            break;
        }
        case out::CANCEL_MKT_DATA:
            // Both entries go, or a later live quote under the same id would still be sent with
            // delayed tick types.
            s.quotes.erase(id_at(1));
            s.delayed_quotes.erase(id_at(1));
            break;
        case out::REQ_MKT_DEPTH: {
            const int req_id = id_at(1);
            const std::string symbol = ascii_upper(field(f, 3));
            if (unknown(req_id, symbol)) break;
            Session::Depth d{symbol, id_at(14), field(f, 15) == "1"};
            // The first answer inserts the rows; later steps update the same rows, so the stored
            // row count and smart flag must stay as they were here.
            s.depth[req_id] = d;
            for (const auto& row : market_.depth_rows(req_id, symbol, d.rows, d.smart, true)) s.send(row);
            break;
        }
        case out::CANCEL_MKT_DEPTH: s.depth.erase(id_at(1)); break;
        case out::REQ_TICK_BY_TICK_DATA: {
            const int req_id = id_at(0);
            const std::string symbol = ascii_upper(field(f, 2));
            if (unknown(req_id, symbol)) break;
            // Nothing is sent yet; the first trade comes with the next market step.
            s.trades[req_id] = symbol;
            break;
        }
        case out::CANCEL_TICK_BY_TICK_DATA: s.trades.erase(id_at(0)); break;
    }
}

// An interval of zero or less starts no ticking, which leaves the market to push_market. The loop
// shares pnl_wake_ with the P&L ticker, so shutdown has to notify all waiters and not one.
void TwsSim::market_loop() {
    if (options_.market_interval.count() <= 0) return;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (pnl_wake_.wait_for(lock, options_.market_interval, [&] { return stopping_.load(); })) break;
        tick_market();
    }
}

// Moves the market once and then sends, so each session sees the same step. The caller must hold
// mutex_.
void TwsSim::tick_market() {
    market_.step();
    for (auto& [id, session] : sessions_) {
        auto& s = *session;
        for (const auto& [req_id, symbol] : s.quotes) {
            for (const auto& tick : market_.quote_ticks(req_id, symbol, s.delayed_quotes.count(req_id) > 0)) {
                s.send(tick);
            }
        }
        for (const auto& [req_id, d] : s.depth) {
            for (const auto& row : market_.depth_rows(req_id, d.symbol, d.rows, d.smart, false)) s.send(row);
        }
        // Trade time advances one second per step, whatever the real interval: after three steps
        // it is the base plus 3.
        for (const auto& [req_id, symbol] : s.trades) s.send(market_.trade(req_id, symbol, 1767623400 + market_.market(symbol).steps));
    }
}

// Runs whole steps on the caller's thread, in addition to those of the ticker.
void TwsSim::push_market(int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) tick_market();
}

// Opens the new listener first, so the notice can name its port, and closes started sessions after
// telling them. The old acceptor is joined before listener_ is replaced, because its loop uses
// that pointer, and mutex_ is released before the join, because the loop takes it.
uint16_t TwsSim::move_api_port() {
    auto moved = std::make_unique<net::TcpListener>(0);
    const uint16_t new_port = moved->port();
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, s] : sessions_) {
            if (!s->started) continue;
            s->send(error_message(s->version, -1, 1300,
                                  "TWS socket port has been reset and this connection is being dropped. Please "
                                  "reconnect on port " + std::to_string(new_port)));
            s->close();
        }
    }
    listener_->close();
    if (acceptor_.joinable()) acceptor_.join();
    listener_ = std::move(moved);
    port_ = new_port;
    acceptor_ = std::thread([this] { accept_loop(); });
    return new_port;
}

// Ends the depth subscriptions of one symbol with error 316; the client gets no more rows until it
// subscribes again. Symbols are stored in capitals and compared exactly, so pass capitals.
void TwsSim::halt_depth(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) {
        for (auto it = session->depth.begin(); it != session->depth.end();) {
            if (it->second.symbol != symbol) {
                ++it;
                continue;
            }
            session->send(error_message(session->version, it->first, 316,
                                        "Market depth data has been HALTED. Please re-subscribe."));
            it = session->depth.erase(it);
        }
    }
}

void TwsSim::clear_quotes(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : sessions_) {
        for (const auto& [req_id, quoted] : session->quotes) {
            if (quoted != symbol) continue;
            // A price of -1 with size 0 on tick types 1 and 2 stands for no bid and no ask. The
            // subscription stays, so the next market step brings quotes back.
            session->send(tick_price(req_id, 1, -1, 0, 0));
            session->send(tick_price(req_id, 2, -1, 0, 0));
        }
    }
}

void TwsSim::push_pnl(int count) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < count; ++i) tick_pnl();
}

std::vector<Received> TwsSim::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Looks through the whole record, so a request that arrived before the call satisfies it at once.
// match runs with mutex_ held and must not call methods that lock it.
bool TwsSim::wait_for(const std::function<bool(const Received&)>& match, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return std::any_of(received_.begin(), received_.end(), match); });
}

bool TwsSim::wait_for_msg(int msg_id, std::chrono::milliseconds timeout) const {
    return wait_for([msg_id](const Received& r) { return r.msg_id == msg_id; }, timeout);
}

// Counts over all sessions since the start, so a test that waits for one more request must add
// those already received.
bool TwsSim::wait_for_count(int msg_id, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(received_.begin(), received_.end(),
                                                 [&](const Received& r) { return r.msg_id == msg_id; })) >= count;
    });
}

std::vector<int> TwsSim::session_client_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<int> ids;
    for (const auto& [id, s] : sessions_) {
        if (s->started) ids.push_back(s->client_id);
    }
    return ids;
}

// Connections that have not sent START_API count too. Returns true at once when there are none,
// and false on timeout.
bool TwsSim::wait_until_no_sessions(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sessions_.empty(); });
}

// Replaces the whole set, so to change one fault start from a copy of faults(). The notification
// lets sessions held by stop_reading or hold_account_summaries look again.
void TwsSim::set_faults(const Faults& faults) {
    {
        std::lock_guard lock(mutex_);
        faults_ = faults;
    }
    changed_.notify_all();
}

Faults TwsSim::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Sends the bytes as they are to each started session; the caller supplies the length prefix if
// there is to be one.
void TwsSim::inject(const std::string& bytes, bool close_after) {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : sessions_) {
        if (!s->started) continue;
        s->send_raw(bytes);
        if (close_after) s->close();
    }
}

void TwsSim::send_link_notice(int code, const std::string& text) {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : sessions_) {
        if (s->started) s->send(error_message(s->version, -1, code, text));
    }
}

// Closes connections that have not started as well. It returns before the sessions are gone from
// the map; wait_until_no_sessions waits for that.
void TwsSim::drop_sessions() {
    std::lock_guard lock(mutex_);
    for (auto& [id, s] : sessions_) s->close();
}

// Changes the stored status and tells each started session, not just the client that placed the
// order. An unknown id sends nothing.
void TwsSim::report_order(int64_t order_id, const std::string& status) {
    std::lock_guard lock(mutex_);
    for (auto& o : world_.orders) {
        if (o.order_id != order_id) continue;
        o.status = status;
        for (auto& [id, s] : sessions_) {
            if (!s->started) continue;
            s->send(open_order(s->version, o));
            s->send(order_status(o));
        }
    }
}

// Works on a copy, so the world keeps its status and a later open-orders request still shows the
// old one. An id the world does not know is sent too, with default values in the other fields.
void TwsSim::send_status_only(int64_t order_id, const std::string& status) {
    std::lock_guard lock(mutex_);
    SimOrder o;
    for (const auto& known : world_.orders) {
        if (known.order_id == order_id) o = known;
    }
    o.order_id = order_id;
    o.status = status;
    for (auto& [id, s] : sessions_) {
        if (s->started) s->send(order_status(o));
    }
}

// Returns a copy, so the caller can read it without the lock but does not see later changes.
World TwsSim::world() const {
    std::lock_guard lock(mutex_);
    return world_;
}

}  // namespace tallyvox::sim::tws
