/*
 * Pins the exact text that errors show through display() and the way a Result holds either a value
 * or an Error. The first test compares kind and whole text for a table of errors made by the
 * factory functions, so any change of prefix, punctuation or wording breaks it. The second makes
 * Results by conversion from a plain value or an Error and reads them back.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace tallyvox {
namespace {

TEST(ErrorDisplay, EachKindHasItsPrefix) {
    // The texts are compared whole. An HTTP status error joins status, address and body, so the
    // empty body of the 500 row still leaves a trailing colon and space. In the guard rows an
    // absent paperMoney flag prints as None and a false one as Some(false).
    const std::tuple<Error, ErrorKind, const char*> cases[] = {
        {Error::config("No managed accounts returned by TWS"), ErrorKind::ConfigError,
         "config error: No managed accounts returned by TWS"},
        {Error::login("bad password"), ErrorKind::LoginError, "login failed: bad password"},
        {Error::http_status(401, "https://dx.example/api/login", "denied"), ErrorKind::HttpError,
         "HTTP error: HTTP 401 from https://dx.example/api/login: denied"},
        {Error::http_status(500, "https://dx.example/x", ""), ErrorKind::HttpError,
         "HTTP error: HTTP 500 from https://dx.example/x: "},
        {Error::http("Couldn't connect to server"), ErrorKind::HttpError, "HTTP error: Couldn't connect to server"},
        {Error::websocket("stream truncated"), ErrorKind::WebSocketError, "WebSocket error: stream truncated"},
        {Error::json("duplicate key \"a\""), ErrorKind::JsonError, "JSON error: duplicate key \"a\""},
        {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)), ErrorKind::IoError,
         "IO error: No such file or directory"},
        {Error::broker("Failed to place order: timed out sending to TWS"), ErrorKind::BrokerError,
         "broker error: Failed to place order: timed out sending to TWS"},
        {Error::live_account_guard("U123", std::nullopt), ErrorKind::LiveAccountGuard,
         "live account guard: account U123 is not a paper account (paperMoney=None). Set allow_live = true to "
         "trade on live accounts."},
        {Error::live_account_guard("U123", false), ErrorKind::LiveAccountGuard,
         "live account guard: account U123 is not a paper account (paperMoney=Some(false)). Set allow_live = true "
         "to trade on live accounts."},
    };
    for (const auto& [error, kind, text] : cases) {
        // A non-fatal check lets the remaining rows run; the expected text is printed to show
        // which row failed.
        EXPECT_EQ(error.kind(), kind) << text;
        EXPECT_EQ(error.display(), text);
    }
}

TEST(ErrorResult, CarriesEitherValueOrError) {
    Result<int> good = 5;
    Result<int> bad = Error::login("x");
    // With no value to convert from, success needs its own factory, while a failure still converts
    // from an Error.
    Result<void> done = Result<void>::success();
    Result<void> failed = Error::config("y");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::LoginError);
    EXPECT_TRUE(done.ok());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(), "config error: y");
}

}  // namespace
}  // namespace tallyvox
