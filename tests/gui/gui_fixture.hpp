#pragma once
// Commands driven exactly as the page drives them: a name and a JSON argument object in, a JSON
// answer or an error text out. A recording host stands in for the window, a scripted handle for
// the broker.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui/commands/command_context.hpp"
#include "gui/shell/command_table.hpp"

namespace tallyvox::gui::testing {

// One event as the host received it; payload stays unparsed JSON text, so a test parses it only
// when it needs the fields.
struct Emitted {
    std::string event;
    std::string payload;
};

class RecordingHost : public Host {
public:
    void emit(std::string_view event, std::string payload_json) override {
        {
            // The lock ends with the inner block, before the notify, so a woken waiter does not
            // run straight into a mutex still held here.
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), std::move(payload_json)});
        }
        changed_.notify_all();
    }
    // Recorded as the complete state the page's listeners get, put together from the parts.
    void emit_state_update(StateUpdate update) override {
        std::string payload = "{\"state\":";
        {
            std::lock_guard lock(mutex_);
            // page_state_ builds up over successive updates, so each one is applied to the result
            // of those before it. One that does not fit fails the test without stopping it, and no
            // event is recorded for it.
            if (!page_state_.apply(update)) {
                ADD_FAILURE() << "a state update that does not follow the ones before";
                return;
            }
            page_state_.write_json(payload);
        }
        payload += '}';
        // Must come after the block above has released mutex_: emit takes the same mutex, which is
        // not recursive. The recorded payload has the form {"state":…}.
        emit("state-update", std::move(payload));
    }
    // Runs fn at once on the calling thread, so its effects are visible as soon as this returns.
    void run_on_main(std::function<void()> fn) override { fn(); }
    std::optional<std::string> close_window() override {
        // Only notes the request, for a test to check afterwards.
        closed_ = true;
        return std::nullopt;
    }

    std::vector<Emitted> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        // events() returns a copy that lives for the whole loop, so the mutex is not held while
        // the names are gathered.
        for (const auto& e : events()) out.push_back(e.event);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        // Empties the log only. page_state_ is kept, because later partial updates still build on
        // the earlier ones.
        events_.clear();
    }
    // Waits (up to a generous deadline) until `count` events were emitted.
    bool wait_for_count(size_t count) {
        std::unique_lock lock(mutex_);
        // Counts everything since the last clear(), not just new events: with 2 already logged,
        // waiting for 3 returns after one more. The predicate is checked under the lock, so an
        // event emitted before the wait began is not missed. Returns false on timeout.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return events_.size() >= count; });
    }
    bool closed_ = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Emitted> events_;
    StateText page_state_;
};

// A broker whose answers the test sets and whose calls it reads back.
class ScriptedBroker : public BrokerHandle {
public:
    // Arguments of one place_order call. Side, order type and time in force are kept as the words
    // page_word gives, so tests compare plain strings.
    struct PlacedOrder {
        std::string symbol, side, order_type;
        double quantity = 0;
        std::optional<double> limit_price, stop_price;
        std::string tif;
        std::optional<std::string> position_effect, instrument_id;
    };

