/*
 * Turns state updates into the messages the page reads, numbering each one. Every accepted update
 * first goes into a mirror of the state, so a whole copy can be sent whenever the page holds
 * nothing or asks again. A message carries its own number and the number it builds on, with 0
 * marking a whole state.
 */
#include "gui/shell/state_delivery.hpp"

#include "core/json_write.hpp"

namespace tallyvox::gui {

namespace {

void write_part(std::string& out, const PartChange& change) {
    out.push_back('[');
    write_json_string(out, state_part_key(change.part));
    if (!is_per_symbol(change.part)) {
        out.append(",0,");
        out.append(*change.text);
        out.push_back(']');
        return;
    }
    out.append(",1,");
    if (change.new_symbols) {
        out.push_back('[');
        for (size_t i = 0; i < change.symbols.size(); ++i) {
            if (i) out.push_back(',');
            write_json_string(out, change.symbols[i]);
        }
        out.push_back(']');
    } else {
        out.append("null");
    }
    out.append(",[");
    for (size_t i = 0; i < change.entries.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        write_json_string(out, change.entries[i].symbol);
        out.push_back(',');
        out.append(*change.entries[i].text);
        out.push_back(']');
    }
    out.append("]]");
}

// A rough estimate for the reserve; a low guess costs a reallocation, not correctness.
size_t text_size(const StateUpdate& update) {
    size_t size = 64;
    for (const auto& change : update.changes) {
        size += 32 + (change.text ? change.text->size() : 0) + change.symbols.size() * 12;
        for (const auto& e : change.entries) size += e.symbol.size() + e.text->size() + 8;
    }
    return size;
}

}  // namespace

std::string state_update_message(const StateUpdate& update, uint64_t seq, uint64_t base) {
    std::string out;
    out.reserve(text_size(update));
    out.append("{\"seq\":");
    out.append(std::to_string(seq));
    out.append(",\"base\":");
    out.append(std::to_string(base));
    out.append(",\"parts\":[");
    for (size_t i = 0; i < update.changes.size(); ++i) {
        if (i) out.push_back(',');
        write_part(out, update.changes[i]);
    }
    out.append("]}");
    return out;
}

std::optional<PageCall> StateDelivery::call(const StateUpdate& update) {
    // A refused update uses up no number, so the next accepted one still follows on.
    if (!mirror_.apply(update)) return std::nullopt;
    // The first call gives seq 1 with base 0; a following change gives seq 2 with base 1.
    const uint64_t base = seq_;
    ++seq_;
    if (!page_holds_ || update.whole) {
        page_holds_ = true;
        return deliver_state_call(kStateUpdateEvent, state_update_message(mirror_.whole(), seq_, 0));
    }
    return deliver_state_call(kStateUpdateEvent, state_update_message(update, seq_, base));
}

std::optional<PageCall> StateDelivery::resend() {
    if (mirror_.empty()) return std::nullopt;
    // The copy takes a new number: after seq 4 it goes out as 5 with base 0, and the next change
    // builds on 5.
    ++seq_;
    page_holds_ = true;
    return deliver_state_call(kStateUpdateEvent, state_update_message(mirror_.whole(), seq_, 0));
}

}  // namespace tallyvox::gui
