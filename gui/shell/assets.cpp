/*
 * Finds the packed asset whose path equals the request path and unpacks it anew on every call.
 */
#include "gui/shell/assets.hpp"

#include <brotli/decode.h>

namespace tallyvox::gui {

std::optional<PageAsset> find_page_asset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& asset : packed_page_assets()) {
        if (path != asset.path) continue;
        PageAsset out{std::string(asset.size, '\0'), asset.content_type};
        size_t size = out.bytes.size();
        // `size` goes in as the room available and comes back as the bytes written; a length other
        // than the recorded one yields nothing.
        if (BrotliDecoderDecompress(asset.packed_size, asset.data, &size,
                                    reinterpret_cast<uint8_t*>(out.bytes.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
            size != asset.size) {
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace tallyvox::gui
