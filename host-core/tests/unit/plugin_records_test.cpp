// Plugin records and the registry file form, localisation, and the derived parts of an entry:
// safe names, permission differences, settings, capabilities, version order.
#include <gtest/gtest.h>

#include "mutations.hpp"
#include "plugins/manager.hpp"
#include "plugins/model.hpp"
#include "plugins/permissions.hpp"

namespace kivo::plugins {
namespace {

using nlohmann::json;

// Optional fields stay unset, so the written text shows which keys appear regardless and which
// need a value.
PluginSummary minimal() {
  PluginSummary s;
  s.id = "acme";
  s.name = "Acme";
  s.version = "1.0.0";
  s.enabled = true;
  s.source = "installed";
  s.status = "ready";
  return s;
}

// Compares the whole text, so key order, indentation and the absence of unset fields are all
// fixed. Scope, bundled, permissions and capabilities are written even at their defaults.
TEST(PluginRegistryFile, MinimalEntryKeysInDeclaredOrder) {
  EXPECT_EQ(registry_text({}), "[]");
  const std::string text = registry_text({minimal()});
  EXPECT_EQ(text,
            "[\n  {\n    \"id\": \"acme\",\n    \"name\": \"Acme\",\n    \"version\": \"1.0.0\",\n    \"enabled\": true,\n"
            "    \"scope\": {\n      \"mode\": \"global\",\n      \"projects\": []\n    },\n    \"source\": \"installed\",\n"
            "    \"bundled\": false,\n    \"status\": \"ready\",\n    \"permissions\": [],\n    \"capabilities\": []\n  }\n]");
}

// The round trip is deliberately not exact: a null default turns into an absent one, and the
// translations are not written at all.
TEST(PluginRegistryFile, RoundTripAndDefaults) {
  PluginSummary s = minimal();
  // An explicit false is written, while an unset auto_update leaves the key out, as the minimal
  // entry shows.
  s.auto_update = false;
  s.marketplace = PluginMarketplaceMeta{"official", "ab", std::nullopt, "verified", MarketProvenance{"repo", "main"}};
  s.ui = PluginUiMeta{.panel = "p.html", .width = 400, .title = json{{"en", "T"}}};
  // Here default_value holds a JSON null, which differs from holding no value. The writer keeps
  // that difference, and the reader gives it up.
  PluginSettingDefinition d{.key = "k", .title = "K", .type = "string", .default_value = json(nullptr)};
  s.settings.push_back(d);
  s.i18n = json{{"zh-CN", {{"name", "N"}}}};
  const std::string text = registry_text({s});
  EXPECT_NE(text.find("\"autoUpdate\": false"), std::string::npos);
  EXPECT_NE(text.find("\"default\": null"), std::string::npos);
  EXPECT_EQ(text.find("i18n"), std::string::npos);
  // A setting without options gets no "enum" key instead of an empty array.
  EXPECT_EQ(text.find("\"enum\""), std::string::npos);
  auto back = read_registry(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_FALSE((*back)[0].settings[0].default_value.has_value());  // a written null reads as absent
  EXPECT_EQ((*back)[0].marketplace->provenance->source_ref, "main");
  EXPECT_EQ((*back)[0].ui->width, 400u);

  // The entry leaves out scope, bundled and the setting's scope, and carries an unfamiliar status.
  // Missing parts get defaults, the status passes through unchanged, and a null marketplace counts
  // as absent.
  auto defaults = read_registry(R"([{"id":"a","name":"A","version":"1","enabled":false,"source":"dev","status":"odd",
    "permissions":[],"marketplace":null,"i18n":{"en":{"name":"E"}},"settings":[{"key":"k","title":"t","type":"x"}]}])");
  ASSERT_TRUE(defaults) << defaults.error();
  const auto& e = (*defaults)[0];
  EXPECT_EQ(e.scope, capabilities::global_scope());
  EXPECT_FALSE(e.bundled);
  EXPECT_EQ(e.status, "odd");
  EXPECT_FALSE(e.marketplace);
  EXPECT_EQ(e.settings[0].scope, "plugin");
  // Translations found in the file are read and used, yet writing the same entries again drops
  // them.
  EXPECT_EQ(e.localized("en").name, "E");
  EXPECT_EQ(registry_text(*defaults).find("i18n"), std::string::npos);

