#pragma once
// Replacing a file's content so that a crash or a full disk never leaves it half written.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tallyvox {

// Writes `text` to a new file beside the target (a symlinked target is followed to the file
// it names), flushes it to disk and renames it over the target. An existing target keeps its
// permission bits. On failure the target is left as it was and the error is returned.
std::error_code replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tallyvox
