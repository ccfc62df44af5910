#pragma once
// The kernel's probes of an idle TCP connection, which show a peer that vanished without a word.
#include <chrono>

namespace tallyvox::net {

// The first probe after `idle`, then one every `interval`; after `count` unanswered probes the
// connection fails with a time-out.
struct TcpKeepalive {
    std::chrono::seconds idle{10};
    std::chrono::seconds interval{5};
    int count = 3;
};

}  // namespace tallyvox::net