  // In order: no id, no status, a repeated key, an empty marketplace object, a setting without a
  // title, an object where the array belongs, and text after the end. One bad entry refuses the
  // whole file.
  for (const char* bad : {R"([{"name":"A","version":"1","enabled":true,"source":"x","status":"r","permissions":[]}])",
                          R"([{"id":"a","name":"A","version":"1","enabled":true,"source":"x","permissions":[]}])",
                          R"([{"id":"a","id":"b","name":"A","version":"1","enabled":true,"source":"x","status":"r","permissions":[]}])",
                          R"([{"id":"a","name":"A","version":"1","enabled":true,"source":"x","status":"r","permissions":[],"marketplace":{}}])",
                          R"([{"id":"a","name":"A","version":"1","enabled":true,"source":"x","status":"r","permissions":[],"settings":[{"key":"k","type":"t"}]}])",
                          R"({})", "[] x"})
    EXPECT_FALSE(read_registry(bad)) << bad;
}

// The seeds fill optional parts that the round trip leaves unset, such as the update offer and the
// yank notice, so mutations reach their readers as well.
TEST(PluginRegistryFile, MutatedFilesAreReadOrRefused) {
  PluginSummary s = minimal();
  s.description = "d";
  s.path = "/p";
  s.update_available = PluginUpdateInfo{"2.0.0", "c", "ff", "https://x", {"a"}};
  s.yanked = PluginYankNotice{"1.0.0", "bad"};
  s.settings.push_back({.key = "k", .title = "t", .type = "select", .options = {{"A", 1}}});
  const std::vector<std::string> seeds = {registry_text({s, minimal()}), registry_text({minimal()})};
  testing::Mutator mut(2101);
  for (const auto& text : mut.corpus(seeds, 3000)) {
    auto r = read_registry(text);
    // Whatever was accepted must also be writable without an exception; the resulting text is not
    // compared.
    if (r) (void)registry_text(*r);
  }
}

TEST(PluginLocale, DisplayLocaleAndFallbacks) {
  // Blanks, letter case and an underscore in place of the hyphen make no difference.
  EXPECT_EQ(plugin_display_locale(" ZH_cn "), "zh-CN");
  EXPECT_EQ(plugin_display_locale("zh"), "zh-CN");
  EXPECT_EQ(plugin_display_locale("zh-Hans-CN"), "zh-CN");
  // Traditional Chinese tags get English. "zh-hansx" shows that the script part is compared as a
  // whole and not as a prefix.
  for (const char* en : {"", "zh-TW", "zh-Hant", "zh-hansx", "fr"}) EXPECT_EQ(plugin_display_locale(en), "en") << en;

  PluginSummary s = minimal();
  s.i18n = json{{"zh-CN", {{"name", "中文"}, {"description", "描述"}}}};
  // There is no "fr" and no "en" text, so the Chinese one is taken ahead of the record's own
  // "Acme".
  EXPECT_EQ(s.localized("fr").name, "中文");
  EXPECT_EQ(s.localized("fr").description, "描述");
  // Name and description fall back separately. The blank English name yields to the Chinese one
  // while the English description stays. The key "EN" is not taken for "en", or the name would be
  // "X".
  s.i18n = json{{"en", {{"name", " "}, {"description", "English"}}}, {"zh-CN", {{"name", "中文"}}}, {"EN", {{"name", "X"}}}};
  const auto l = s.localized("en");
  EXPECT_EQ(l.name, "中文");
  EXPECT_EQ(l.description, "English");
  // Localising returns new values and leaves the record as it was.
  EXPECT_EQ(s.name, "Acme");
}

TEST(PluginDerived, NamesDiffsSettingsCapabilities) {
  EXPECT_EQ(sanitize_id("Acme-1.2"), "Acme-1.2");
  EXPECT_EQ(sanitize_id("a/b c_d"), "a_b_c_d");
  // Two characters that take six bytes in UTF-8 give two underscores, so the replacement goes by
  // character and not by byte.
  EXPECT_EQ(sanitize_id("中文"), "__");
  EXPECT_EQ(sanitize_id(""), "");
  // The result lists what the second list has beyond the first, in its own order. Repeats are kept
  // and case matters, so "c" appears twice and "B" is not covered by "b".
  EXPECT_EQ(permission_diff({"a", "b"}, {"b", "c", "c", "B"}), (std::vector<std::string>{"c", "c", "B"}));
  EXPECT_EQ(permission_diff({}, {"x"}), (std::vector<std::string>{"x"}));

  PluginManifest m;
  m.ui = PluginUiMeta{.panel = ""};
  // Of the three settings only the first survives: 5 is not an object and the last has no title.
  // Of its three options only the one with both a text label and a value remains.
  m.contributes = json{{"settings", json::array({{{"key", "k"}, {"title", "T"}, {"type", "select"}, {"scope", "global"},
                                                  {"description", 5}, {"default", nullptr},
                                                  {"enum", {{{"label", "a"}, {"value", 1}}, {{"label", 2}, {"value", 1}}, {{"label", "c"}}}}},
                                                 5,
                                                 {{"key", "x"}, {"type", "string"}}})},
                       {"commands", json::array()},
                       {"mcpServers", {1}},
                       {"bus", {{"publish", json::array()}, {"subscribe", {"a"}}}}};
  const auto settings = derive_settings(m);
  ASSERT_EQ(settings.size(), 1u);
  // The declared scope "global" is not taken over.
  EXPECT_EQ(settings[0].scope, "plugin");
  EXPECT_FALSE(settings[0].description);
  // A declared null default is kept as a value here, unlike in the registry reader, where it
  // becomes absent.
  EXPECT_TRUE(settings[0].default_value && settings[0].default_value->is_null());
  EXPECT_EQ(settings[0].options.size(), 1u);
  // The empty commands list gives no capability, and settings give none either. For "bus" one
  // filled side is enough.
  EXPECT_EQ(derive_capabilities(m), (std::vector<std::string>{"panel", "mcp", "bus"}));
  // An array in place of the contributes object counts as contributing nothing. "panel" remains
  // because it comes from ui.
  m.contributes = json::array();
  EXPECT_EQ(derive_capabilities(m), (std::vector<std::string>{"panel"}));
}

TEST(PluginVersions, Order) {
  EXPECT_LT(compare_plugin_versions("1.2.0", "1.3.0"), 0);
  // A leading "v" and the build part are ignored, and a missing third number counts as 0.
  EXPECT_EQ(compare_plugin_versions("v1.2", "1.2.0+build"), 0);
  EXPECT_LT(compare_plugin_versions("1.2.0-beta", "1.2.0"), 0);
  // Text that is no version ranks below a real one, and two such texts are compared with each
  // other as text.
  EXPECT_LT(compare_plugin_versions("nightly", "0.0.1"), 0);
  EXPECT_GT(compare_plugin_versions("b", "a"), 0);
  // Parts are compared as numbers: 10 is above 9, although "10" sorts before "9" as text.
  EXPECT_GT(compare_plugin_versions("1.10.0", "1.9.9"), 0);
}

}  // namespace
}  // namespace kivo::plugins
