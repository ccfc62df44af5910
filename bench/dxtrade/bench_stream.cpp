// Stream frames through the whole receive path on one core: Atmosphere split, envelope decoding,
// events, and the session state fold. Stages are also timed alone to show where the time goes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/dxtrade/protocol/atmosphere.hpp"
#include "core/dxtrade/protocol/envelope_text.hpp"

using namespace tallyvox;
using namespace tallyvox::dxtrade;

namespace {

// Generates broker messages as text, puts the byte length and a bar before each and a bar after
// it, and feeds them to the receive code. The larger benchmarks prepare a list of frames in
// advance and hand it to run, which cycles through it, parses each frame, turns its messages into
// events and applies them to one AppState that lives through the loop. The stage benchmarks take
// the single frame quote_frame(1) and time one step on it, so their figures can be set against
// each other.
std::string with_length(const std::string& json) { return std::to_string(json.size()) + "|" + json + "|"; }

// Frame 1 quotes SYM1 at bid 100.01, ask 100.03 and mark 100.020. The symbols repeat every 200
// frames and the bids every 997, so a symbol comes back with a different price. snprintf would cut
// a longer text silently, so a field added here has to fit the buffer.
std::string quote_frame(int i) {
    char buf[256];
    double bid = 100 + (i % 997) * 0.01;
    std::snprintf(buf, sizeof buf,
                  R"({"type":"QUOTE","body":[{"symbol":"SYM%d","bid":%.2f,"ask":%.2f,"markPrice":%.3f,"date":%lld}]})",
                  i % 200, bid, bid + 0.02, bid + 0.01, 1700000000000LL + i);
    return with_length(buf);
}

// Order ids run on across frames: frame 2 holds 4711010 to 4711014, so different frames bring
// different orders. The missing average price is sent as the string "NaN", which the decoder has
// to accept where a number is usual.
std::string orders_frame(int i) {
    std::string body = "[";
    for (int k = 0; k < 5; ++k) {
        if (k) body += ",";
        body += R"({"orderId":)" + std::to_string(4711000 + i * 5 + k) +
                R"(,"orderCode":"DX-)" + std::to_string(i * 5 + k) +
                R"(","version":2,"type":"LIMIT","status":"WORKING","finalStatus":false,"legs":[{"instrument":"SYM1","positionEffect":"OPENING","price":101.5,"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":"NaN"}],"orderChainId":)" +
                std::to_string(4711000 + k) +
                R"(,"quantity":-100,"limitPrice":101.5,"averagePrice":"NaN","filledQuantity":0,"remainingQuantity":100,"timeInForce":"DAY","instruments":{"SYM1":{"id":1021}},"createdTime":1700000000000,"modifiedTime":1700000001000})";
    }
    body += "]";
    return with_length(R"({"type":"ORDERS","accountId":"DX1001","body":)" + body + "}");
}

// The index forms the whole part of openPl and the text after it the fraction, so frame 7 sends
// 7.25.
std::string metrics_frame(int i) {
    return with_length(R"({"type":"ACCOUNT_METRICS","accountId":"DX1001","body":{"allMetrics":{"availableFunds":25000.5,"openPl":)" +
                       std::to_string(i % 100) +
                       R"(.25,"equity":100250.75,"initialMargin":0,"maintenanceMargin":0,"netLiquidation":100250.75,"cashWithoutLoan":100000,"stockBuyingPower":400000,"settledFunds":100000,"dayClosedPl":34.5,"dayNetPl":22.25,"dayOpenPl":-12.25}}})");
}

// The id has to match the accountId in the order and metrics frames.
AppState connected_state() {
    AppState state;
    Account account;
    account.id = "DX1001";
    account.paperMoney = true;
    state.apply(events::Accounts{account, {account}});
    return state;
}

