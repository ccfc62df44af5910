#pragma once
// One entry of the service "tallyvox" in the desktop's Secret Service keyring.
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <variant>

namespace tallyvox {

enum class KeyringFailure {
    NoEntry,    // the keyring answered, but holds no such entry
    NoBackend,  // no session bus, or no Secret Service on it
    Other,
};

struct KeyringError {
    KeyringFailure kind;
    std::string text;
};

class KeyringEntry {
public:
    KeyringEntry(const KeyringEntry&) = delete;
    KeyringEntry& operator=(const KeyringEntry&) = delete;
    KeyringEntry(KeyringEntry&& other) noexcept;
    KeyringEntry& operator=(KeyringEntry&&) = delete;
    ~KeyringEntry();

    // The stored secret.
    std::variant<std::string, KeyringError> get_password() const;
    // Replaces the stored secret, creating the entry when missing.
    std::optional<KeyringError> set_password(const std::string& secret) const;

private:
    friend std::variant<KeyringEntry, KeyringError> get_entry(std::string_view name);
    KeyringEntry(void* service, std::string name) : service_(service), name_(std::move(name)) {}
    void* service_;  // SecretService*, one reference held
    std::string name_;
};

// Opens the keyring's connection (shared process-wide) for the entry `name`.
std::variant<KeyringEntry, KeyringError> get_entry(std::string_view name);

}  // namespace tallyvox
