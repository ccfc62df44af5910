#include "gui/shell/payload_delivery.hpp"

#include <cstring>

#include "gui/shell/bridge_script.hpp"

namespace tallyvox::gui {

namespace {

// A full payload now and then: a page that lost what it held (a reload racing a delivery)
// recovers without waiting for every member to change.
constexpr unsigned kFullEvery = 1000;
constexpr std::chrono::seconds kFullAfter{1};

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Just past the string that opens at t[i].
size_t string_end(std::string_view t, size_t i) {
    const size_t first = i + 1;
    for (size_t from = first; from < t.size();) {
        const void* found = std::memchr(t.data() + from, '"', t.size() - from);
        if (found == nullptr) return npos;
        const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - t.data());
        size_t backslashes = 0;
        while (quote - backslashes > first && t[quote - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) return quote + 1;
        from = quote + 1;
    }
    return npos;
}

// Just past the value that starts at t[i].
size_t value_end(std::string_view t, size_t i) {
    if (i >= t.size()) return npos;
    const char c = t[i];
    if (c == '"') return string_end(t, i);
    if (c == '{' || c == '[') {
        size_t depth = 0;
        for (size_t j = i; j < t.size();) {
            const char d = t[j];
            if (d == '"') {
                j = string_end(t, j);
                if (j == npos) return npos;
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') {
                if (--depth == 0) return j + 1;
            }
            ++j;
        }
        return npos;
    }
    size_t j = i;
    while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && !is_space(t[j])) ++j;
    return j == i ? npos : j;
}

std::string* previous_part(std::vector<std::pair<std::string, std::string>>& parts, size_t index,
                           std::string_view key) {
    if (index < parts.size() && parts[index].first == key) return &parts[index].second;
    for (auto& [k, v] : parts) {
        if (k == key) return &v;
    }
    return nullptr;
}

}  // namespace

bool split_object(std::string_view text, std::vector<std::pair<std::string_view, std::string_view>>& members) {
    members.clear();
    size_t i = skip_space(text, 0);
    if (i >= text.size() || text[i] != '{') return false;
    i = skip_space(text, i + 1);
    if (i < text.size() && text[i] == '}') return skip_space(text, i + 1) == text.size();
    for (;;) {
        if (i >= text.size() || text[i] != '"') return false;
        const size_t key_end = string_end(text, i);
        if (key_end == npos) return false;
        const std::string_view key = text.substr(i, key_end - i);
        i = skip_space(text, key_end);
        if (i >= text.size() || text[i] != ':') return false;
        i = skip_space(text, i + 1);
        const size_t end = value_end(text, i);
        if (end == npos) return false;
        members.emplace_back(key, text.substr(i, end - i));
        i = skip_space(text, end);
        if (i >= text.size()) return false;
        if (text[i] == '}') return skip_space(text, i + 1) == text.size();
        if (text[i] != ',') return false;
        i = skip_space(text, i + 1);
    }
}

void PayloadDelivery::forget() { held_.clear(); }

std::string PayloadDelivery::script(std::string_view event, const std::string& payload_json) {
    std::vector<std::pair<std::string_view, std::string_view>> top;
    if (!split_object(payload_json, top)) {
        held_.erase(std::string(event));
        return dispatch_event_script(event, payload_json);
    }
    auto found = held_.find(event);
    if (found == held_.end()) found = held_.emplace(std::string(event), Held{}).first;
    Held& held = found->second;
    const auto now = std::chrono::steady_clock::now();
    const bool full = held.members.empty() || held.since_full >= kFullEvery || now - held.full_at >= kFullAfter;
    if (full) {
        held.since_full = 0;
        held.full_at = now;
    } else {
        ++held.since_full;
    }

    std::vector<Member> members;
    members.reserve(top.size());
    std::string parts;
    parts.reserve(payload_json.size() / 8 + 64);
    parts.push_back('[');
    std::vector<std::pair<std::string_view, std::string_view>> inner;
    for (size_t m = 0; m < top.size(); ++m) {
        const auto& [key, value] = top[m];
        if (m) parts.push_back(',');
        Member member;
        member.key = std::string(key);
        if (!split_object(value, inner)) {
            member.value = std::string(value);
            parts.append("[").append(key).append(",0,").append(value).append("]");
            members.push_back(std::move(member));
            continue;
        }
        member.split = true;
        Member* before = nullptr;
        if (!full) {
            for (auto& old : held.members) {
                if (old.split && old.key == key) before = &old;
            }
        }
        parts.append("[").append(key).append(",1,[");
        for (size_t p = 0; p < inner.size(); ++p) {
            const auto& [part_key, part_value] = inner[p];
            if (p) parts.push_back(',');
            std::string* was = before ? previous_part(before->parts, p, part_key) : nullptr;
            if (was != nullptr && *was == part_value) {
                parts.append("[").append(part_key).append("]");
                member.parts.emplace_back(std::string(part_key), std::move(*was));
            } else {
                parts.append("[").append(part_key).append(",").append(part_value).append("]");
                member.parts.emplace_back(std::string(part_key), std::string(part_value));
            }
        }
        parts.append("]]");
        members.push_back(std::move(member));
    }
    parts.push_back(']');
    held.members = std::move(members);
    return deliver_parts_script(event, parts);
}

}  // namespace tallyvox::gui
