/*
 * Checks what a broker connector inherits when it implements nothing beyond the required methods.
 * A stub handle fails in its trading and lookup overrides, and one test calls the inherited
 * methods through the base class. Lists and subscriptions must succeed, while short locates must
 * be refused with a fixed text.
 */
#include "core/broker.hpp"

#include <gtest/gtest.h>

namespace tallyvox {
namespace {

// Provides only what a connector must; everything else falls back to the defaults.
class MinimalHandle : public BrokerHandle {
public:
    // The test calls none of these overrides. Should an inherited default come to forward to one,
    // its "unused" error would break the expected success or refusal text.
    Result<std::string> place_order(const std::string&, const Coded<Side>&, const Coded<OrderType>&, double,
                                    std::optional<double>, std::optional<double>, const Coded<TimeInForce>&,
                                    std::optional<std::string>, std::optional<std::string>) override {
        return Error::http("unused");
    }
    Result<std::string> cancel_order(const std::string&, const std::string&) override { return Error::http("unused"); }
    Result<std::string> close_position(const std::string&, const std::string&) override {
        return Error::http("unused");
    }
    Result<std::vector<SymbolSuggest>> search_symbol(const std::string&) override { return Error::http("unused"); }
    Result<Instrument> get_instrument_info(const std::string&) override { return Error::http("unused"); }
    Result<void> switch_account(const std::string&) override { return Error::http("unused"); }
    std::string broker_name() const override { return "minimal"; }
};

TEST(BrokerHandleDefaults, ListsEmptySubscriptionsSucceedShortLocateRefused) {
    MinimalHandle handle;
    BrokerHandle& h = handle;

    // The empty lists below come back as successes, so these flags are what tells a caller that
    // the broker does not supply positions or orders.
    EXPECT_FALSE(h.provides_positions());
    EXPECT_FALSE(h.provides_orders());

    auto positions = h.get_positions();
    // ASSERT stops the test here on failure, before the result is dereferenced for its list.
    ASSERT_TRUE(positions.ok());
    EXPECT_TRUE(positions->empty());
    auto orders = h.get_orders();
    ASSERT_TRUE(orders.ok());
    EXPECT_TRUE(orders->empty());

    EXPECT_TRUE(h.subscribe_quotes({"AAPL"}).ok());
    EXPECT_TRUE(h.subscribe_depth({"AAPL"}, {"MSFT"}).ok());
    EXPECT_TRUE(h.subscribe_timeandsale({"AAPL"}, {}).ok());
    EXPECT_TRUE(h.request_order_history(0, 1).ok());

    const Result<void> refused[] = {h.request_short_locate("GME", 100, "LOC"), h.accept_short_locate("L1"),
                                    h.decline_short_locate("L1")};
    // One loop holds the three refusals to the same kind and text; the "HTTP error: " prefix comes
    // from display().
    for (const auto& r : refused) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::HttpError);
        EXPECT_EQ(r.error().display(), "HTTP error: Short locate not supported");
    }
    // Returns nothing to check; the call shows that the default can be used without an override.
    h.disconnect();
}

}  // namespace
}  // namespace tallyvox
