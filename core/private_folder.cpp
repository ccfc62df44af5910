/*
 * Creates a folder and its missing parents, outermost first, with access for the owner alone;
 * folders already there keep their mode.
 */
#include "core/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tallyvox {

namespace fs = std::filesystem;

std::error_code create_private_folders(const fs::path& folder) {
    if (folder.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return {};
    if (auto parent = folder.parent_path(); parent != folder) {
        if (auto failed = create_private_folders(parent)) return failed;
    }
    // Another process may have created it since the check above, so EEXIST passes, and the next
    // test still rejects a plain file.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
    if (!fs::is_directory(folder, ec)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace tallyvox
