#include "gui/window_closed.hpp"

#include "core/debug.hpp"

namespace tallyvox::gui {

void window_closed(CommandContext& ctx) {
    if (!ctx.state) return;  // the window never got as far as its setup step
    std::shared_ptr<OrderRecorder> logger = ctx.state->order_logger.take();
    if (!logger) return;
    if (!logger->finish_within(ctx.services.order_log_wait)) {
        log_line("[order-logger] still writing after " + std::to_string(ctx.services.order_log_wait.count()) +
                 " ms; orders not yet written are lost");
    }
}

}  // namespace tallyvox::gui
