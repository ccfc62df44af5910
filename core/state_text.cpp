/*
 * Holds the state object as ready JSON texts, one per part or one per symbol, and folds updates
 * into them without rendering any values itself. A part's number indexes the shape table, the
 * texts and the symbol entries alike. Until a whole update has been accepted the text counts as
 * empty and partial updates are refused. Folding takes two passes, first checking the changes and
 * then storing them, and `whole` hands the result back in a form that another copy can fold in.
 */
#include "core/state_text.hpp"

#include "core/json_write.hpp"

namespace tallyvox {

namespace {

struct PartShape {
    std::string_view key;
    bool per_symbol;
};

// Indexed by the value of `StatePart`, so the rows must keep the order of that enum: a swapped row
// would give a part another's key and storage form.
constexpr std::array<PartShape, kStatePartCount> kParts = {{
    {"current_account", false},
    {"accounts", false},
    {"metrics", false},
    {"positions", false},
    {"orders", false},
    {"instruments", false},
    {"prices", true},
    {"connected", false},
    {"status", false},
    {"short_locate_requests", false},
    {"books", true},
    {"tapes", true},
}};

void write_key(std::string& out, std::string_view key) {
    // Part keys are plain words: no escaping needed.
    out.push_back('"');
    out.append(key);
    out.append("\":");
}

}  // namespace

std::string_view state_part_key(StatePart part) { return kParts[static_cast<size_t>(part)].key; }

bool is_per_symbol(StatePart part) { return kParts[static_cast<size_t>(part)].per_symbol; }

// Must run whenever `list` is replaced or reordered, since a stale place would lead to another
// symbol's text.
void StateText::Entries::rebuild_index() {
    index.clear();
    index.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) index.emplace(list[i].symbol, i);
}

const JsonText* StateText::entry(StatePart part, std::string_view symbol) const {
    const auto& entries = entries_[static_cast<size_t>(part)];
    // The index is keyed by `std::string` with the default hash, so the view is copied for the
    // lookup. The pointer returned leads into `list` and is good only until that list is replaced.
    auto it = entries.index.find(std::string(symbol));
    return it == entries.index.end() ? nullptr : &entries.list[it->second].text;
}

bool StateText::apply_change(const PartChange& change, bool whole) {
    const auto p = static_cast<size_t>(change.part);
    if (p >= kStatePartCount) return false;
    if (!is_per_symbol(change.part)) {
        if (!change.text) return false;
        texts_[p] = change.text;
        return true;
    }
    Entries& entries = entries_[p];
    if (whole || change.new_symbols) {
        // Views and pointers into `change`, which outlives this map. A symbol given twice keeps
        // its last text.
        std::unordered_map<std::string_view, const JsonText*> given;
        given.reserve(change.entries.size());
        for (const auto& e : change.entries) given[e.symbol] = &e.text;
        std::vector<SymbolText> list;
        if (change.new_symbols) {
            list.reserve(change.symbols.size());
            // Reads old texts through `entry`, so `entries.list` must stay untouched until the new
            // list is finished. With A and B held, symbols B, C and an entry for C alone give B
            // with its old text, then C; A is dropped.
            for (const auto& symbol : change.symbols) {
                if (auto g = given.find(symbol); g != given.end()) {
                    list.push_back({symbol, *g->second});
                } else if (const JsonText* was = entry(change.part, symbol)) {
                    list.push_back({symbol, *was});
                } else {
                    return false;
                }
            }
        } else {
            list = change.entries;
        }
        entries.list = std::move(list);
        entries.rebuild_index();
        return true;
    }
    for (const auto& e : change.entries) {
        auto it = entries.index.find(e.symbol);
        if (it == entries.index.end()) return false;
        // Only the shared pointer is swapped; places in the list stay the same, so the index needs
        // no rebuild.
        entries.list[it->second].text = e.text;
    }
    return true;
}

bool StateText::apply(const StateUpdate& update) {
    if (!update.whole && !complete_) return false;
    // This also refuses what `whole` returns for an empty text, which is marked whole but has no
    // changes.
    if (update.whole && update.changes.size() != kStatePartCount) return false;
    // Checked before anything changes, so a refused update leaves the text as it was.
    for (const auto& change : update.changes) {
        if (static_cast<size_t>(change.part) >= kStatePartCount) return false;
        if (!is_per_symbol(change.part)) {
            if (!change.text) return false;
            continue;
        }
        for (const auto& e : change.entries) {
            if (!e.text) return false;
        }
        if (update.whole) continue;
        // Each listed symbol needs a text from one of two sources: this change or the entries
        // already held.
        if (change.new_symbols) {
            std::unordered_map<std::string_view, bool> given;
            for (const auto& e : change.entries) given.emplace(e.symbol, true);
            for (const auto& symbol : change.symbols) {
                if (!given.count(symbol) && entry(change.part, symbol) == nullptr) return false;
            }
            continue;
        }
        for (const auto& e : change.entries) {
            if (entry(change.part, e.symbol) == nullptr) return false;
        }
    }
    for (const auto& change : update.changes) apply_change(change, update.whole);
    if (update.whole) complete_ = true;
    return true;
}

StateUpdate StateText::whole() const {
    StateUpdate update;
    update.whole = true;
    if (!complete_) return update;
    update.changes.reserve(kStatePartCount);
    for (size_t p = 0; p < kStatePartCount; ++p) {
        PartChange change;
        change.part = static_cast<StatePart>(p);
        if (is_per_symbol(change.part)) {
            // `new_symbols` stays false here: in a whole update the entries alone give both the
            // symbols and their order.
            change.entries = entries_[p].list;
        } else {
            change.text = texts_[p];
        }
        update.changes.push_back(std::move(change));
    }
    return update;
}

void StateText::write_json(std::string& out) const {
    out.push_back('{');
    for (size_t p = 0; p < kStatePartCount; ++p) {
        if (p) out.push_back(',');
        write_key(out, kParts[p].key);
        if (!kParts[p].per_symbol) {
            // A part without a text still gets its key, so the object has all its keys even before
            // the first update.
            if (texts_[p]) out.append(*texts_[p]); else out.append("null");
            continue;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& e : entries_[p].list) {
            if (!first) out.push_back(',');
            first = false;
            write_json_string(out, e.symbol);
            out.push_back(':');
            out.append(*e.text);
        }
        out.push_back('}');
    }
    out.push_back('}');
}

std::string StateText::to_json() const {
    // Room for the fixed characters: keys, quotes, colons, commas, braces and nulls come to 199 at
    // most. The 4 added per entry stands for two quotes, a colon and a comma. Escaped symbols can
    // need more, and the string then grows.
    size_t size = 256;
    for (size_t p = 0; p < kStatePartCount; ++p) {
        if (texts_[p]) size += texts_[p]->size();
        for (const auto& e : entries_[p].list) size += e.symbol.size() + e.text->size() + 4;
    }
    std::string out;
    out.reserve(size);
    write_json(out);
    return out;
}

}  // namespace tallyvox
