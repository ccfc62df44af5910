// Closing the window: the orders queued for orders.db are written before the process ends.
#include <SQLiteCpp/SQLiteCpp.h>

#include "gui/session_services.hpp"
#include "gui/window_closed.hpp"
#include "tests/gui/gui_fixture.hpp"

namespace tallyvox::gui::testing {
namespace {

using WindowClosedTest = CommandFixture;

std::vector<Order> orders(int first, int count) {
    std::vector<Order> out;
    for (int i = first; i < first + count; ++i) {
        Order o;
        o.orderId = "O" + std::to_string(i);
        o.version = 1;
        o.status = OrderStatus::Working;
        out.push_back(o);
    }
    return out;
}

TEST_F(WindowClosedTest, WritesTheQueuedOrdersBeforeTheProcessEnds) {
    EXPECT_EQ(Services{}.order_log_wait, std::chrono::milliseconds(2000));
    ctx->services.order_log_wait = std::chrono::seconds(60);  // generous on a loaded machine
    const auto db = home.dir() / "orders.db";
    auto started = production_services().start_order_logger(db, host);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<OrderRecorder>>(started)) << std::get<std::string>(started);
    ctx->state->order_logger.set(std::get<std::shared_ptr<OrderRecorder>>(started));

    // Queued just before the close, one commit each: far more than the writer can have done yet.
    constexpr int kBatches = 200, kPerBatch = 10;
    ctx->state->order_logger.with([&](std::shared_ptr<OrderRecorder>& logger) {
        for (int b = 0; b < kBatches; ++b) logger->log_orders("ACC1", orders(b * kPerBatch, kPerBatch));
    });
    window_closed(*ctx);

    EXPECT_FALSE(ctx->state->order_logger.get());
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT COUNT(*) FROM orders").getInt(), kBatches * kPerBatch);
}

// A writer that does not finish in time holds the close no longer than the limit.
TEST_F(WindowClosedTest, AWriterThatHangsHoldsTheCloseOnlyForTheLimit) {
    struct StuckLogger : OrderRecorder {
        void log_orders(const std::string&, const std::vector<Order>&) override {}
        void shutdown() override {}
        bool finish_within(std::chrono::milliseconds limit) override {
            waited = limit;
            return false;
        }
        std::chrono::milliseconds waited{0};
    };
    auto stuck = std::make_shared<StuckLogger>();
    ctx->services.order_log_wait = std::chrono::milliseconds(123);
    ctx->state->order_logger.set(stuck);
    ::testing::internal::CaptureStderr();
    window_closed(*ctx);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[order-logger] still writing after 123 ms; orders not yet written are lost\n");
    EXPECT_EQ(stuck->waited, std::chrono::milliseconds(123));
}

}  // namespace
}  // namespace tallyvox::gui::testing
