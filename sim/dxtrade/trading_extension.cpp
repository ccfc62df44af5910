/*
 * Joins the trading desk to the simulator in both directions. Installation builds the desk's
 * universe and opening positions from the simulator's state, hands the extension over to the
 * simulator and adds routes that forward requests to the desk. After that, quotes flow from the
 * state to the desk on each tick, while the desk's reports come back through the publish callback,
 * update the matching account and go out to the streams. The mutex and condition variable here
 * cover the interval and the stop flag; the desk has a lock of its own.
 */
#include "sim/dxtrade/trading_extension.hpp"

#include <map>
#include <stdexcept>

#include "sim/dxtrade/trading_routes.hpp"

namespace tallyvox::sim {

using nlohmann::json;

namespace {

TradingExtension& extension_of(Simulator& sim) {
    TradingExtension* extension = sim.trading_extension();
    if (extension == nullptr) throw std::logic_error("the trading desk is not installed in this simulator");
    return *extension;
}

// The desk's universe: every instrument the simulator lists (easy to borrow), plus the
// hard-to-borrow names of the default universe, which are added to the simulator's lists.
std::vector<SimSymbol> universe_from(SimState& state) {
    std::vector<SimSymbol> out;
    for (auto& instrument : state.instruments) {
        if (!instrument.contains("symbol") || !instrument["symbol"].is_string()) continue;
        SimSymbol s;
        s.symbol = instrument["symbol"].get<std::string>();
        s.id = instrument.value("id", json(0)).is_number_integer() ? instrument["id"].get<int64_t>() : 0;
        s.description = instrument.value("description", s.symbol);
        s.type = instrument.value("type", "STOCK");
        s.exchange = "NASDAQ";
        auto quote = state.quotes.find(s.symbol);
        if (quote != state.quotes.end()) {
            s.bid = quote->second.bid;
            s.ask = quote->second.ask;
            s.last = quote->second.last;
        }
        // Fields the instrument already carries are kept, whatever they say about borrowing; only
        // an instrument without them is marked easy to borrow.
        if (!instrument.contains("additionalFields")) {
            instrument["additionalFields"] = {{"VELOCITY_EASY_TO_BORROW", "true"}, {"VISION_EASY_TO_BORROW", "true"}};
        }
        out.push_back(s);
    }
    SimMarket defaults;
    for (const auto& extra : SimMarket::default_universe()) {
        bool known = false;
        for (const auto& s : out) known = known || s.symbol == extra.symbol;
        if (known || extra.easy_to_borrow) continue;
        out.push_back(extra);
        state.instruments.push_back(defaults.instrument_wire(extra));
        state.quotes[extra.symbol] = QuoteRow{extra.bid, extra.ask, extra.last};
    }
    for (auto& s : out) {
        // A bid of 10 with an ask of 9.50 is crossed and gets replaced, while 10 and 10 is kept.
        // The replacement also goes into state.quotes, because tick() feeds the desk from there
        // and would otherwise bring the old quote back.
        if (s.bid <= 0 || s.ask < s.bid) {
            // A name without a quote yet trades around 50 until the stream moves it.
            s.bid = 49.99;
            s.ask = 50.01;
            s.last = 50.00;
            state.quotes[s.symbol] = QuoteRow{s.bid, s.ask, s.last};
        }
    }
    return out;
}

}  // namespace

// The ticking thread may call tick() at once, so it is started by the last member, when the desk,
// mutex and condition variable already exist; ticker_ must stay declared last.
TradingExtension::TradingExtension(Simulator& sim, SimTradingDesk::Options options)
    : sim_(sim),
      desk_(std::make_unique<SimTradingDesk>(std::move(options), [this](const StreamMessage& m) { publish(m); })),
      ticker_([this] { run(); }) {}

TradingExtension::~TradingExtension() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (ticker_.joinable()) ticker_.join();
}

// Wakes a paused thread at once. A thread in its timed wait looks only at the stop flag, so going
// from 500 ms to 100 ms takes effect after the current 500 ms wait.
void TradingExtension::set_interval(std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(mutex_);
        interval_ = interval;
    }
    changed_.notify_all();
}

