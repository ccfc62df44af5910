/*
 * Reads and writes one secret through libsecret's blocking calls. get_entry obtains the service
 * connection and puts it in a KeyringEntry; get_password and set_password then look the item up by
 * the same three attributes on each call, so no item handle is kept between calls. GLib results
 * are wrapped in owning pointers as soon as they arrive, and a GError becomes a KeyringError. Only
 * get_entry reports NoBackend, and only get_password reports NoEntry.
 */
#include "core/keyring_entry.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace tallyvox {
namespace {

constexpr const char* kService = "tallyvox";
constexpr const char* kTarget = "default";
constexpr const char* kApplication = "tallyvox";
constexpr const char* kClientTag = "tallyvox keyring v1";

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableFree {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableFree>;

// A search result owns both the list and a reference to each item in it, so both are released
// together.
struct ItemsFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

struct ValueFree {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

// The three attributes an entry is found by.
TablePtr search_attributes(const std::string& name) {
    // The table frees its keys and values with g_free, so whatever is inserted must be a g_strdup
    // copy, never a literal or a pointer into a std::string.
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("service"), g_strdup(kService));
    g_hash_table_insert(t, g_strdup("username"), g_strdup(name.c_str()));
    g_hash_table_insert(t, g_strdup("target"), g_strdup(kTarget));
    return TablePtr(t);
}

// Tells "there is no keyring to talk to" from "the keyring refused". I/O and process spawn errors
// count as unreachable whatever their code; D-Bus errors count only when the bus is absent or the
// service is unknown or could not be started. A D-Bus access denial, for example, gives false.
bool unreachable(const GError* e) {
    if (e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR) return true;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            return true;
        default:
            return false;
    }
}

// Copies the message, so the GError may be freed once this returns.
KeyringError failure(const GError* e) {
    return {KeyringFailure::Other, std::string("Platform secure storage failure: ") + e->message};
}

bool is_utf8(const char* data, gsize size) { return g_utf8_validate(data, static_cast<gssize>(size), nullptr); }

}  // namespace

// Leaves the source with a null service, so its destructor does not drop the reference that now
// belongs to this object.
KeyringEntry::KeyringEntry(KeyringEntry&& other) noexcept
    : service_(std::exchange(other.service_, nullptr)), name_(std::move(other.name_)) {}

KeyringEntry::~KeyringEntry() {
    if (service_) g_object_unref(service_);
}

std::variant<KeyringEntry, KeyringError> get_entry(std::string_view name) {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    // A null service can come with or without an error; the fixed text covers the second case.
    if (!service) {
        if (error && unreachable(error.get()))
            return KeyringError{KeyringFailure::NoBackend,
                                std::string("Couldn't access platform secure storage: ") + error->message};
        return error ? failure(error.get()) : KeyringError{KeyringFailure::Other, "Platform secure storage failure"};
    }
    return KeyringEntry(service, std::string(name));
}

std::variant<std::string, KeyringError> KeyringEntry::get_password() const {
    auto* service = static_cast<SecretService*>(service_);
    auto attributes = search_attributes(name_);
    GError* raw = nullptr;
    // Without SECRET_SEARCH_ALL the search yields at most one item, which is why only the head of
    // the list is used. An empty result is a null list, not an error.
    ItemsPtr items(secret_service_search_sync(
        service, nullptr, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    if (!items) return KeyringError{KeyringFailure::NoEntry, "No matching entry found in secure storage"};

    auto* item = static_cast<SecretItem*>(items->data);
    ValuePtr value(secret_item_get_secret(item));
    // The search can return an item whose secret was not loaded, so it is loaded explicitly once.
    // raw is still null here, because an error from the search has already returned.
    if (!value) {
        if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
            ErrorPtr load_error(raw);
            return load_error ? failure(load_error.get())
                              : KeyringError{KeyringFailure::Other, "Platform secure storage failure"};
        }
        value.reset(secret_item_get_secret(item));
        if (!value) return KeyringError{KeyringFailure::Other, "Platform secure storage failure: no secret"};
    }
    gsize size = 0;
    const gchar* data = secret_value_get(value.get(), &size);
    // The length is passed along, so a secret with a NUL byte inside fails the check instead of
    // being cut short.
    if (!is_utf8(data, size))
        return KeyringError{KeyringFailure::Other, "Credential from platform secure storage is not valid UTF-8"};
    return std::string(data, size);
}

std::optional<KeyringError> KeyringEntry::set_password(const std::string& secret) const {
    auto* service = static_cast<SecretService*>(service_);
    auto attributes = search_attributes(name_);
    // The explicit length keeps the whole secret, whatever bytes it contains.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;

    // An entry stored earlier, by this or another client, is found by the three attributes and
    // keeps its item; only its secret changes.
    ItemsPtr items(secret_service_search_sync(service, nullptr, attributes.get(), SECRET_SEARCH_UNLOCK, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return failure(error.get());
    if (items) {
        if (!secret_item_set_secret_sync(static_cast<SecretItem*>(items->data), value.get(), nullptr, &raw)) {
            ErrorPtr set_error(raw);
            return set_error ? failure(set_error.get())
                             : KeyringError{KeyringFailure::Other, "Platform secure storage failure"};
        }
        return std::nullopt;
    }

    // Added only after the search: as a search attribute it would hide entries that other clients
    // stored without it.
    g_hash_table_insert(attributes.get(), g_strdup("application"), g_strdup(kApplication));
    // For the name "demo" the label reads "demo@tallyvox:default (tallyvox keyring v1)". Lookups
    // do not use it.
    std::string label = name_ + "@" + kService + ":" + kTarget + " (" + kClientTag + ")";
    if (!secret_service_store_sync(service, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, &raw)) {
        ErrorPtr store_error(raw);
        return store_error ? failure(store_error.get())
                           : KeyringError{KeyringFailure::Other, "Platform secure storage failure"};
    }
    return std::nullopt;
}

}  // namespace tallyvox
