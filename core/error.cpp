/*
 * Builds the errors that need more than a kind and a text, and words every error for display. The
 * payload is kept without its prefix, which display() adds from the kind, so text() stays usable
 * inside other messages.
 */
#include "core/error.hpp"

namespace tallyvox {

Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
    Error e(ErrorKind::LiveAccountGuard, std::move(account));
    e.paper_money_ = paper_money;
    return e;
}

Error Error::http_status(long status, const std::string& url, const std::string& body) {
    // The kind's prefix comes on top: display() gives "HTTP error: HTTP 404 from ..." for a 404.
    return Error(ErrorKind::HttpError, "HTTP " + std::to_string(status) + " from " + url + ": " + body);
}

std::string optional_bool_text(const std::optional<bool>& value) {
    if (!value) return "None";
    return *value ? "Some(true)" : "Some(false)";
}

std::string Error::display() const {
    switch (kind_) {
        case ErrorKind::ConfigError: return "config error: " + text_;
        case ErrorKind::LoginError: return "login failed: " + text_;
        case ErrorKind::HttpError: return "HTTP error: " + text_;
        case ErrorKind::WebSocketError: return "WebSocket error: " + text_;
        case ErrorKind::JsonError: return "JSON error: " + text_;
        case ErrorKind::IoError: return "IO error: " + text_;
        case ErrorKind::BrokerError: return "broker error: " + text_;
        case ErrorKind::LiveAccountGuard:
            // Here the payload is the account, and an unknown paper flag prints as "None",
            // distinct from a known false.
            return "live account guard: account " + text_ + " is not a paper account (paperMoney=" +
                   optional_bool_text(paper_money_) + "). Set allow_live = true to trade on live accounts.";
    }
    // Reached only by a kind outside the enumerators; a new kind needs its own case to get a
    // prefix.
    return text_;
}

}  // namespace tallyvox
