#pragma once
// One broker connection's life, from connect to disconnect. The tasks of a connection hold its
// life and stop once it has ended, so nothing of an old connection reaches a newer one's state.
#include <atomic>

namespace tallyvox::gui {

class SessionLife {
public:
    void end() { ended_ = true; }
    bool ended() const { return ended_; }

private:
    std::atomic<bool> ended_{false};
};

}  // namespace tallyvox::gui
