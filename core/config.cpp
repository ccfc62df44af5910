/*
 * Turns the settings file into a Config and back, with the disk work here and the TOML work left
 * to parse_config and config_to_toml. A load reads and parses the text, then hands a username and
 * password found there to the keyring and rewrites the file once that succeeded. A save prepares
 * the folder and the text first, then keeps the old file as a backup, and replaces the target
 * last, so a failure in an earlier step leaves the settings file as it was. Failures come back as
 * Error::config texts.
 */
#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/credentials.hpp"
#include "core/file_replace.hpp"
#include "core/private_folder.hpp"
#include "core/utf8.hpp"

namespace tallyvox {
namespace {

namespace fs = std::filesystem;

// The whole file as text; an error code for an operating-system failure, EILSEQ for text that
// is not UTF-8.
std::error_code read_text(const fs::path& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::system_category()};
    char buffer[65536];
    std::error_code ec;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any byte came; trying again loses nothing.
            if (errno == EINTR) continue;
            ec = {errno, std::system_category()};
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a character may be split across two reads of 65536 bytes.
    // The bytes stay in `text` even when the check fails.
    if (!ec && !is_valid_utf8(text)) ec = {EILSEQ, std::system_category()};
    return ec;
}

// The file as it is now, copied whole (with its permission bits) to "<name>.bak"; nothing to do
// when there is no file yet. The copy goes beside the name the trader knows, also when that
// name is a symlink.
std::error_code keep_backup(const fs::path& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return errno == ENOENT ? std::error_code{} : std::error_code{errno, std::system_category()};
    if (!S_ISREG(info.st_mode)) return {};  // the write itself reports what stands in the way
    std::string text;
    // EILSEQ is let through because the text is complete by then: a file that is not UTF-8 is
    // still backed up byte for byte.
    if (auto ec = read_text(target, text); ec && ec.value() != EILSEQ) return ec;
    fs::path bak = target;
    bak += ".bak";
    if (auto ec = replace_file(bak, text)) return ec;
    // The mask drops the file-type bits of st_mode and keeps the permission bits: 0100600 becomes
    // 0600.
    if (::chmod(bak.c_str(), info.st_mode & 07777) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace

std::string_view broker_type_text(BrokerType type) {
    return type == BrokerType::ibkr ? "ibkr" : "dxtrade";
}

std::optional<BrokerType> parse_broker_type(std::string_view text) {
    if (text == "dxtrade") return BrokerType::dxtrade;
    if (text == "ibkr") return BrokerType::ibkr;
    return std::nullopt;
}

// Each row is key, action, quantity, price offset. A Config read from a file with no `hotkeys`
// entry keeps these; an empty list there means no bindings.
std::vector<HotkeyBinding> default_hotkeys() {
    return {
        {"Shift+!", "limit_buy", 1.0, std::nullopt},
        {"Shift+@", "limit_buy", 2.0, std::nullopt},
        {"Alt+1", "limit_sell", 1.0, 0.05},
        {"Alt+2", "limit_sell", 2.0, 0.05},
        {"Shift+C", "close_half", std::nullopt, std::nullopt},
        {"Shift+X", "close_position", std::nullopt, std::nullopt},
        {"Shift+Z", "cancel_symbol", std::nullopt, std::nullopt},
        {"Ctrl+Shift+Z", "cancel_all", std::nullopt, std::nullopt},
        {"Shift+F", "flatten_symbol", std::nullopt, std::nullopt},
        {"Ctrl+Shift+F", "flatten_all", std::nullopt, std::nullopt},
    };
}

Result<fs::path> default_config_path() {
    const char* home = std::getenv("HOME");
    if (!home || !is_valid_utf8(home)) return Error::config("Cannot determine home directory");
    return fs::path(home) / ".config" / "tallyvox" / "config.toml";
}

Result<Config> read_config_file(const fs::path& path) {
    const std::string shown = path.string();
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return Error::config("Config file not found: " + shown + ". Copy config.example.toml to " + shown);
    std::string text;
    if (auto ec = read_text(path, text)) {
        std::string reason = ec.value() == EILSEQ ? "stream did not contain valid UTF-8" : ec.message();
        return Error::config("Failed to read " + shown + ": " + reason);
    }
    auto config = parse_config(text, shown);
    if (!config) return Error::config("Failed to parse " + shown + ": " + config.error().text());
    return config;
}

// Both values leave the record before anything is checked, so the caller's copy is without them
// even when the store fails. The file then still holds them, and the next load tries again.
void move_credentials_to_store(Config& config, const fs::path& path, const CredentialWriter& store) {
    auto username = std::exchange(config.broker.username, std::nullopt);
    auto password = std::exchange(config.broker.password, std::nullopt);
    if (!username || !password || username->empty() || password->empty()) return;
    if (!store(*username, *password)) return;
    // A backup of this file would keep the very password the move takes out of it.
    (void)Config::save(config, path, Config::Backup::none);
}

Result<Config> Config::load(const fs::path& path) {
    auto config = read_config_file(path);
    if (!config) return config;
    move_credentials_to_store(*config, path, save_credentials);
    return config;
}

Result<void> Config::save(const Config& config, const std::optional<fs::path>& path, Backup backup) {
    fs::path target;
    if (path && !path->empty()) {
        target = *path;
    } else {
        auto fallback = default_config_path();
        if (!fallback) return fallback.error();
        target = *fallback;
    }
    // A bare name such as `config.toml` has no parent, so there is no folder to make.
    if (target.has_parent_path()) {
        std::error_code ec = create_private_folders(target.parent_path());
        if (ec)
            return Error::config("Failed to create config directory " + target.parent_path().string() + ": " +
                                 ec.message());
    }
    // Built before the backup, so a record that cannot be written as TOML leaves both the file and
    // its .bak untouched.
    auto text = config_to_toml(config);
    if (!text) return text.error();
    if (backup == Backup::keep) {
        if (auto ec = keep_backup(target))
            return Error::config("Failed to keep " + target.string() + " as " + target.string() + ".bak: " +
                                 ec.message());
    }
    if (auto ec = replace_file(target, *text)) return Error::config("Failed to write " + target.string() + ": " + ec.message());
    return Result<void>::success();
}

}  // namespace tallyvox
