#pragma once
// The page assets carried inside the program, Brotli-compressed at build time.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallyvox::gui {

struct PackedAsset {
    const char* path;  // "/index.html"
    const char* content_type;
    const unsigned char* data;
    size_t packed_size;
    size_t size;
};

// Generated at build time.
std::span<const PackedAsset> packed_page_assets();
std::string_view page_content_security_policy();

struct PageAsset {
    std::string bytes;
    std::string content_type;
};

// The asset served for a request path ("/" is the document); nothing for an unknown path.
std::optional<PageAsset> find_page_asset(std::string_view path);

}  // namespace tallyvox::gui
