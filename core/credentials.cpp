/*
 * Keeps the broker login as two separate keyring entries, "username" and "password". Reading and
 * writing each go through one helper, which looks the entry up first and hands back the store's
 * error if that fails. The public functions stop at the first error and turn it into a config
 * error that says which step failed.
 */
#include "core/credentials.hpp"

#include "core/keyring_entry.hpp"

namespace tallyvox {
namespace {

// Used for a failed username read alone. That read comes first, so a keyring that is absent or has
// never been filled normally shows up there.
const char* hint_for(KeyringFailure kind) {
    switch (kind) {
        case KeyringFailure::NoEntry:
            return "No credentials saved. Open Settings and enter your broker username/password.";
        case KeyringFailure::NoBackend:
            return "No keyring backend available. Ensure gnome-keyring-daemon is running and that tallyvox is "
                   "built with its Secret Service support enabled.";
        case KeyringFailure::Other:
            break;
    }
    return "Check that your OS keyring service is running.";
}

// The entry's secret, or the store's error.
std::variant<std::string, KeyringError> read_entry(std::string_view name) {
    auto entry = get_entry(name);
    if (auto* error = std::get_if<KeyringError>(&entry)) return std::move(*error);
    return std::get<KeyringEntry>(entry).get_password();
}

// An empty result means the secret was stored, so a caller can test the error directly in an `if`.
// A failed lookup returns before anything is written.
std::optional<KeyringError> write_entry(std::string_view name, const std::string& secret) {
    auto entry = get_entry(name);
    if (auto* error = std::get_if<KeyringError>(&entry)) return std::move(*error);
    return std::get<KeyringEntry>(entry).set_password(secret);
}

}  // namespace

Result<Credentials> load_credentials() {
    auto username = read_entry("username");
    if (auto* error = std::get_if<KeyringError>(&username))
        return Error::config("Failed to load credentials: " + error->text + " \u2014 " + hint_for(error->kind));
    auto password = read_entry("password");
    if (auto* error = std::get_if<KeyringError>(&password))
        return Error::config("Failed to load password from keyring: " + error->text);
    return Credentials{std::move(std::get<std::string>(username)), std::move(std::get<std::string>(password))};
}

Result<void> save_credentials(const std::string& username, const std::string& password) {
    if (auto error = write_entry("username", username))
        return Error::config("Failed to save username to keyring: " + error->text);
    if (auto error = write_entry("password", password))
        return Error::config("Failed to save password to keyring: " + error->text);
    return Result<void>::success();
}

}  // namespace tallyvox
