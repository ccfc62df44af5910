#pragma once
// The state in the page's form, kept as one JSON text per part, and the changes that carry it
// from one state to the next: an event then costs the text of what it changed, not of it all.
// Prices, books and tapes hold one text per symbol, so a quote rewrites its symbol's entry only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallyvox {

// The state object's keys, in the order the page's form writes them.
enum class StatePart : uint8_t {
    CurrentAccount,
    Accounts,
    Metrics,
    Positions,
    Orders,
    Instruments,
    Prices,
    Connected,
    Status,
    ShortLocateRequests,
    Books,
    Tapes,
};
inline constexpr size_t kStatePartCount = 12;

std::string_view state_part_key(StatePart part);
// Whether the part is an object of one entry per symbol, each kept on its own.
bool is_per_symbol(StatePart part);

// A JSON text shared by the state, the changes and whoever mirrors them; never changed once made.
using JsonText = std::shared_ptr<const std::string>;

struct SymbolText {
    std::string symbol;
    JsonText text;
};

// What one part became. A part kept whole has its `text`. A per-symbol part has the entries that
// changed; when its symbols changed (one added, one dropped), `symbols` lists them all in order,
// and an entry not in `entries` keeps the text it had.
struct PartChange {
    StatePart part = StatePart::CurrentAccount;
    JsonText text;
    std::vector<SymbolText> entries;
    bool new_symbols = false;
    std::vector<std::string> symbols;
};

struct StateUpdate {
    // Every part is here, each complete: the update needs nothing earlier.
    bool whole = false;
    std::vector<PartChange> changes;
};

class StateText {
public:
    // Folds `update` in; a whole update replaces everything. False (and nothing changed) when a
    // change refers to a symbol this text does not hold.
    bool apply(const StateUpdate& update);
    // Every part, as one whole update.
    StateUpdate whole() const;
    bool empty() const { return !complete_; }

    // The part's text, or a per-symbol entry's text (null when absent).
    const JsonText& part(StatePart part) const { return texts_[static_cast<size_t>(part)]; }
    const JsonText* entry(StatePart part, std::string_view symbol) const;
    size_t entry_count(StatePart part) const { return entries_[static_cast<size_t>(part)].list.size(); }

    // The whole state object, as the page's form writes it.
    void write_json(std::string& out) const;
    std::string to_json() const;

private:
    struct Entries {
        std::vector<SymbolText> list;
        std::unordered_map<std::string, size_t> index;
        void rebuild_index();
    };
    bool apply_change(const PartChange& change, bool whole);

    std::array<JsonText, kStatePartCount> texts_;
    std::array<Entries, kStatePartCount> entries_;
    bool complete_ = false;
};

}  // namespace tallyvox
