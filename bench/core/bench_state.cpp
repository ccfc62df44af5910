// A trading session's state at a realistic size: 20 positions, 300 orders (or 1,000), 100
// instruments and 100 quotes, with the page's JSON written from it as the hot path.
#include <benchmark/benchmark.h>

#include <string>

#include "core/state.hpp"

namespace tallyvox {
namespace {

// Builds one fixed trading session by applying events to an AppState, then times what happens to
// it afterwards: folding in a quote or an order list, writing the whole JSON, or taking out just
// the changed part. The builders derive their values from an index or a constant, so runs work on
// the same data and records match each other by number. session_state runs before the timed loop,
// and the state then carries over from one iteration to the next. Several benchmarks form pairs
// that differ in one step, so the step's cost shows as the difference between them.
std::string symbol_of(int i) { return "SYM" + std::to_string(i); }

// The remainders by 2, 3, 5, 7 and 100 mix sides, types, statuses, sizes and symbols without
// random numbers. Order 8, for example, is a filled limit sell of SYM8 for 100 + 1 * 50 = 150.
Order session_order(int i) {
    Order o;
    o.account = "ACC-PAPER-1";
    o.orderId = std::to_string(880000000 + i);
    o.orderCode = "OC" + std::to_string(100000 + i);
    o.version = i % 4 + 1;
    o.clientOrderId = "tv-" + std::to_string(1741356309000 + i);
    o.actionCode = "NEW";
    o.legCount = 1;
    o.type = i % 3 ? OrderType::Limit : OrderType::Market;
    o.instrument = symbol_of(i % 100);
    o.status = i % 5 ? OrderStatus::Filled : OrderStatus::Working;
    o.finalStatus = i % 5 != 0;
    o.side = i % 2 ? Side::Buy : Side::Sell;
    o.tif = TimeInForce::Day;
    OrderLeg leg;
    leg.instrument = o.instrument;
    leg.positionEffect = i % 2 ? "OPENING" : "CLOSING";
    leg.price = 12.34 + i * 0.01;
    leg.legRatio = 1;
    leg.quantity = 100 + i % 7 * 50;
    leg.filledQuantity = leg.quantity;
    leg.remainingQuantity = 0;
    leg.averagePrice = 12.3417 + i * 0.01;
    o.legs = std::vector<OrderLeg>{leg};
    o.issueTime = "2025-03-07T14:05:09Z";
    o.transactionTime = "2025-03-07T14:05:10Z";
    o.orderChainId = std::to_string(770000000 + i);
    o.quantity = leg.quantity;
    // Market orders, those whose index divides by 3, leave the limit price unset, so the JSON is
    // written for both forms of order.
    if (o.type == OrderType::Limit) o.limitPrice = leg.price;
    o.averagePrice = leg.averagePrice;
    o.filledQuantity = leg.filledQuantity;
    o.remainingQuantity = 0;
    o.timeInForce = TimeInForce::Day;
    return o;
}

// Even indexes are short and odd ones long. Position 1 costs 300 * 21.5 = 6450 and position 0
// costs -200 * 20.5 = -4100, so the cost takes its sign from the quantity.
Position session_position(int i) {
    Position p;
    p.uid = "pos-" + std::to_string(i);
    p.accountId = "ACC-PAPER-1";
    // The key's first part is the id that session_instrument gives the same index, so position 3
    // and instrument 3 both carry 5003 and SYM3.
    p.positionKey = PositionKey{std::to_string(5000 + i), "PC-" + std::to_string(i)};
    p.quantity = i % 2 ? 300 : -200;
    // Reads the optional quantity back, so the quantity has to be assigned before this line.
    p.cost = *p.quantity * (20.5 + i);
    p.costBasis = 20.5 + i;
    p.openCost = p.cost;
    p.marginRate = 0.25;
    p.time = 1741356309042 + i;
    p.modifiedTime = 1741356319042 + i;
    p.userLogin = "trader";
    p.symbol = symbol_of(i);
    return p;
}

Instrument session_instrument(int i) {
    Instrument in;
    in.id = std::to_string(5000 + i);
    in.symbol = symbol_of(i);
    in.description = "Company number " + std::to_string(i) + " Inc. Common Stock";
    in.type = "STOCK";
    in.currency = "USD";
    in.currencyPrecision = 2;
    in.precision = 4;
    in.pipsSize = 0.01;
    in.quantityIncrement = 1;
    in.quantityPrecision = 0;
    in.priceIncrement = 0.0001;
    in.lotSize = 1;
    in.multiplier = 1;
    in.open = true;
    in.tradingHours = "04:00-20:00";
    in.additionalFields = std::map<std::string, std::string>{{"VELOCITY_EASY_TO_BORROW", i % 3 ? "true" : "false"},
                                                             {"VISION_EASY_TO_BORROW", "true"}};
    return in;
}

// Fills the state through apply, apart from the connection fields at the end. The account id is
// the same literal that the orders and positions carry, and it has to stay the same in all three
// builders.
AppState session_state(int order_count = 300) {
    AppState s;
    Account a;
    a.id = "ACC-PAPER-1";
    a.accountCode = "PAPER1";
    a.paperMoney = true;
    a.cashType = "MARGIN";
    a.tradeAssetTypes = std::vector<std::string>{"STOCK"};
    a.currency = "USD";
    s.apply(events::Accounts{a, {a}});
    AccountMetrics m;
    m.availableFunds = 98765.43;
    m.openPl = -123.45;
    m.equity = 100234.56;
    m.stockBuyingPower = 400938.24;
    m.dayClosedPl = 512.5;
    s.apply(events::AccountMetrics{a.id, m});
    std::vector<Instrument> instruments;
    for (int i = 0; i < 100; ++i) instruments.push_back(session_instrument(i));
    s.apply(events::Instruments{std::move(instruments)});
    std::vector<Position> positions;
    for (int i = 0; i < 20; ++i) positions.push_back(session_position(i));
    s.apply(events::Positions{a.id, std::move(positions)});
    std::vector<Order> orders;
    for (int i = 0; i < order_count; ++i) orders.push_back(session_order(i));
    s.apply(events::Orders{a.id, std::move(orders)});
    // One quote for each of the 100 instruments, so the quotes that quote_event sends later meet a
    // symbol that already has an entry.
    for (int i = 0; i < 100; ++i) {
        s.apply(events::PriceUpdate{
            PriceQuote{symbol_of(i), 20.01 + i, 20.03 + i, 20.02 + i, 1741356309042 + i, 1000000 + i * 137}});
    }
    s.connected = true;
    s.status = "Connected";
    return s;
}

// The i-th quote of a stream over 100 symbols.
events::PriceUpdate quote_event(int i) {
    // Since 50 divides 100, a symbol gets the same price each time round and only its timestamp
    // moves on: quotes 57 and 157 are both SYM57 at 20.07, 100 ms apart.
    return events::PriceUpdate{PriceQuote{symbol_of(i % 100), 20.0 + i % 50 * 0.01, std::nullopt, std::nullopt,
                                          1741356309042 + i, std::nullopt}};
}

void BM_ApplyPriceUpdate(benchmark::State& bench) {
    AppState s = session_state();
    int i = 0;
    for (auto _ : bench) {
        // Building the event is part of the cost: the stream hands over a fresh one each time.
        benchmark::DoNotOptimize(s.apply(quote_event(i)));
        ++i;
    }
}
BENCHMARK(BM_ApplyPriceUpdate);

// Times the fold of a complete order list without the cost of copying it. The event is consumed by
// the move, so a new one is needed for each iteration and is built while the clock is stopped.
void BM_ApplyOrders(benchmark::State& bench) {
    AppState s = session_state();
    std::vector<Order> orders = s.orders;
    for (auto _ : bench) {
        bench.PauseTiming();
        events::Orders e{"ACC-PAPER-1", orders};
        bench.ResumeTiming();
        benchmark::DoNotOptimize(s.apply(std::move(e)));
    }
    // Counts orders rather than events, so the reported rate is per order: 300 for each iteration
    // here.
    bench.SetItemsProcessed(bench.iterations() * static_cast<int64_t>(orders.size()));
}
BENCHMARK(BM_ApplyOrders);

// The copy of the event's list is what a consumer that keeps its own list pays as well.
void BM_ApplyOrdersWithCopy(benchmark::State& bench) {
    AppState s = session_state();
    std::vector<Order> orders = s.orders;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(s.apply(events::Orders{"ACC-PAPER-1", orders}));
    }
    bench.SetItemsProcessed(bench.iterations() * static_cast<int64_t>(orders.size()));
}
BENCHMARK(BM_ApplyOrdersWithCopy);

// The string is created and destroyed inside the loop, so its allocation is part of the time, as
// it is for a caller that asks for fresh text.
void BM_StateToJson(benchmark::State& bench) {
    AppState s = session_state();
    size_t bytes = 0;
    for (auto _ : bench) {
        std::string json = s.to_json();
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    // The state does not change in the loop, so the size of the last text holds for each iteration
    // and can be multiplied by their number.
    bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(bytes));
    bench.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StateToJson);

// The same as BM_StateToJson with a full copy of the state in front, so the gap between the two is
// the price of taking a snapshot first.
void BM_StateCopyAndToJson(benchmark::State& bench) {
    AppState s = session_state();
    size_t bytes = 0;
    for (auto _ : bench) {
        AppState copy = s;
        std::string json = copy.to_json();
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StateCopyAndToJson);

// A quote applied and the page's update taken from it: only the symbol's entry is written, so
// the cost does not grow with the orders. Against it, the whole text every event wrote before.
void BM_QuoteUpdate(benchmark::State& bench) {
    // The argument is the number of orders. The update taken right after the build is thrown away,
    // so that the first timed one does not carry the session's setup.
    AppState s = session_state(static_cast<int>(bench.range(0)));
    (void)s.take_update();
    size_t bytes = 0;
    int i = 0;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(s.apply(quote_event(i)));
        const StateUpdate update = s.take_update();
        // Starts again at zero for each quote, so the counter reports the size of the last update
        // and not a running sum.
        bytes = 0;
        for (const auto& change : update.changes) {
            for (const auto& entry : change.entries) bytes += entry.symbol.size() + entry.text->size();
        }
        ++i;
    }
    bench.counters["update_bytes"] = static_cast<double>(bytes);
    // Written once after the loop, outside the timing, to set the full size beside the size of the
    // update.
    bench.counters["whole_bytes"] = static_cast<double>(s.to_json().size());
}
// Two session sizes, so that a cost that grows with the order list shows as a gap between the
// rows.
BENCHMARK(BM_QuoteUpdate)->Arg(300)->Arg(1000);

// Applies the same quotes as BM_QuoteUpdate but writes the full text each time. Compare it with
// that benchmark's row for 1000 orders.
void BM_QuoteWholeText(benchmark::State& bench) {
    AppState s = session_state(static_cast<int>(bench.range(0)));
    size_t bytes = 0;
    int i = 0;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(s.apply(quote_event(i)));
        std::string json = s.to_json();
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
        ++i;
    }
    bench.counters["whole_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_QuoteWholeText)->Arg(1000);

}  // namespace
}  // namespace tallyvox