    Result<std::string> place_order(const std::string& symbol, const Coded<Side>& side,
                                    const Coded<OrderType>& order_type, double quantity,
                                    std::optional<double> limit_price, std::optional<double> stop_price,
                                    const Coded<TimeInForce>& tif,
                                    std::optional<std::string> position_effect,
                                    std::optional<std::string> instrument_id) override {
        std::lock_guard lock(mutex);
        // Thread and order are stored before any outcome is chosen, so a call that then throws
        // still shows in placed_orders(). These calls go there and not into calls().
        place_thread = std::this_thread::get_id();
        placed.push_back({symbol, std::string(page_word(side)), std::string(page_word(order_type)), quantity,
                          limit_price, stop_price, std::string(page_word(tif)), position_effect, instrument_id});
        if (throw_on_place) throw std::runtime_error("broker call crashed");
        // Queued answers are used up from the front. With two queued, the first two calls get them
        // in order, and the third and later ones get place_answer.
        if (!place_answers.empty()) {
            auto next = place_answers.front();
            place_answers.erase(place_answers.begin());
            return next;
        }
        return place_answer;
    }
    Result<std::string> cancel_order(const std::string& account_id, const std::string& order_id) override {
        record("cancel_order " + account_id + " " + order_id);
        // A refusal returns before on_cancel, so the hook hears only of orders that were really
        // cancelled. record has already released the mutex, so the hook may itself call calls().
        if (auto it = cancel_refusals.find(order_id); it != cancel_refusals.end()) return Error::broker(it->second);
        if (on_cancel) on_cancel(order_id);
        return std::string("cancelled");
    }
    Result<std::string> close_position(const std::string& code, const std::string& symbol) override {
        record("close_position " + code + " " + symbol);
        return std::string("closed");
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string& query) override {
        record("search_symbol " + query);
        return suggestions;
    }
    Result<Instrument> get_instrument_info(const std::string& symbol) override {
        record("get_instrument_info " + symbol);
        return instrument_info;
    }
    Result<void> switch_account(const std::string& account_id) override {
        record("switch_account " + account_id);
        return switch_answer;
    }
    Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
        std::string all;
        // Each symbol brings its own leading space: AAPL and MSFT give "subscribe_quotes AAPL
        // MSFT", and an empty list gives the bare name.
        for (const auto& s : symbols) all += " " + s;
        record("subscribe_quotes" + all);
        return subscribe_answer;
    }
    Result<void> subscribe_depth(const std::vector<std::string>& add, const std::vector<std::string>& remove) override {
        record("subscribe_depth" + listed(add, remove));
        return subscribe_answer;
    }
    Result<void> subscribe_timeandsale(const std::vector<std::string>& add,
                                       const std::vector<std::string>& remove) override {
        record("subscribe_timeandsale" + listed(add, remove));
        return subscribe_answer;
    }
    // Puts additions before removals, each with a sign: adding A and removing B gives " +A -B".
    // Two empty lists give an empty string, leaving just the call's name in the log.
    static std::string listed(const std::vector<std::string>& add, const std::vector<std::string>& remove) {
        std::string all;
        for (const auto& s : add) all += " +" + s;
        for (const auto& s : remove) all += " -" + s;
        return all;
    }
    // One flag answers this and provides_orders, so a test switches both together.
    bool provides_positions() const override { return provides_lists; }
    bool provides_orders() const override { return provides_lists; }
    Result<std::vector<Position>> get_positions() override {
        record("get_positions");
        return positions;
    }
    Result<std::vector<Order>> get_orders() override {
        record("get_orders");
        return orders;
    }
    std::string broker_name() const override { return "dxtrade"; }
    Result<void> request_order_history(int64_t from, int64_t to) override {
        // Logged before the hook runs, so a test can see that the request has arrived while the
        // hook is still holding it.
        record("request_order_history " + std::to_string(from) + " " + std::to_string(to));
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            // The hook is copied under the lock and run outside it. If it ran under the lock, a
            // hook that blocks would also block calls(), set_on_history and every other recorded
            // call.
            hook = on_history;
        }
        if (hook) hook();
        return Result<void>();
    }
    Result<void> request_short_locate(const std::string& symbol, int64_t quantity,
                                      const std::string& destination) override {
        record("request_short_locate " + symbol + " " + std::to_string(quantity) + " " + destination);
        return Result<void>();
    }
    void disconnect() override { record("disconnect"); }
    Result<void> ping(std::chrono::milliseconds limit) override {
        // The limit is logged in milliseconds, so a limit of 2 s reads "ping 2000".
        record("ping " + std::to_string(limit.count()));
        return ping_answer;
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return calls_;
    }
    std::vector<PlacedOrder> placed_orders() {
        std::lock_guard lock(mutex);
        return placed;
    }
    // The thread the last place_order ran on.
    std::thread::id placed_on() {
        std::lock_guard lock(mutex);
        return place_thread;
    }

    Result<std::string> place_answer = std::string("Order placed");
    // Answers for the next place_order calls, in turn, before place_answer.
    std::vector<Result<std::string>> place_answers;
    // Cancels the broker refuses, by order id, with its text.
    std::map<std::string, std::string> cancel_refusals;
    // Called with each order id the broker cancels, as its stream would report.
    std::function<void(const std::string&)> on_cancel;
    bool throw_on_place = false;
    Result<std::vector<SymbolSuggest>> suggestions = std::vector<SymbolSuggest>{};
    // An error by default, so a test that needs instrument details must set them first.
    Result<Instrument> instrument_info = Error::http("HTTP 404 from /api/instruments/info: not found");
    Result<void> switch_answer;
    Result<void> subscribe_answer;
    Result<void> ping_answer;
    Result<std::vector<Position>> positions = std::vector<Position>{};
    Result<std::vector<Order>> orders = std::vector<Order>{};
    // false: a broker whose positions and orders come only from its stream
    bool provides_lists = true;
    // Runs inside each request_order_history (a test holds a refresh there).
    void set_on_history(std::function<void()> hook) {
        std::lock_guard lock(mutex);
        on_history = std::move(hook);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls_.push_back(std::move(call));
    }
    // Guards the private logs and the history hook. The methods lock it themselves and it is not
    // recursive, so none of them may call record while holding it.
    std::mutex mutex;
    std::vector<std::string> calls_;
    std::vector<PlacedOrder> placed;
    std::thread::id place_thread;
    std::function<void()> on_history;
};

