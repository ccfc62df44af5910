#pragma once
// The state on its way into the page: each update carries only the parts that changed, and the
// page's bridge puts them together with the parts it holds into one complete state for every
// listener. A page that holds nothing (new, reloaded, or lost track) gets the whole state.
#include <cstdint>
#include <optional>
#include <string>

#include "core/state_text.hpp"
#include "gui/shell/bridge_script.hpp"

namespace tallyvox::gui {

inline constexpr std::string_view kStateUpdateEvent = "state-update";

class StateDelivery {
public:
    // The page call carrying `update`: only its changes while the page holds every update sent
    // before, the whole state otherwise. None when `update` does not follow the updates before.
    std::optional<PageCall> call(const StateUpdate& update);
    // The whole state as last delivered, for a page that asked for it; none before the first.
    std::optional<PageCall> resend();
    // The page was (re)loaded: it holds nothing.
    void forget() { page_holds_ = false; }

private:
    StateText mirror_;
    uint64_t seq_ = 0;
    bool page_holds_ = false;
};

// The update as the page reads it: {"seq":n,"base":m,"parts":[...]}, where `base` is the seq of
// the state it changes (0: it is the whole state). A part is [key,0,value]; a per-symbol part is
// [key,1,symbols,[[symbol,value],...]], where `symbols` lists every symbol in order when they
// changed (null when they did not) and a symbol without an entry keeps the value it had.
std::string state_update_message(const StateUpdate& update, uint64_t seq, uint64_t base);

}  // namespace tallyvox::gui
