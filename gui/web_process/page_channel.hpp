#pragma once
// The page channel: the program's calls into the page, and the page's messages to the program,
// as WebKit user messages, taken in the web process by the module beside this file (built as
// its own shared module, which WebKit loads from the program's web-process folder).
//
// A message is named after the bridge's entry point it calls (kPageChannelEntryPoints) and
// carries the call's arguments, in order, as a tuple of texts
// and numbers. Once the module has taken the page in, it tells the view with an empty message
// named kPageChannelReady; until then, and after the web process went away, the program calls
// the page's script directly instead.
#include <array>
#include <string_view>

namespace tallyvox::gui {

// The bridge's entry points a call into the page may name; the module passes on no other.
inline constexpr std::string_view kEntryAnswer = "answer";
inline constexpr std::string_view kEntryDeliver = "deliver";
inline constexpr std::string_view kEntryDeliverState = "deliverState";
inline constexpr std::string_view kEntryDeliverAll = "deliverAll";
inline constexpr std::array<std::string_view, 4> kPageChannelEntryPoints = {kEntryAnswer, kEntryDeliver,
                                                                            kEntryDeliverState, kEntryDeliverAll};

inline constexpr std::string_view kPageChannelReady = "tallyvox.channel-ready";

// The other way: the module gives each new document of the page, before its scripts run, a
// function of this name taking one text; the bridge takes it for itself at once and posts its
// messages through it as JSON texts, which reach the view as a message named kPageChannelPost
// carrying the text. A page without the function posts to the script message handler instead.
inline constexpr std::string_view kPageChannelPostFunction = "__tallyvoxChannelPost";
inline constexpr std::string_view kPageChannelPost = "tallyvox.post";

// The module's file name, and its folder relative to the program's own (bin/ beside lib/).
inline constexpr std::string_view kPageChannelModule = "libtallyvox-page-channel.so";
inline constexpr std::string_view kPageChannelFolder = "../lib/tallyvox/web-process";

}  // namespace tallyvox::gui
