// Build step: packs the page assets into a C++ source file, Brotli-compressed, together with
// the Content-Security-Policy that admits the inline scripts of index.html by their SHA-256.
//
// embed_assets OUTPUT.cpp BASE_POLICY ASSET...
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string compress(const std::string& data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The exact texts between <script ...> and </script> of every script element without src.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> scripts;
    const std::string folded = lower(html);
    size_t pos = 0;
    while ((pos = folded.find("<script", pos)) != std::string::npos) {
        size_t open_end = folded.find('>', pos);
        if (open_end == std::string::npos) break;
        size_t close = folded.find("</script", open_end + 1);
        if (close == std::string::npos) break;
        std::string open_tag = folded.substr(pos, open_end - pos);
        if (open_tag.find(" src") == std::string::npos && open_tag.find("\tsrc") == std::string::npos &&
            open_tag.find("\nsrc") == std::string::npos) {
            scripts.push_back(html.substr(open_end + 1, close - open_end - 1));
        }
        pos = close + 1;
    }
    return scripts;
}

std::string content_type(const std::string& name) {
    auto ext = std::filesystem::path(name).extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".png") return "image/png";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".ico") return "image/x-icon";
    return "application/octet-stream";
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_assets OUTPUT.cpp BASE_POLICY ASSET...\n";
        return 2;
    }
    try {
        std::string policy = argv[2];
        std::string script_hashes;
        std::ostringstream code;
        code << "// Generated at build time from gui/ui; do not edit.\n"
             << "#include \"gui/shell/assets.hpp\"\n\n"
             << "namespace tallyvox::gui {\nnamespace {\n";
        std::vector<std::string> entries;
        for (int i = 3; i < argc; ++i) {
            std::filesystem::path path = argv[i];
            std::string name = "/" + path.filename().string();
            std::string data = read_file(path);
            if (path.filename() == "index.html") {
                for (const auto& script : inline_scripts(data)) script_hashes += " 'sha256-" + sha256_base64(script) + "'";
            }
            std::string packed = compress(data);
            code << "const unsigned char asset" << i << "[] = {";
            for (size_t k = 0; k < packed.size(); ++k) {
                if (k % 24 == 0) code << "\n";
                code << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ",";
            }
            code << "};\n";
            std::ostringstream entry;
            entry << "{" << cpp_string(name) << ", " << cpp_string(content_type(name)) << ", asset" << i << ", "
                  << packed.size() << ", " << data.size() << "}";
            entries.push_back(entry.str());
        }
        // Scripts fall under default-src 'self'; the inline ones need their hashes admitted too,
        // in a script-src that keeps 'self' for main.js.
        if (!script_hashes.empty()) policy += " script-src 'self'" + script_hashes + ";";
        code << "const PackedAsset packed_assets[] = {\n";
        for (const auto& e : entries) code << "    " << e << ",\n";
        code << "};\n}  // namespace\n\n"
             << "std::span<const PackedAsset> packed_page_assets() { return packed_assets; }\n"
             << "std::string_view page_content_security_policy() { return " << cpp_string(policy) << "; }\n\n"
             << "}  // namespace tallyvox::gui\n";
        std::string text = code.str();
        std::filesystem::path out = argv[1];
        // Leave an unchanged file alone so dependants are not rebuilt.
        if (std::filesystem::exists(out) && read_file(out) == text) return 0;
        std::ofstream(out, std::ios::binary) << text;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
}
