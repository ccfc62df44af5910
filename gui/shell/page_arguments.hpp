#pragma once
// A page call's arguments in the form WebKit takes them: a dictionary of names to numbers,
// texts and dictionaries of texts.
#include <glib.h>

#include "gui/shell/bridge_script.hpp"

namespace tallyvox::gui {

// An a{sv} dictionary, owned by the caller (g_variant_unref). Texts that are not valid UTF-8
// (which GLib refuses outright) carry U+FFFD where they were broken.
GVariant* page_arguments(const PageCall& call);

}  // namespace tallyvox::gui
