/*
 * Sends the orders that passed the risk gate and puts them into words for the user. The legs of a
 * pass go out one at a time, each waiting for the broker's answer, and that answer settles the
 * leg's number in the shared in-flight list as answered, refused or unconfirmed. The first failure
 * stops the run and gives up the legs behind it. An unconfirmed leg also makes the page get a
 * fresh list of all unconfirmed orders, built from that same in-flight list.
 */
#include "gui/commands/order_sending.hpp"

#include <chrono>

#include "core/amount_text.hpp"
#include "core/debug.hpp"
#include "core/order_marks.hpp"
#include "gui/commands/payloads.hpp"
#include "gui/gui_debug.hpp"

namespace tallyvox::gui {

namespace {

// The flags say which prices belong in the text for a type, so a stray limit price on a market
// order isn't shown.
struct TypeWords {
    OrderType type;
    const char* word;
    bool shows_stop, shows_limit;
};
constexpr TypeWords kTypeWords[] = {
    {OrderType::Market, "MKT", false, false},      {OrderType::Limit, "LMT", false, true},
    {OrderType::Stop, "STP", true, false},         {OrderType::StopMarket, "STP", true, false},
    {OrderType::StopLimit, "STP LMT", true, true},
};

std::string terms_words(const OrderTerms& terms) {
    for (const auto& w : kTypeWords) {
        if (terms.type != w.type) continue;
        std::string out = w.word;
        if (w.shows_stop && terms.stop) out += " " + price_text(*terms.stop);
        if (w.shows_limit && terms.price) out += " " + price_text(*terms.price);
        return out;
    }
    // A type without a row in the table falls back to the page's own word for it, with no prices.
    return std::string(page_word(terms.type));
}

std::string side_word(bool buy) { return buy ? "BUY" : "SELL"; }

int64_t epoch_ms(TradingClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// Gives, for example, "BUY 100 AAPL MKT"; a stop-limit order shows its stop price before its limit
// price.
std::string order_words(bool buy, double quantity, const std::string& symbol, const OrderTerms& terms) {
    return side_word(buy) + " " + grouped_quantity(quantity) + " " + symbol + " " + terms_words(terms);
}

// The whole list is sent each time, "[]" when it is empty, so the page can replace what it shows.
// The text is built under the in-flight lock and emitted after it is released.
void show_unconfirmed(CommandContext& ctx) {
    std::string out = "[";
    ctx.state->in_flight.with([&](InFlightOrders& in_flight) {
        for (const auto& o : in_flight.orders()) {
            if (!o.unconfirmed) continue;
            // Skipped orders write nothing, so the comma depends on the text so far: a length of 1
            // means only the opening bracket is there.
            if (out.size() > 1) out += ',';
            out += "{\"number\":" + std::to_string(o.number) + ",\"symbol\":" + text_json(o.symbol) +
                   ",\"side\":\"" + side_word(o.buy) + "\",\"quantity\":" + number_text(o.quantity) +
                   ",\"sent_ms\":" + std::to_string(epoch_ms(o.sent)) + "}";
        }
    });
    ctx.host.emit("unconfirmed-orders", out + "]");
}

// The legs must already have their numbers in the in-flight list, since each outcome is reported
// by leg number.
Answer send_pass(CommandContext& ctx, const std::shared_ptr<BrokerHandle>& handle, const GatePass& pass,
                 const std::string& symbol, const OrderTerms& terms) {
    const RiskOrder& order = pass.order;
    const Coded<Side> side = order.buy ? Side::Buy : Side::Sell;
    std::string sent;
    for (size_t i = 0; i < pass.legs.size(); ++i) {
        const GateLeg& leg = pass.legs[i];
        // Only a closing leg is marked; an opening one goes out with no position effect.
        const auto effect = leg.closing ? std::optional<std::string>("CLOSING") : std::nullopt;
        gui_debug_line("[order] instrument_id=" + optional_text(pass.instrument_id) +
                       " position_effect=" + optional_text(effect));
        auto joined = ctx.runtime.run_blocking([&, effect] {
            return handle->place_order(symbol, side, terms.type, leg.quantity, terms.price, terms.stop, terms.tif,
                                       effect, pass.instrument_id);
        });
        // The marks are written once per pass, after the first leg has come back, whether it
        // succeeded or not.
        if (i == 0) write_order_marks();
        std::optional<std::string> failure;
        bool unanswered = false;
        if (!joined.ok()) {
            failure = "Task join error: " + joined.failure();
        } else if (!joined.value().ok()) {
            failure = joined.value().error().display();
            // This separates a refusal from silence: after a refusal the order is known not to be
            // live, after silence it may be.
            unanswered = joined.value().error().unanswered();
        }
        if (!failure) {
            const std::string& answer = joined.value().value();
            gui_debug_line("[order] success: " + answer);
            ctx.state->in_flight.with(
                [&](InFlightOrders& f) { f.answered(leg.number, handle->placed_order_id(answer)); });
            std::string words = order_words(order.buy, leg.quantity, order.symbol, terms);
            // With two legs the text reads, for example, "Sent SELL 100 AAPL MKT to close, then
            // SELL 50 AAPL MKT to open". A single leg needs no such ending.
            if (pass.legs.size() > 1) words += leg.closing ? " to close" : " to open";
            sent += sent.empty() ? "Sent " + words : ", then " + words;
            continue;
        }
        // What follows this leg never goes out.
        ctx.state->in_flight.with([&](InFlightOrders& f) {
            // The later legs are marked refused so they don't go on counting as in flight. If the
            // first of two fails, the second is given up here.
            for (size_t k = i + 1; k < pass.legs.size(); ++k) f.refused(pass.legs[k].number);
        });
        const std::string& text = *failure;
        const std::string label = order.symbol + " " + side_word(order.buy) + " " + grouped_quantity(leg.quantity);
        const std::string before = sent.empty() ? "" : sent + "; ";
        if (unanswered) {
            // The leg is kept as unconfirmed and not marked refused, because the order may have
            // reached the market.
            ctx.state->in_flight.with([&](InFlightOrders& f) { f.unconfirm(leg.number, ctx.services.now()); });
            log_always("[order] UNCONFIRMED " + label + ": " + text);
            show_unconfirmed(ctx);
            return Answer::error(before + "Unconfirmed: " + label + " got no answer (" + text +
                                 "); it may be live and is not sent again");
        }
        ctx.state->in_flight.with([&](InFlightOrders& f) { f.refused(leg.number); });
        log_line("[order] FAILED: " + text);
        // If an earlier leg did go out, its text comes first, so the error doesn't hide an order
        // that was sent.
        return Answer::error(before + text);
    }
    return Answer::json(text_json(sent));
}

}  // namespace tallyvox::gui
