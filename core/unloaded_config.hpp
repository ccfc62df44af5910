#pragma once
// A config.toml that is there but could not be loaded. It is kept as it is: nothing writes over
// it until it loads again or the trader chooses to replace it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"

namespace tallyvox {

struct UnloadedConfig {
    std::filesystem::path path;
    // The reader's words, without the position.
    std::string reason;
    std::optional<int64_t> line;
    std::optional<int64_t> column;
    // What the file holds, in the trader's words ("[risk]: 2 settings", "3 hotkeys"): what a
    // save from the dialog, which starts from the defaults, would not carry over.
    std::vector<std::string> would_be_lost;

    // "line 12, column 17: …" (the reason alone where the place is not known)
    std::string where_and_why() const;
    // "{name} line 12, column 17: …; the file was not loaded, and is kept as it is"
    std::string described_as(std::string_view name) const;
    // described_as the file's name, config.toml
    std::string summary() const { return described_as(path.filename().string()); }
};

// The result of the start-up load: a configuration, a file that failed to load, or neither
// (no file yet).
struct ConfigLoad {
    std::optional<Config> config;
    std::optional<UnloadedConfig> unloaded;
};

// Config::load, with a failure kept for the trader instead of dropped. A missing file is the
// first run, not a failure.
ConfigLoad load_config_file(const std::filesystem::path& path);

// The settings found in a file's text by its table headers and keys, readable even when the
// text is not valid TOML.
std::vector<std::string> settings_in(std::string_view text);

}  // namespace tallyvox
