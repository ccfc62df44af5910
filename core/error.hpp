#pragma once
// The core error type: every fallible operation answers its result or one Error.
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace tallyvox {

enum class ErrorKind {
    ConfigError,
    LoginError,
    HttpError,
    WebSocketError,
    JsonError,
    IoError,
    LiveAccountGuard,
    // The broker could not be reached or refused or failed a request.
    BrokerError,
};

class Error {
public:
    static Error config(std::string text) { return Error(ErrorKind::ConfigError, std::move(text)); }
    static Error login(std::string text) { return Error(ErrorKind::LoginError, std::move(text)); }
    static Error http(std::string text) { return Error(ErrorKind::HttpError, std::move(text)); }
    // A request that left and got no answer: the server may have acted on it.
    static Error http_unanswered(std::string text) {
        Error e(ErrorKind::HttpError, std::move(text));
        e.unanswered_ = true;
        return e;
    }
    static Error websocket(std::string text) { return Error(ErrorKind::WebSocketError, std::move(text)); }
    // The JSON reader's own error text.
    static Error json(std::string text) { return Error(ErrorKind::JsonError, std::move(text)); }
    // The operating system's own error text.
    static Error io(std::string text) { return Error(ErrorKind::IoError, std::move(text)); }
    static Error io(const std::error_code& ec) { return Error(ErrorKind::IoError, ec.message()); }
    static Error broker(std::string text) { return Error(ErrorKind::BrokerError, std::move(text)); }
    static Error live_account_guard(std::string account, std::optional<bool> paper_money);
    // A failed HTTP exchange that carried a status: "HTTP {status} from {url}: {body}".
    static Error http_status(long status, const std::string& url, const std::string& body);

    ErrorKind kind() const { return kind_; }
    // The payload text (for LiveAccountGuard: the account).
    const std::string& text() const { return text_; }
    const std::optional<bool>& paper_money() const { return paper_money_; }
    // The request was sent and no answer came, so what it asked for may have happened.
    bool unanswered() const { return unanswered_; }
    // The only form in which an error leaves the program.
    std::string display() const;

private:
    Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    ErrorKind kind_;
    std::string text_;
    std::optional<bool> paper_money_;
    bool unanswered_ = false;
};

// Prints an optional boolean the way the diagnostics do: None, Some(true), Some(false).
std::string optional_bool_text(const std::optional<bool>& value);

// A result or an Error. Errors are values; nothing is thrown across threads.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}
    static Result success() { return Result(); }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

}  // namespace tallyvox
