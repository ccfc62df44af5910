#pragma once
// Folders that hold the trader's settings and trading record: each one made here is readable by
// the user only.
#include <filesystem>
#include <system_error>

namespace tallyvox {

// Creates `folder` and every missing ancestor with mode 0700; folders already there are left
// as they are.
std::error_code create_private_folders(const std::filesystem::path& folder);

}  // namespace tallyvox
