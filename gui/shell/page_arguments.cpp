/*
 * Converts a page call's arguments into GLib variants, as a dictionary or a tuple, with both forms
 * sharing one conversion whose floating values the builder takes over.
 */
#include "gui/shell/page_arguments.hpp"

#include <string>

namespace tallyvox::gui {

namespace {

GVariant* text_value(const std::string& text) {
    // The explicit length makes an embedded NUL fail this check too, so c_str() below never cuts a
    // text short.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return g_variant_new_string(text.c_str());
    }
    return g_variant_new_take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

GVariant* value_of(const PageValue& value) {
    if (const auto* number = std::get_if<double>(&value)) return g_variant_new_double(*number);
    return text_value(std::get<std::string>(value));
}

}  // namespace

GVariant* page_arguments(const PageCall& call) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [name, value] : call.arguments) {
        g_variant_builder_add(&builder, "{sv}", std::string(name).c_str(), value_of(value));
    }
    // The built variant is floating; sinking it gives the caller a reference of its own.
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

GVariant* page_argument_tuple(const PageCall& call) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    for (const auto& argument : call.arguments) g_variant_builder_add_value(&builder, value_of(argument.second));
    return g_variant_builder_end(&builder);
}

}  // namespace tallyvox::gui
