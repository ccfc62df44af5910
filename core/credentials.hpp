#pragma once
// The broker login name and password, kept in the desktop's Secret Service keyring under the
// service "tallyvox". Nothing is printed and nothing is cached.
#include <string>

#include "core/error.hpp"

namespace tallyvox {

struct Credentials {
    std::string username;
    std::string password;
};

// Safe to call from worker threads.
Result<Credentials> load_credentials();
// Writes the username, then the password; a failed password write leaves the username stored.
Result<void> save_credentials(const std::string& username, const std::string& password);

}  // namespace tallyvox
