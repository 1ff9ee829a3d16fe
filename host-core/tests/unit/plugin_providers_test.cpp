// Plugin-declared providers on a real database and secret store: reading declarations, the
// rows a sync writes, that a refused sync writes nothing, and keys removed with their rows.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "error_text.hpp"
#include "plugins/providers.hpp"
#include "providers/credentials.hpp"
#include "providers/repository.hpp"
#include "sql_peek.hpp"

namespace kivo::plugins {
namespace {

using nlohmann::json;

// Gives a manifest whose providers declaration is its only content, so the reading tests depend on
// nothing else in it.
PluginManifest declaring(json providers) {
  PluginManifest m;
  m.contributes = json{{"providers", std::move(providers)}};
  return m;
}

class PluginProviders : public ::testing::Test {
 protected:
  // The secret store is opened in the directory of the test database, so rows and keys live and
  // vanish together.
  PluginProviders() : secrets(SecretStore::open(db.dir())) {}
  std::vector<std::string> rows(const std::string& sql) { return testing::query_rows(db.conn(), sql); }
  // Has to stay declared before secrets. Members are built in declaration order and the
  // constructor needs db.dir(); in destruction the store then goes first.
  testing::TempDatabase db;
  SecretStore secrets;
};

// Wrong values inside a declaration fall back to defaults or are dropped one by one; they do not
// reject the provider or the list.
TEST_F(PluginProviders, DeclarationsAreReadLeniently) {
  json list = json::array();
  list.push_back(5);
  // An unknown apiStyle and a numeric authKind end up as chat_completions and api_key.
  list.push_back({{"id", " fast "}, {"apiStyle", "nope"}, {"authKind", 3}, {"vendorKey", " v "},
                  {"models", {{{"id", "m"}, {"name", " M "}, {"contextWindow", -1}, {"maxTokens", 1e3},
                               {"thinkingLevels", {"high", "x", "low", "high"}}, {"defaultThinkingLevel", "medium"},
                               {"supportsImages", true}},
                              {{"id", " "}}}}});
  // The list now has 12 elements: the number 5, "fast" and p0 to p9. The first eight reach as far
  // as p5, and without the number seven providers remain.
  for (int i = 0; i < 10; ++i) list.push_back({{"id", "p" + std::to_string(i)}});
  const auto d = declared_providers(declaring(list));
  ASSERT_EQ(d.size(), 7u);  // eight looked at, the number skipped
  EXPECT_EQ(d[0].id, "fast");
  // No name was declared, so the id stands in, and it does so as written, with the blanks that
  // were trimmed from the id itself.
  EXPECT_EQ(d[0].name, " fast ");
  EXPECT_EQ(d[0].vendor_key, "v");
  EXPECT_EQ(d[0].api_style, "chat_completions");
  EXPECT_EQ(d[0].auth_kind, "api_key");
  // The second model has a blank id and is left out.
  ASSERT_EQ(d[0].models.size(), 1u);
  EXPECT_EQ(d[0].models[0].alias, "M");
  // Neither the negative number nor 1e3, which is a floating-point value in JSON, is accepted as a
  // limit; both read as 0.
  EXPECT_EQ(d[0].models[0].context_window, 0u);
  EXPECT_EQ(d[0].models[0].max_tokens, 0u);
  // The unknown level "x" and the second "high" disappear, and the order of the rest is kept. The
  // default "medium" is not among them and comes back unset.
  EXPECT_EQ(d[0].models[0].thinking_levels, (std::vector<std::string>{"high", "low"}));
  EXPECT_FALSE(d[0].models[0].default_thinking_level);
  EXPECT_EQ(protocol_for_api_style("kivo_messages"), "custom_http");
  EXPECT_EQ(protocol_for_api_style("responses"), "openai");
}

TEST_F(PluginProviders, SyncWritesRefreshesAndDropsInOneTransaction) {
  // Builds a declaration with one model and a name equal to its id; only the id and the kind of
  // authentication vary between calls.
  auto decl = [](std::string id, std::string auth = "api_key") {
    DeclaredPluginProvider d;
    d.id = std::move(id);
    d.name = d.id;
    d.auth_kind = std::move(auth);
    d.models.push_back({.id = "m"});
    return d;
  };
  EXPECT_EQ(sync_plugin_providers(db.conn(), secrets, "acme", {decl("a"), decl("b")}, true), 2u);
  // Both providers get a real key, so the later steps can show exactly when a key disappears.
  providers::set_provider_secret(db.conn(), secrets, "plugin:acme:a", "ka");
  providers::set_provider_secret(db.conn(), secrets, "plugin:acme:b", "kb");
  const auto created = rows("SELECT created_at FROM providers WHERE id = 'plugin:acme:a'");

  // "b" becomes keyless and "c" is new; a user row under "d" makes the whole sync fail.
  db.conn().prepare("INSERT INTO providers (id, name, auth_kind, created_at, updated_at) VALUES ('plugin:acme:d', 'u', 'api_key', 0, 0)").exec();
  // "d" is last in the list and clashes with a row that no plugin owns. The earlier changes, "b"
  // without a key and the new "c", must not remain either.
  EXPECT_EQ(testing::error_of([&] {
              sync_plugin_providers(db.conn(), secrets, "acme", {decl("a"), decl("b", "none"), decl("c"), decl("d")}, true);
            }),
            "PLUGIN_INVALID: provider plugin:acme:d already exists and is not owned by acme");
  EXPECT_EQ(rows("SELECT id FROM providers WHERE owner_plugin_id = 'acme' ORDER BY id"),
            (std::vector<std::string>{"plugin:acme:a", "plugin:acme:b"}));
  // The key of "b" has to survive the refused sync: deleting it from the store before the rows
  // were settled could not be rolled back with them.
  EXPECT_TRUE(secrets.has(providers::api_key_ref("plugin:acme:b")));

  // "a" is no longer declared and goes, "b" loses its key and "c" is added. The false argument
  // leaves both remaining rows disabled.
  EXPECT_EQ(sync_plugin_providers(db.conn(), secrets, "acme", {decl("b", "none"), decl("c")}, false), 2u);
  // In SQL, joining text with NULL gives NULL, so ifnull keeps a row without a secret_ref readable
  // as "-".
  EXPECT_EQ(rows("SELECT id || ' ' || enabled || ' ' || ifnull(secret_ref, '-') FROM providers WHERE owner_plugin_id = 'acme' ORDER BY id"),
            (std::vector<std::string>{"plugin:acme:b 0 -", "plugin:acme:c 0 -"}));
  EXPECT_FALSE(secrets.has(providers::api_key_ref("plugin:acme:a")));
  EXPECT_FALSE(secrets.has(providers::api_key_ref("plugin:acme:b")));
  EXPECT_EQ(rows("SELECT count(*) FROM secrets_meta"), (std::vector<std::string>{"0"}));

  // Without removals (an unreadable registry) nothing of the plugin's goes.
  EXPECT_EQ(sync_plugin_providers(db.conn(), secrets, "acme", {}, true, false), 0u);
  EXPECT_EQ(rows("SELECT count(*) FROM providers WHERE owner_plugin_id = 'acme'"), (std::vector<std::string>{"2"}));
  // The return value counts the plugin's rows, here "b" and "c", as the removal on the next line
  // does.
  EXPECT_EQ(set_plugin_providers_enabled(db.conn(), "acme", true), 2u);
  EXPECT_EQ(remove_plugin_providers(db.conn(), secrets, "acme"), 2u);
  // The surviving row has the plugin's prefix in its id but no owner_plugin_id. Ownership follows
  // that column and not the spelling of the id.
  EXPECT_EQ(rows("SELECT id FROM providers"), (std::vector<std::string>{"plugin:acme:d"}));
  (void)created;
}

TEST_F(PluginProviders, AnotherPluginsRowIsNeverTaken) {
  DeclaredPluginProvider d;
  d.id = "x";
  d.name = "X";
  EXPECT_EQ(sync_plugin_providers(db.conn(), secrets, "one", {d}, true), 1u);
  // Renaming the row gives it the id that plugin "two" would use for "x", while its owner stays
  // "one". A sync that compared ids alone would take it over.
  db.conn().prepare("UPDATE providers SET id = 'plugin:two:x' WHERE id = 'plugin:one:x'").exec();
  EXPECT_EQ(testing::error_of([&] { sync_plugin_providers(db.conn(), secrets, "two", {d}, true); }),
            "PLUGIN_INVALID: provider plugin:two:x is owned by plugin one, not two");
}

}  // namespace
}  // namespace kivo::plugins
