/*
 * Loads the configuration for start-up and turns a failed load into something the trader can read.
 * A failed load's error text is stripped of its path prefix and split into reason, line and
 * column. The file is then read again as plain text and scanned line by line, so its settings can
 * be listed even where the TOML reader gave up. The text methods build their messages from the
 * stored parts.
 */
#include "core/unloaded_config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

namespace tallyvox {
namespace {

namespace fs = std::filesystem;

// The result is a view into the argument, so the text passed in must outlive it. Carriage returns
// are cut too, because getline leaves them on lines that end in CRLF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The reader's texts end with " at line L, column C" where it knows the place.
void split_position(UnloadedConfig& out, std::string text) {
    const std::string marker = " at line ";
    // The last marker is taken, so the same words earlier in the message stay in the reason.
    auto at = text.rfind(marker);
    if (at != std::string::npos) {
        long long line = 0, column = 0;
        char rest = 0;
        std::string tail = text.substr(at + marker.size());
        if (std::sscanf(tail.c_str(), "%lld, column %lld%c", &line, &column, &rest) == 2) {
            out.line = line;
            out.column = column;
            text.resize(at);
        }
    }
    out.reason = std::move(text);
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string UnloadedConfig::where_and_why() const {
    if (!line) return reason;
    std::string out = "line " + std::to_string(*line);
    if (column) out += ", column " + std::to_string(*column);
    return out + ": " + reason;
}

std::string UnloadedConfig::described_as(std::string_view name) const {
    std::string where = where_and_why();
    return std::string(name) + (line ? " " : ": ") + where + "; the file was not loaded, and is kept as it is";
}

// A line scan, not a TOML parse: "[risk]" followed by two key lines and one "[[hotkeys]]" gives
// "[risk]: 2 settings" and "1 hotkey". Names come out in the order they first appear, with the
// hotkeys last.
std::vector<std::string> settings_in(std::string_view text) {
    std::vector<std::string> order;
    std::map<std::string, size_t> keys;
    size_t hotkeys = 0;
    std::string table;  // "" for the top level
    std::istringstream lines{std::string(text)};
    for (std::string raw; std::getline(lines, raw);) {
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.rfind("[[", 0) == 0) {
            auto end = line.find("]]");
            // Stored without brackets, unlike a plain table, so the test on the first character
            // further down leaves the keys of such entries uncounted.
            table = std::string(trim(line.substr(2, end == std::string_view::npos ? line.size() - 2 : end - 2)));
            if (table == "hotkeys") ++hotkeys;
            continue;
        }
        if (line.front() == '[') {
            auto end = line.find(']');
            table = "[" + std::string(trim(line.substr(1, end == std::string_view::npos ? line.size() - 1 : end - 1))) + "]";
            // A repeated header is listed once and its keys add to the same count. The bare
            // keys[table] creates a zero entry, so a table without keys still reads "0 settings".
            if (!keys.count(table)) order.push_back(table);
            keys[table];
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string_view::npos || table == "hotkeys") continue;
        if (table.empty()) {
            std::string key(trim(line.substr(0, eq)));
            if (key == "hotkeys") continue;  // an empty list written as `hotkeys = []`
            order.push_back(key);
            continue;
        }
        if (table.front() == '[') ++keys[table];
    }
    std::vector<std::string> out;
    for (const std::string& name : order) {
        // Top-level keys were never given a count, so a name missing from the map is one of them
        // and becomes "the" plus the key.
        auto it = keys.find(name);
        out.push_back(it == keys.end() ? "the " + name : name + ": " + counted(it->second, "setting", "settings"));
    }
    if (hotkeys > 0) out.push_back(counted(hotkeys, "hotkey", "hotkeys"));
    return out;
}

ConfigLoad load_config_file(const fs::path& path) {
    struct stat info {};
    // Only a path that does not exist counts as the first run. Other stat failures, such as a
    // denied permission, go on to the load so that they are reported.
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
    auto loaded = Config::load(path);
    if (loaded.ok()) return {std::move(loaded.value()), std::nullopt};

    UnloadedConfig unloaded;
    unloaded.path = path;
    std::string text = loaded.error().text();
    // The path is kept in its own member, and described_as puts a name in front, so leaving it in
    // the reason would show it twice.
    for (const char* step : {"Failed to parse ", "Failed to read "}) {
        const std::string prefix = step + path.string() + ": ";
        if (text.rfind(prefix, 0) == 0) {
            text.erase(0, prefix.size());
            break;
        }
    }
    split_position(unloaded, std::move(text));
    // If the file cannot be opened here either, the content is empty and so is the list of
    // settings.
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    unloaded.would_be_lost = settings_in(content.str());
    return {std::nullopt, std::move(unloaded)};
}

}  // namespace tallyvox