// The list must not be empty, because a frame is read before the index is checked.
void run(benchmark::State& bench, const std::vector<std::string>& frames) {
    AppState state = connected_state();
    size_t i = 0;
    int64_t messages = 0;
    for (auto _ : bench) {
        auto parsed = ws::parse_atmosphere_frame(frames[i]);
        for (auto& m : parsed.messages) {
            // Turning a message into events consumes it, which is fine here because each pass
            // parses its frame anew.
            for (auto& e : std::move(m).into_broker_events()) benchmark::DoNotOptimize(state.apply(std::move(e)));
            ++messages;
        }
        if (++i == frames.size()) i = 0;
    }
    // The rate is per message and not per iteration, so it stays right if a frame holds more than
    // one message.
    bench.SetItemsProcessed(messages);
}

void BM_QuoteMessages(benchmark::State& bench) {
    std::vector<std::string> frames;
    for (int i = 0; i < 4096; ++i) frames.push_back(quote_frame(i));
    run(bench, frames);
}
BENCHMARK(BM_QuoteMessages);

// Mostly quotes, some order lists (five orders each) and account metrics.
void BM_RealisticMix(benchmark::State& bench) {
    std::vector<std::string> frames;
    // A fixed seed gives the same mix in each run. Rolls 0 to 89 are quotes, 90 to 95 order lists
    // and 96 to 99 metrics, or about 90, 6 and 4 percent.
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; ++i) {
        int roll = static_cast<int>(rng() % 100);
        frames.push_back(roll < 90 ? quote_frame(i) : roll < 96 ? orders_frame(i) : metrics_frame(i));
    }
    run(bench, frames);
}
BENCHMARK(BM_RealisticMix);

void BM_OrdersMessages(benchmark::State& bench) {
    std::vector<std::string> frames;
    for (int i = 0; i < 512; ++i) frames.push_back(orders_frame(i));
    run(bench, frames);
}
BENCHMARK(BM_OrdersMessages);

// Where the time of one QUOTE goes.
// One QUOTE envelope without its Atmosphere length and bar.
std::string quote_envelope() {
    const std::string frame = quote_frame(1);
    const size_t start = frame.find('|') + 1;
    // Drops the closing bar as well. For "2|{}|" the start is 2 and the length 5 - 2 - 1 = 2,
    // which leaves "{}".
    return frame.substr(start, frame.size() - start - 1);
}

void BM_QuoteStage_JsonParse(benchmark::State& bench) {
    const std::string part = quote_envelope();
    // With the last argument false, nlohmann reports bad input by a discarded value instead of an
    // exception.
    for (auto _ : bench) benchmark::DoNotOptimize(Json::parse(part.begin(), part.end(), nullptr, false));
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_QuoteStage_JsonParse);

// The envelope alone, read by the stream's reader and by the nlohmann reader it is checked against.
void BM_QuoteStage_Envelope(benchmark::State& bench) {
    const std::string part = quote_envelope();
    for (auto _ : bench) benchmark::DoNotOptimize(decode_envelope_text(part));
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_QuoteStage_Envelope);

void BM_QuoteStage_EnvelopeWithNlohmann(benchmark::State& bench) {
    const std::string part = quote_envelope();
    for (auto _ : bench) benchmark::DoNotOptimize(decode_envelope_text_with_nlohmann(part));
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_QuoteStage_EnvelopeWithNlohmann);

void BM_QuoteStage_SplitAndDecode(benchmark::State& bench) {
    std::string frame = quote_frame(1);
    for (auto _ : bench) benchmark::DoNotOptimize(ws::parse_atmosphere_frame(frame));
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_QuoteStage_SplitAndDecode);

void BM_QuoteStage_EventsAndApply(benchmark::State& bench) {
    AppState state = connected_state();
    auto parsed = ws::parse_atmosphere_frame(quote_frame(1));
    for (auto _ : bench) {
        // Copied from the parsed original because the next line consumes the message. The copy is
        // therefore part of the measured time.
        DxTradeMessage m = parsed.messages[0];
        for (auto& e : std::move(m).into_broker_events()) benchmark::DoNotOptimize(state.apply(std::move(e)));
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_QuoteStage_EventsAndApply);

}  // namespace

BENCHMARK_MAIN();
