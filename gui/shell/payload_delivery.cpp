/*
 * Shrinks repeated event payloads by comparing JSON texts without building a JSON tree. A scanner
 * cuts the payload into views of its members and, one level down, the parts of object members;
 * each part is then compared with the text held for that event, and equal ones go out as a bare
 * key. The texts just sent replace the held ones, so the held state mirrors what the page has only
 * if calls are delivered in the order they were made. A payload that does not read as an object
 * goes out whole and clears what was held.
 */
#include "gui/shell/payload_delivery.hpp"

namespace tallyvox::gui {

namespace {

// A full payload now and then: a page that lost what it held (a reload racing a delivery)
// recovers without waiting for every member to change.
constexpr unsigned kFullEvery = 1000;
// Checked only when a payload arrives: no timer sends anything, so after a quiet second the next
// payload of that event is full.
constexpr std::chrono::seconds kFullAfter{1};

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view t, size_t i) {
    while (i < t.size() && is_space(t[i])) ++i;
    return i;
}

// Just past the string that opens at t[i]. Most strings are short: a plain loop beats memchr.
size_t string_end(std::string_view t, size_t i) {
    const char* p = t.data();
    const size_t n = t.size();
    for (size_t j = i + 1; j < n; ++j) {
        const char c = p[j];
        if (c == '"') return j + 1;
        // An escape hides the next character, so in "a\"b" the middle quote does not end the
        // string.
        if (c == '\\') ++j;
    }
    return npos;
}

// Just past the value that starts at t[i].
size_t value_end(std::string_view t, size_t i) {
    if (i >= t.size()) return npos;
    const char c = t[i];
    if (c == '"') return string_end(t, i);
    if (c == '{' || c == '[') {
        const char* p = t.data();
        const size_t n = t.size();
        size_t depth = 0;
        for (size_t j = i; j < n;) {
            const char d = p[j];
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
    // An empty scalar, as in {"a":,}, is refused.
    return j == i ? npos : j;
}

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

// Just past the value at t[i] when it is `known` (a whole value, its text seen before): a value
// ends where its own text ends, so comparing is enough and far cheaper than scanning.
size_t known_value_end(std::string_view t, size_t i, const std::string* known) {
    if (known == nullptr || known->empty() || t.size() - i < known->size()) return npos;
    if (t.compare(i, known->size(), *known) != 0) return npos;
    const size_t end = i + known->size();
    // The known text must end at a delimiter: a known 12 also begins 123, and accepting it would
    // cut the number short.
    if (end < t.size() && t[end] != ',' && t[end] != '}' && t[end] != ']' && !is_space(t[end])) return npos;
    return end;
}

// Reads the object that opens at t[i] into `members`; answers the index just past it. With
// `inner`, the members of each member that is an object go to (*inner)[index of that member],
// read in the same pass; `known(member index, part index, part key)` may name the text a part
// had before.
template <class Known>
size_t read_object(std::string_view text, size_t i, Members& members, std::vector<Members>* inner, const Known& known,
                   size_t outer_index) {
    members.clear();
    if (inner) inner->clear();
    if (i >= text.size() || text[i] != '{') return npos;
    i = skip_space(text, i + 1);
    if (i < text.size() && text[i] == '}') return i + 1;
    for (;;) {
        if (i >= text.size() || text[i] != '"') return npos;
        const size_t key_end = string_end(text, i);
        if (key_end == npos) return npos;
        const std::string_view key = text.substr(i, key_end - i);
        i = skip_space(text, key_end);
        if (i >= text.size() || text[i] != ':') return npos;
        i = skip_space(text, i + 1);
        size_t end = npos;
        if (inner) {
            // Added for scalars too, so that the entry at an index belongs to the member at the
            // same index.
            inner->emplace_back();
            if (i < text.size() && text[i] == '{') {
                end = read_object(text, i, inner->back(), nullptr, known, members.size());
            } else {
                end = value_end(text, i);
            }
        } else {
            // A miss falls through to the scan, so held texts affect the speed and not the result.
            if (outer_index != npos) end = known_value_end(text, i, known(outer_index, members.size(), key));
            if (end == npos) end = value_end(text, i);
        }
        if (end == npos) return npos;
        members.emplace_back(key, text.substr(i, end - i));
        i = skip_space(text, end);
        if (i >= text.size()) return npos;
        if (text[i] == '}') return i + 1;
        if (text[i] != ',') return npos;
        // The loop then demands a quote, so a trailing comma makes the read fail.
        i = skip_space(text, i + 1);
    }
}

const std::string* nothing_known(size_t, size_t, std::string_view) { return nullptr; }

std::string* previous_part(std::vector<std::pair<std::string, std::string>>& parts, size_t index,
                           std::string_view key) {
    // A part that kept its place is found without a search; the scan below covers parts that
    // moved.
    if (index < parts.size() && parts[index].first == key) return &parts[index].second;
    for (auto& [k, v] : parts) {
        if (k == key) return &v;
    }
    return nullptr;
}

}  // namespace

bool split_object(std::string_view text, Members& members) {
    const size_t end = read_object(text, skip_space(text, 0), members, nullptr, nothing_known, npos);
    // On false, `members` may still hold what was read before the failure.
    return end != npos && skip_space(text, end) == text.size();
}

void PayloadDelivery::forget() { held_.clear(); }

PageCall PayloadDelivery::call(std::string_view event, const std::string& payload_json) {
    auto found = held_.find(event);
    if (found == held_.end()) found = held_.emplace(std::string(event), Held{}).first;
    Held& held = found->second;
    // Matches the member by position alone; a wrong guess does no harm, since the text is compared
    // before its end is used.
    auto known = [&held](size_t member, size_t part, std::string_view key) -> const std::string* {
        if (member >= held.members.size() || !held.members[member].split) return nullptr;
        auto& parts = held.members[member].parts;
        return part < parts.size() && parts[part].first == key ? &parts[part].second : nullptr;
    };
    Members top;
    std::vector<Members> split;
    const std::string_view payload_text(payload_json);
    const size_t payload_end = read_object(payload_text, skip_space(payload_text, 0), top, &split, known, npos);
    if (payload_end == npos || skip_space(payload_text, payload_end) != payload_text.size()) {
        // Dropping the entry makes the event's next object payload a full one; `held` dangles from
        // here on.
        held_.erase(found);
        return deliver_call(event, payload_json);
    }
    const auto now = std::chrono::steady_clock::now();
    // A full payload resets the count to 0 and each later one adds 1, so 1000 partial payloads can
    // pass before the next full one, unless a second goes by first.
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
    // An eighth of the payload is a starting guess, and the string grows when more has changed:
    // 8000 bytes reserve 1064.
    parts.reserve(payload_json.size() / 8 + 64);
    parts.push_back('[');
    for (size_t m = 0; m < top.size(); ++m) {
        const auto& [key, value] = top[m];
        const auto& inner = split[m];
        if (m) parts.push_back(',');
        Member member;
        member.key = std::string(key);
        // Members that are not objects are sent in full every time, even when unchanged.
        if (value.empty() || value.front() != '{') {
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
                // With a and b held as 1 and 2, a member q of {"a":1,"b":3} becomes
                // ["q",1,[["a"],["b",3]]].
                parts.append("[").append(part_key).append("]");
                // The held text can be moved out because held.members is replaced below.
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
    return deliver_parts_call(event, std::move(parts));
}

}  // namespace tallyvox::gui