// The quotes are copied out so that the desk runs outside with_state, which publish() enters again
// when the desk reports. They are synced before the desk's tick so that fills see the current
// prices.
void TradingExtension::tick() {
    std::map<std::string, std::pair<double, double>> quotes;
    sim_.with_state([&](SimState& state) {
        for (const auto& [symbol, row] : state.quotes) quotes[symbol] = {row.bid, row.ask};
    });
    desk_->sync_quotes(quotes);
    desk_->tick();
}

// A message without an account, or for one the simulator does not know, changes no state but is
// still pushed.
void TradingExtension::publish(const StreamMessage& m) {
    sim_.with_state([&](SimState& state) {
        if (!m.account_id) return;
        SimState::AccountData* account = state.find_account(*m.account_id);
        if (account == nullptr) return;
        if (m.type == "ORDERS") account->orders = m.body;
        if (m.type == "POSITIONS") account->positions = m.body;
        if (m.type == "ACCOUNT_METRICS") account->metrics = m.body["allMetrics"];
    });
    json envelope = {{"type", m.type}, {"body", m.body}};
    if (m.account_id) envelope["accountId"] = *m.account_id;
    sim_.push_message(envelope);
}

void TradingExtension::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // A timed wait of zero length would return at once and spin, so a paused thread sleeps
        // until the interval turns positive or the extension stops.
        if (interval_.count() <= 0) {
            changed_.wait(lock, [&] { return stopping_ || interval_.count() > 0; });
            continue;
        }
        if (changed_.wait_for(lock, interval_, [&] { return stopping_; })) break;
        // The mutex is free during the tick, so set_interval() and the destructor can change the
        // settings while the desk works.
        lock.unlock();
        tick();
        lock.lock();
    }
}

void install_trading_routes(Simulator& sim) {
    if (sim.trading_extension() != nullptr) return;
    SimTradingDesk::Options options;
    options.clock = [] { return now_ms(); };
    options.drift = false;  // the simulator's own quote stream moves the prices
    struct Opening {
        std::string account, symbol;
        double quantity, average;
        int64_t since;
    };
    // The desk needs the universe before it can be built, so positions are gathered here and
    // seeded afterwards, before any route can reach the desk.
    std::vector<Opening> openings;
    sim.with_state([&](SimState& state) {
        options.universe = universe_from(state);
        for (const auto& account : state.accounts) {
            std::string id = SimState::account_id_text(account.account);
            options.accounts.push_back(id);
            for (const auto& p : account.positions) {
                if (!p.contains("symbol") || !p["symbol"].is_string() || !p.contains("quantity")) continue;
                openings.push_back({id, p["symbol"].get<std::string>(), p.value("quantity", 0.0),
                                    p.value("costBasis", 0.0), p.value("time", int64_t(0))});
            }
        }
    });
    auto owned = std::make_unique<TradingExtension>(sim, std::move(options));
    for (const auto& o : openings) owned->desk().seed_position(o.account, o.symbol, o.quantity, o.average, o.since);
    TradingExtension* extension = &sim.adopt_trading_extension(std::move(owned));

    // Quotes and instrument subscriptions stay with the simulator's own routes.
    const std::pair<const char*, const char*> routes[] = {
        {"POST", "/api/prospectiveMetrics/orders/single"},
        {"POST", "/api/orders/single"},
        {"DELETE", "/api/orders/cancel"},
        {"POST", "/api/positions/close"},
        {"POST", "/api/orders/historyToOrders"},
        {"GET", "/api/suggest/multiasset"},
        {"GET", "/api/instruments/info"},
        {"PUT", "/api/marketdepth"},
        {"PUT", "/api/timeandsale"},
        {"POST", "/api/shortlocate/issue"},
        {"POST", "/api/shortlocate/accept"},
        {"POST", "/api/shortlocate/decline"},
    };
    for (const auto& [method, path] : routes) {
        // The simulator owns the desk and stops its server before letting the desk go.
        sim.add_route(method, path, [extension](const HttpCall& call, SessionContext& session) {
            auto answer = trading_answer(extension->desk(), call, session.current_account());
            return answer ? *answer : HttpAnswer::text(404, "Not Found");
        });
    }
}

SimTradingDesk& trading_desk(Simulator& sim) { return extension_of(sim).desk(); }

void set_trading_tick(Simulator& sim, std::chrono::milliseconds interval) { extension_of(sim).set_interval(interval); }

void trading_tick(Simulator& sim) { extension_of(sim).tick(); }

}  // namespace tallyvox::sim
