/*
 * Exercises saving and loading credentials against a running Secret Service. The fixture empties
 * the service's items before each test, so a test starts from nothing and may leave its items
 * behind. Some helpers go through libsecret directly, bypassing the program's own code, to plant
 * items or see what was really stored; the tests then call save_credentials, load_credentials or
 * Config::load and compare. Because the store is shared by the whole session, these tests must not
 * run at the same time as one another.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <libsecret/secret.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/config.hpp"
#include "core/credentials.hpp"
#include "core/keyring_entry.hpp"

namespace tallyvox {
namespace {

namespace fs = std::filesystem;

using Attributes = std::map<std::string, std::string>;

// Builds the attribute table libsecret expects. The table holds g_strdup copies and frees them
// itself, so it does not depend on the map; the caller owns the table and has to unref it.
GHashTable* to_table(const Attributes& a) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [k, v] : a) g_hash_table_insert(t, g_strdup(k.c_str()), g_strdup(v.c_str()));
    return t;
}

// A plain copy of a stored item that stays valid after the libsecret objects are released.
struct Item {
    std::string label;
    Attributes attributes;
    std::string secret;
};

// Every item of the service, read straight from the Secret Service.
std::vector<Item> items_of_service() {
    GHashTable* query = to_table({{"service", "tallyvox"}});
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search returns a single match, which would hide duplicates
    // from the tests that count items. SECRET_SEARCH_LOAD_SECRETS is needed for the secrets to be
    // available below.
    GList* found = secret_service_search_sync(
        nullptr, nullptr, query,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(query);
    // Non-fatal, since this function returns a value. After a failed search the list is null, the
    // loop does nothing and the result is empty.
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    std::vector<Item> items;
    for (GList* l = found; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        Item out;
        gchar* label = secret_item_get_label(item);
        out.label = label;
        g_free(label);
        // The keys and values belong to this table, so they are copied into strings before it is
        // released.
        GHashTable* attrs = secret_item_get_attributes(item);
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, attrs);
        while (g_hash_table_iter_next(&it, &k, &v)) out.attributes[static_cast<char*>(k)] = static_cast<char*>(v);
        g_hash_table_unref(attrs);
        // The value is null when the secret was not loaded; the copy then keeps an empty secret.
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize n = 0;
            const gchar* data = secret_value_get(value, &n);
            // Copies by length, so a secret containing a zero byte is not cut short.
            out.secret.assign(data, n);
            secret_value_unref(value);
        }
        items.push_back(std::move(out));
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

// An item as another client of the same service (an earlier build) would have left it.
void store_foreign_item(const std::string& entry, const std::string& secret, const char* type = "text/plain") {
    // Carries the same service, username and target as the program's own items; only the
    // application differs. The username attribute holds the entry's name, not the user's.
    GHashTable* attrs =
        to_table({{"service", "tallyvox"}, {"username", entry}, {"target", "default"}, {"application", "other-client"}});
    GError* error = nullptr;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), type);
    secret_service_store_sync(nullptr, nullptr, attrs, SECRET_COLLECTION_DEFAULT, "left by another client", value,
                              nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    ASSERT_EQ(error, nullptr) << error->message;
}

// Stores one entry through the program's own keyring code, so a test can leave the pair
// incomplete. A failed ASSERT leaves only this helper, and the calling test carries on.
void write_one_entry(const std::string& entry, const std::string& secret) {
    auto opened = get_entry(entry);
    ASSERT_TRUE(std::holds_alternative<KeyringEntry>(opened)) << std::get<KeyringError>(opened).text;
    auto error = std::get<KeyringEntry>(opened).set_password(secret);
    ASSERT_FALSE(error.has_value()) << error->text;
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing the service's items is only ever done in the throwaway session.
        const char* session = std::getenv("TALLYVOX_KEYRING_SESSION");
        // Has to come before the clear, which would otherwise delete credentials saved in a real
        // session. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(session && std::string(session) == "keyring") << "run through scripts/with-keyring.sh";
        GHashTable* query = to_table({{"service", "tallyvox"}});
        GError* error = nullptr;
        secret_service_clear_sync(nullptr, nullptr, query, nullptr, &error);
        g_hash_table_unref(query);
        if (error) g_error_free(error);  // nothing to clear
        // The error of the clear is discarded above, so this is what catches items that were not
        // removed.
        ASSERT_TRUE(items_of_service().empty());
    }
};

TEST_F(Keyring, EmptyStoreAsksTheUserToEnterCredentials) {
    auto c = load_credentials();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind(), ErrorKind::ConfigError);
    EXPECT_EQ(c.error().text(),
              "Failed to load credentials: No matching entry found in secure storage \u2014 "
              "No credentials saved. Open Settings and enter your broker username/password.");
}

// Removes each half of the pair in turn. With the username missing the general message appears
// even though a password is stored; only with the username present does the error name the
// password.
TEST_F(Keyring, PasswordIsReadOnlyAfterTheUsername) {
    write_one_entry("password", "pw");
    auto without_username = load_credentials();
    ASSERT_FALSE(without_username.ok());
    EXPECT_THAT(without_username.error().text(), ::testing::StartsWith("Failed to load credentials: "));

    GHashTable* query = to_table({{"service", "tallyvox"}});
    secret_service_clear_sync(nullptr, nullptr, query, nullptr, nullptr);
    g_hash_table_unref(query);
    write_one_entry("username", "ann");
    auto without_password = load_credentials();
    ASSERT_FALSE(without_password.ok());
    EXPECT_EQ(without_password.error().text(),
              "Failed to load password from keyring: No matching entry found in secure storage");
}

TEST_F(Keyring, UnreadableSecretGetsTheGeneralHint) {
    // A lone 0xE9 byte is "é" in Latin-1 but incomplete in UTF-8. The entry exists and cannot be
    // read as text, so the hint must differ from the one for an empty store.
    store_foreign_item("username", "caf\xe9", "application/octet-stream");
    auto c = load_credentials();
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().text(), ::testing::StartsWith("Failed to load credentials: "));
    EXPECT_THAT(c.error().text(), ::testing::EndsWith(" \u2014 Check that your OS keyring service is running."));
}

TEST_F(Keyring, SavedPairsComeBackUnchanged) {
    // Covers outer spaces, a tab, non-ASCII text, quotes and a long password; none may be trimmed
    // or altered. The pairs are saved over one another, so four saves must still leave two items.
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"ann", "pw"},
        {"  spaced user  ", " pass word\t"},
        {"trader@example.com", "p\u00e4ss \u2713 \"quoted\" \\ back"},
        {"ann", std::string(2000, 'x')},
    };
    for (const auto& [user, pass] : pairs) {
        ASSERT_TRUE(save_credentials(user, pass).ok());
        auto c = load_credentials();
        ASSERT_TRUE(c.ok()) << c.error().text();
        EXPECT_EQ(c->username, user);
        EXPECT_EQ(c->password, pass);
    }
    // Rewriting replaced the secrets: still one item per entry.
    EXPECT_EQ(items_of_service().size(), 2u);
}

TEST_F(Keyring, NewItemsCarryTheirAttributesAndLabel) {
    ASSERT_TRUE(save_credentials("ann", "pw").ok());
    auto items = items_of_service();
    ASSERT_EQ(items.size(), 2u);
    for (const Item& item : items) {
        const std::string entry = item.attributes.at("username");
        // The entry called "username" holds the user's name as its secret, and the other entry
        // holds the password.
        EXPECT_EQ(item.secret, entry == "username" ? "ann" : "pw");
        EXPECT_EQ(item.attributes.at("service"), "tallyvox");
        EXPECT_EQ(item.attributes.at("target"), "default");
        EXPECT_FALSE(item.attributes.at("application").empty());
        // Nothing else of ours; the store may add its own bookkeeping ("xdg:schema",
        // "gkr:compat:…"), depending on the keyring's state when the item was made.
        Attributes ours;
        for (const auto& [key, value] : item.attributes)
            if (!key.starts_with("xdg:") && !key.starts_with("gkr:")) ours.insert({key, value});
        EXPECT_EQ(ours.size(), 4u) << ::testing::PrintToString(item.attributes);
        // The pattern has to match the whole label, for example "username@tallyvox:default (...)"
        // with some text in the brackets.
        EXPECT_THAT(item.label, ::testing::MatchesRegex(entry + "@tallyvox:default \\(.+\\)"));
    }
}

// Finding an item must not depend on its application attribute. If it did, saving would add a
// second pair beside the existing one and the count would be four.
TEST_F(Keyring, ItemsLeftByAnotherClientAreReadAndUpdatedInPlace) {
    store_foreign_item("username", "old-user");
    store_foreign_item("password", "old-pass");
    auto before = load_credentials();
    ASSERT_TRUE(before.ok()) << before.error().text();
    EXPECT_EQ(before->username, "old-user");

    ASSERT_TRUE(save_credentials("new-user", "new-pass").ok());
    auto items = items_of_service();
    ASSERT_EQ(items.size(), 2u);
    for (const Item& item : items) {
        // The old application value next to the new secret shows that the item was updated, not
        // deleted and made again.
        EXPECT_EQ(item.attributes.at("application"), "other-client");
        EXPECT_EQ(item.secret, item.attributes.at("username") == "username" ? "new-user" : "new-pass");
    }
}

TEST_F(Keyring, WorkerThreadsShareTheStore) {
    ASSERT_TRUE(save_credentials("ann", "pw").ok());
    std::vector<std::thread> workers;
    // Workers only count their successes and the check follows the joins: 4 threads with 10 loads
    // each give 40.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                auto c = load_credentials();
                if (c.ok() && c->username == "ann" && c->password == "pw") ++good;
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(good.load(), 40);
}

TEST_F(Keyring, StartUpLoadMovesFileCredentialsIntoTheStore) {
    fs::path path = fs::path(std::getenv("HOME")) / ".config" / "tallyvox" / "config.toml";
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // load. The spaces around the name check that it is moved untrimmed.
    std::ofstream(path) << "[broker]\nbase_url = \"u\"\nusername = \" ann \"\npassword = \"pw\"\n";

    auto c = Config::load(path);
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->broker.username, std::nullopt);
    EXPECT_EQ(c->broker.password, std::nullopt);

    std::stringstream written;
    written << std::ifstream(path).rdbuf();
    // The file has been rewritten from the returned Config, so it matches the writer's output
    // exactly and no longer holds the name.
    EXPECT_EQ(written.str(), *config_to_toml(*c));
    EXPECT_EQ(written.str().find("ann"), std::string::npos);

    auto stored = load_credentials();
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    EXPECT_EQ(stored->username, " ann ");
    EXPECT_EQ(stored->password, "pw");
}

}  // namespace
}  // namespace tallyvox