// Polls `ready` until it holds or a generous deadline passes.
inline bool poll_until(const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check, for a condition that came true during the final sleep. It also means ready
    // runs at least once.
    return ready();
}

// A private HOME for the configuration file, removed afterwards.
class TempHome {
public:
    TempHome() {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters
        // in place.
        char tmpl[] = "/tmp/tallyvox-gui-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The old value is copied into a string, since setenv may invalidate the pointer getenv
        // returned. An unset HOME is kept as nullopt, apart from an empty one.
        old_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        setenv("HOME", dir_.c_str(), 1);
    }
    ~TempHome() {
        if (old_) setenv("HOME", old_->c_str(), 1);
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    // Only builds the path; neither the file nor its directories are created here.
    std::filesystem::path config_file() const { return dir_ / ".config/tallyvox/config.toml"; }
    std::filesystem::path dir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

class CommandFixture : public ::testing::Test {
protected:
    CommandFixture() {
        // Both credential hooks capture this and read the fields when called, so a test can change
        // stored or credentials_fail after construction. A failed save leaves stored as it was.
        services.load_credentials = [this]() -> Result<Credentials> { return stored; };
        services.save_credentials = [this](const std::string& u, const std::string& p) -> Result<void> {
            if (credentials_fail) return Error::io("keyring locked");
            stored = Credentials{u, p};
            return Result<void>();
        };
        ctx = std::make_shared<CommandContext>(
            CommandContext{std::make_shared<GuiState>(), host, runtime, services});
        register_commands(table, ctx);
    }

    // Invokes a command as the page does and waits for its answer.
    Answer call(const std::string& name, const Json& args = Json::object()) {
        std::promise<Answer> answer;
        auto future = answer.get_future();
        // The callback refers to the local promise, so call must not return before the answer
        // arrives; get() ensures that, with no time limit. A command has to answer exactly once:
        // with no answer this blocks, and a second set_value would throw.
        table.invoke(name, args, [&](Answer a) { answer.set_value(std::move(a)); });
        return future.get();
    }
    Json call_json(const std::string& name, const Json& args = Json::object()) {
        Answer a = call(name, args);
        // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a
        // failure the caller gets a default Json and the test goes on.
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        return a.ok ? Json::parse(a.text) : Json();
    }

    // Puts the session in place directly, without running the connect command. The connected flag
    // is set last, so code that sees it true finds the broker and the state already there.
    void connect_broker(AppState state) {
        ctx->state->broker.set(broker);
        ctx->state->app_state.set(std::move(state));
        ctx->state->connected.set(true);
    }

    // Members are built in declaration order: home comes first so HOME is redirected before the
    // rest exist, and it is removed after they are gone. runtime must stay above table, which is
    // constructed from it.
    TempHome home;
    RecordingHost host;
    TaskRuntime runtime;
    Services services;
    CommandTable table{runtime};
    std::shared_ptr<CommandContext> ctx;
    std::shared_ptr<ScriptedBroker> broker = std::make_shared<ScriptedBroker>();
    Credentials stored;
    bool credentials_fail = false;
};

inline Account account(std::string id, std::optional<bool> paper) {
    Account a;
    a.id = std::move(id);
    a.paperMoney = paper;
    return a;
}

inline Position position(std::string symbol, std::optional<double> quantity, std::string code = "") {
    Position p;
    p.symbol = std::move(symbol);
    p.quantity = quantity;
    // An empty code leaves positionKey unset, giving a position without a key.
    if (!code.empty()) p.positionKey = PositionKey{std::nullopt, code};
    return p;
}

inline Instrument instrument(std::string id, std::string symbol,
                             std::optional<std::map<std::string, std::string>> fields = std::nullopt) {
    Instrument i;
    i.id = std::move(id);
    i.symbol = std::move(symbol);
    // Reads i.symbol because the parameter has already been moved from. A symbol of AAPL gives the
    // description "AAPL Inc".
    i.description = i.symbol.value() + " Inc";
    i.additionalFields = std::move(fields);
    return i;
}

}  // namespace tallyvox::gui::testing
