/*
 * Keeps cookies by name from Set-Cookie values and joins them into the text of a Cookie header.
 * Each value is cut to its name and value, trimmed and checked before it reaches entries_, so
 * to_header_string can join the entries without checking again. The two free functions serve
 * name-only output: one extracts the names from such a header, the other formats a list of names.
 */
#include "core/dxtrade/protocol/cookie_jar.hpp"

#include "core/debug.hpp"

namespace tallyvox::dxtrade {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    size_t first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(blanks);
    return s.substr(first, last - first + 1);
}

// A control character (a bare CR above all) would be sent back inside the Cookie header, where
// it can end the header line.
bool has_control_character(std::string_view s) {
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20
        // without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

}  // namespace

void CookieJar::merge_set_cookie(std::string_view header_value) {
    // Attributes after the first ";" are dropped, and only the first "=" splits: "a=b=c; Path=/"
    // gives name "a" and value "b=c".
    std::string_view pair = header_value.substr(0, header_value.find(';'));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    std::string name(trim(pair.substr(0, eq)));
    std::string_view value = trim(pair.substr(eq + 1));
    if (name.empty() || has_control_character(name) || has_control_character(value)) {
        debug_line("[auth] cookie refused: its name or value holds a control character");
        return;
    }
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        // The limit applies to new names only, so a full jar still takes a new value for a cookie
        // it already holds.
        if (entries_.size() >= kMaxCookies) {
            debug_line("[auth] cookie jar full (" + std::to_string(kMaxCookies) + " cookies), dropped cookie " + name);
            return;
        }
        it = entries_.emplace(std::move(name), std::string()).first;
    }
    it->second = std::string(value);
}

void CookieJar::merge_from_response(const std::vector<std::string>& set_cookie_values) {
    for (const auto& value : set_cookie_values) merge_set_cookie(value);
}

std::string CookieJar::to_header_string() const {
    std::string out;
    for (const auto& [name, value] : entries_) {
        if (!out.empty()) out += "; ";
        out += name;
        out += '=';
        out += value;
    }
    return out;
}

const std::string* CookieJar::find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> cookie_keys(std::string_view header) {
    std::vector<std::string> names;
    size_t start = 0;
    while (true) {
        // Splits at the exact separator to_header_string writes: "a=1; b=2" gives "a" and "b". An
        // empty header gives one empty name, not an empty list.
        size_t sep = header.find("; ", start);
        std::string_view piece = header.substr(start, sep == std::string_view::npos ? sep : sep - start);
        names.emplace_back(piece.substr(0, piece.find('=')));
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }
    return names;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        out += names[i];
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace tallyvox::dxtrade
