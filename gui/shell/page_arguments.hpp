#pragma once
// A page call's arguments in the forms WebKit takes them: a dictionary of names to numbers and
// texts for a script call, a tuple for a page channel message.
#include <glib.h>

#include "gui/shell/bridge_script.hpp"

namespace tallyvox::gui {

// An a{sv} dictionary, owned by the caller (g_variant_unref). Texts that are not valid UTF-8
// (which GLib refuses outright) carry U+FFFD where they were broken.
GVariant* page_arguments(const PageCall& call);

// The same arguments, in order, as a tuple of texts and numbers: a page channel message's
// parameters. Floating (a message takes it).
GVariant* page_argument_tuple(const PageCall& call);

}  // namespace tallyvox::gui
