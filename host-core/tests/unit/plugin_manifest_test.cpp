// The manifest reader and contribution validation: one fault per manifest, each answered with
// its own message, in checking order; and the reading rules of the record itself.
#include <gtest/gtest.h>

#include "error_text.hpp"
#include "host_client.hpp"
#include "plugin_fixtures.hpp"
#include "plugins/manifest.hpp"
#include "plugins/validation.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::kNoError;
using nlohmann::json;

// parse_manifest sees only text, with no folder behind it. The accepted case shows what it leaves
// alone: a schemaVersion of 7, an unknown key and a null contributes all pass, whereas a null
// permissions is refused. A byte order mark before the brace is an error, and so is a repeated
// key.
TEST(ManifestReading, RecordRules) {
  struct Case {
    std::string text;
    // Matched as a substring, so the text around it may change without touching these cases.
    std::string expect;  // a part of the reader's text, or "" for success
  } cases[] = {
      {R"({"schemaVersion":1,"id":"a","name":"A","version":"1"})", "missing field `main`"},
      {R"({"schemaVersion":1,"id":"a","name":"A","version":"1","main":"m","permissions":null})", "invalid type: null"},
      {R"({"schemaVersion":-1,"id":"a","name":"A","version":"1","main":"m"})", "expected u32"},
      {R"({"schemaVersion":1.5,"id":"a","name":"A","version":"1","main":"m"})", "floating point"},
      {R"({"schemaVersion":7,"id":"a","name":"A","version":"1","main":"m","contributes":null,"homepage":"x"})", ""},
      {R"({"schemaVersion":7,"id":"a","id":"b","name":"A","version":"1","main":"m"})", "duplicate field `id`"},
      {"\xEF\xBB\xBF{\"schemaVersion\":7,\"id\":\"a\",\"name\":\"A\",\"version\":\"1\",\"main\":\"m\"}", "line 1"},
      {R"({"schemaVersion":7,"id":"a","name":"A","version":"1","main":"m","ui":{"width":-1}})", "u32"},
      {R"({"schemaVersion":7,"id":"a","name":"A","version":"1","main":"m","i18n":{"en":{"name":5}}})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.expect.empty()) {
      // The error is read only when there is no value to go with it.
      EXPECT_TRUE(m.has_value()) << c.text << " -> " << (m ? "" : m.error());
    } else {
      // ASSERT and not EXPECT, because the next line reads the error, which exists only after a
      // failure. It also ends the test, so later cases do not run.
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_NE(m.error().find(c.expect), std::string::npos) << c.text << " -> " << m.error();
    }
  }
  // Leaving out the optional fields is not the same as setting them to null: a missing permissions
  // reads as an empty list, and a missing contributes stays unset.
  auto without = parse_manifest(R"({"schemaVersion":1,"id":"a","name":"A","version":"1","main":"m"})");
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->permissions.empty());
  EXPECT_FALSE(without->contributes.has_value());
}

// GoogleTest builds a new fixture for each test, so no folder is shared between them. The plugin
// lives one level below the temporary root, which lets tests put files beside it that exist but
// lie outside the package.
class ManifestFolder : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp.path() / "plugin"; }
  // Replaces the plugin folder with the given manifest and files, reads it, and returns the error
  // text, or kNoError if it was accepted.
  std::string read_with(const json& manifest, const std::vector<std::pair<std::string, std::string>>& files = {},
                        bool absolute_assets = false) {
    // Without this, a file left by an earlier case could hide a missing-file error. Removing a
    // folder that does not exist yet is no error.
    fs::remove_all(dir());
    testing::write_plugin(dir(), manifest, files);
    return error_of([&] { read_manifest(dir(), {.allow_absolute_assets = absolute_assets}); });
  }
  testing::TempDir tmp;
};

// Goes from no manifest, through one that cannot be read and one that cannot be parsed, to ones
// with a bad field.
TEST_F(ManifestFolder, AdoptionStepsInOrder) {
  EXPECT_EQ(error_of([&] { read_manifest(tmp.path()); }), "PLUGIN_INVALID: manifest.json missing");
  // A directory with the manifest's name exists but cannot be read as a file, which reaches the
  // read error and not the missing one. Only the start of the text is compared, as the rest can
  // differ.
  fs::create_directories(tmp.path() / "d" / "manifest.json");
  EXPECT_EQ(error_of([&] { read_manifest(tmp.path() / "d"); }).rfind("read manifest ", 0), 0u);

  // Broken JSON is reported under the plugin error code; what follows the code is not pinned here.
  testing::spit(dir() / "manifest.json", "{");
  EXPECT_EQ(error_of([&] { read_manifest(dir()); }).rfind("PLUGIN_INVALID: ", 0), 0u);

  auto m = testing::base_manifest();
  // Blank values count as absent but are not trimmed: a main of three spaces is "required", while
  // " index.js" passes that check and then fails as a file that is not there. A blank id together
  // with a blank main gives the same single message.
  struct Case {
    // Top-level keys to replace in the base manifest.
    json patch;
    std::string expect;
  } cases[] = {
      {{{"main", "   "}}, "PLUGIN_INVALID: id/main required"},
      {{{"id", " "}, {"main", " "}}, "PLUGIN_INVALID: id/main required"},
      {{{"version", "  "}}, "PLUGIN_INVALID: name/version required"},
      {{{"id", "../evil"}}, "PLUGIN_INVALID: plugin id \"../evil\" is not a safe folder name"},
      {{{"id", ".."}}, "PLUGIN_INVALID: plugin id \"..\" is not a safe folder name"},
      {{{"version", "1/2"}}, "PLUGIN_INVALID: plugin version \"1/2\" is not a safe folder name"},
      {{{"main", " index.js"}}, "PLUGIN_LOAD_FAILED: main entry missing"},
      {{{"main", "../outside.js"}}, "PLUGIN_INVALID: main entry must lie inside the plugin folder"},
      {{{"ui", {{"panel", "panel.html"}}}}, "PLUGIN_INVALID: ui.panel missing"},
      {{{"ui", {{"width", 400}}}}, kNoError},
      {{{"contributes", json::array()}}, "PLUGIN_INVALID: contributes must be an object"},
  };
  // Has to exist: "../outside.js" seen from the plugin folder is this file, so the refusal comes
  // from where it lies and not from its absence.
  testing::spit(tmp.path() / "outside.js", "x");
  for (const auto& c : cases) {
    // A new copy for each case, so no patch leaks into the next one.
    json man = m;
    // update replaces a top-level value as a whole; a patched ui object is not merged with an
    // earlier one.
    man.update(c.patch);
    EXPECT_EQ(read_with(man), c.expect) << c.patch.dump();
  }
}

// One contributes object, the permissions granted next to it, and the outcome.
struct ContributionCase {
  json contributes;
  std::vector<std::string> permissions;
  // The whole text, compared for equality, or kNoError when the manifest must be accepted.
  std::string expect;
};

// Each case starts from a manifest that is otherwise valid, so the message names the one rule
// under test. Where a case breaks two rules, it fixes their order: the second of two entries with
// the same setting key has no title or type, yet the duplicate is what gets reported.
TEST_F(ManifestFolder, EveryContributionRuleWithItsMessage) {
  // nlohmann::json turns a braced list of pairs that each begin with a string into an object. Here
  // the inner braces give {"id":"run"}, and json::array keeps the outer list an array.
  const json cmds = json::array({{{"id", "run"}}});
  // Filled with 65 models, m0 to m64, one more than the 64 a provider may declare.
  json eight_models = json::array();
  for (int i = 0; i < 65; ++i) eight_models.push_back({{"id", "m" + std::to_string(i)}});
  // One entry over the limit of 8. Its case grants no permission and declares no "run" command, so
  // it also shows that the count is checked before either of those.
  json nine = json::array();
  for (int i = 0; i < 9; ++i) nine.push_back({{"id", "s" + std::to_string(i)}, {"command", "run"}});
  // The smallest list of models that is accepted: one entry with just an id.
  const json model = json::array({{{"id", "m"}}});
  // Builds a contributes object with one valid provider; the argument's keys are added or take the
  // place of the defaults, so a case names only what it breaks.
  auto provider = [&](json extra) {
    json p = {{"id", "fast"}, {"name", "Fast"}, {"models", model}};
    // provider({}) passes a null and not an empty object, and update throws on anything but an
    // object. The same guard stands in the other builders.
    if (extra.is_object()) p.update(extra);
    return json{{"providers", json::array({p})}};
  };
  // night.css is among the files written for every case, so the default theme passes and only the
  // overridden key can fail.
  auto theme = [&](json extra) {
    json t = {{"id", "night"}, {"label", "Night"}, {"path", "night.css"}};
    if (extra.is_object()) t.update(extra);
    return json{{"themes", json::array({t})}};
  };
  // "node" is a bare program name and needs no file in the package. A command with a slash,
  // "bin/server", is reported as a missing file instead, and one with a blank is refused as a
  // name.
  auto stdio = [&](json extra) {
    json s = {{"id", "srv"}, {"transport", "stdio"}, {"command", "node"}};
    if (extra.is_object()) s.update(extra);
    return json{{"mcpServers", json::array({s})}};
  };
  // The counterpart for remote servers, with a url where the stdio form has a command. Setting a
  // key of the other transport is an error even if its value is an empty object.
  auto http = [&](json extra) {
    json s = {{"id", "srv"}, {"transport", "http"}, {"url", "https://h.example/mcp"}};
    if (extra.is_object()) s.update(extra);
    return json{{"mcpServers", json::array({s})}};
  };
  // The lists separate the two server permissions, so a case grants just the one its transport
  // needs. Cases that pass {} instead look for the message about the missing permission, or for a
  // check that comes before it.
  const std::vector<std::string> P = {"provider.register"}, T = {"ui.theme"}, L = {"mcp.server.local"},
                                   R = {"mcp.server.remote"};
  // Some neighbours look alike but differ. Empty globalShortcuts and themes lists need no
  // permission, while an empty windowAppearance object does. A baseUrl or a theme base that is a
  // number is accepted, though a wrong string is refused; an apiStyle that is a number is refused.
  // The scheme is matched by exact case in a provider's baseUrl, but "HTTPS" passes in a server's
  // url.
  const std::vector<ContributionCase> cases = {
      {json::object(), {}, kNoError},
      {{{"settings", "x"}}, {}, "PLUGIN_INVALID: contributes.settings must be an array"},
      {{{"settings", nullptr}}, {}, "PLUGIN_INVALID: contributes.settings must be an array"},
      {{{"settings", {5}}}, {}, "PLUGIN_INVALID: contributes.settings entry must be an object"},
      {{{"settings", {{{"key", "1a"}}}}}, {}, "PLUGIN_INVALID: setting key is missing or invalid"},
      {{{"settings", {{{"key", "editor.fontSize"}, {"title", "F"}, {"type", "number"}}, {{"key", "editor.fontSize"}}}}},
       {}, "PLUGIN_INVALID: duplicate setting key editor.fontSize"},
      {{{"settings", {{{"key", "k"}, {"title", " "}}}}}, {}, "PLUGIN_INVALID: setting k requires a title"},
      {{{"settings", {{{"key", "k"}, {"title", "K"}}}}}, {}, "PLUGIN_INVALID: setting k requires a type"},
      {{{"settings", {{{"key", "k"}, {"title", "K"}, {"type", "color"}}}}}, {}, "PLUGIN_INVALID: setting k has unsupported type color"},
      {{{"settings", {{{"key", "k"}, {"title", "K"}, {"type", "string"}, {"secret", true}}}}}, {},
       "PLUGIN_INVALID: setting k cannot be secret in this release"},
      {{{"settings", {{{"key", "k"}, {"title", "K"}, {"type", "select"}, {"enum", json::array()}}}}}, {},
       "PLUGIN_INVALID: select setting k requires enum options"},
      {{{"settings", {{{"key", "k"}, {"title", "K"}, {"type", "select"}, {"enum", {{{"label", "a"}, {"value", nullptr}}}}}}}}, {},
       "PLUGIN_INVALID: select setting k has an invalid enum option"},
      {{{"commands", cmds}, {"settings", {{{"key", "k"}, {"title", "K"}, {"type", "shortcut"}, {"scope", "global"}}}}}, {},
       "PLUGIN_INVALID: setting k only supports the plugin shortcut scope"},
      {{{"settings", {{{"key", "k"}, {"title", "K"}, {"type", "shortcut"}}}}}, {}, "PLUGIN_INVALID: shortcut setting k requires a command"},
      {{{"commands", cmds}, {"settings", {{{"key", "k"}, {"title", "K"}, {"type", "shortcut"}, {"command", " run"}}}}}, {},
       "PLUGIN_INVALID: shortcut setting k references an undeclared command"},
      {{{"commands", cmds}, {"settings", {{{"key", "k"}, {"title", "K"}, {"type", "shortcut"}, {"command", "run"}, {"default", nullptr}}}}},
       {}, "PLUGIN_INVALID: shortcut setting k has an invalid default"},
      {{{"globalShortcuts", nine}}, {}, "PLUGIN_INVALID: contributes.globalShortcuts allows at most 8 entries"},
      {{{"globalShortcuts", json::array()}}, {}, kNoError},
      {{{"globalShortcuts", {{{"id", "g"}}}}}, {}, "PLUGIN_INVALID: global shortcuts require the keyboard.globalShortcut permission"},
      {{{"commands", cmds}, {"globalShortcuts", {{{"id", "g.x"}, {"command", " run "}, {"default", "Ctrl+Shift+K"}}}}},
       {"keyboard.globalShortcut"}, kNoError},
      {{{"commands", cmds}, {"globalShortcuts", {{{"id", "g"}, {"command", "run"}, {"default", "ctrl+K"}}}}},
       {"keyboard.globalShortcut"}, "PLUGIN_INVALID: global shortcut g has an invalid default"},
      {{{"globalShortcuts", {{{"id", "g"}, {"command", "nope"}}}}}, {"keyboard.globalShortcut"},
       "PLUGIN_INVALID: global shortcut g references an undeclared command"},
      {{{"skills", {5}}}, {}, "PLUGIN_INVALID: contributes.skills entry must be a string or object"},
      {{{"skills", {json::object()}}}, {}, "PLUGIN_INVALID: contributes.skills entry needs path"},
      {{{"skills", {"skills/x.md"}}}, {}, "PLUGIN_INVALID: skill file missing: skills/x.md"},
      {{{"skills", {"../x.md"}}}, {}, "PLUGIN_INVALID: path traversal is not allowed"},
      {{{"agentExtensions", {"ext.mjs"}}}, {"agent.extension"}, kNoError},
      {{{"agentExtensions", {"ext.TS"}}}, {"agent.extension"}, "PLUGIN_INVALID: contributes.agentExtensions entries must be .ts or .js files"},
      {{{"agentExtensions", {"ext.js"}}}, {}, "PLUGIN_INVALID: agent extensions require the agent.extension permission"},
      {provider({}), {}, "PLUGIN_INVALID: contributes.providers require the provider.register permission"},
      {provider({{"id", "a.b"}}), P, "PLUGIN_INVALID: provider declaration id is missing or invalid"},
      {{{"providers", {{{"id", "a"}, {"name", "A"}, {"models", model}}, {{"id", "a"}}}}}, P, "PLUGIN_INVALID: duplicate provider declaration id a"},
      {provider({{"name", nullptr}}), P, "PLUGIN_INVALID: provider fast requires a name"},
      {provider({{"apiStyle", 5}}), P, "PLUGIN_INVALID: provider fast apiStyle must be a string"},
      {provider({{"apiStyle", "soap"}}), P, "PLUGIN_INVALID: provider fast has unsupported apiStyle soap"},
      {provider({{"oauth", nullptr}}), P,
       "PLUGIN_INVALID: provider fast declares oauth; plugin OAuth providers are not supported in this release"},
      {provider({{"authKind", "oauth"}}), P, "PLUGIN_INVALID: provider fast has unsupported authKind oauth"},
      {provider({{"baseUrl", "HTTPS://x.example"}}), P, "PLUGIN_INVALID: provider fast baseUrl must be an http(s) URL"},
      {provider({{"baseUrl", 5}}), P, kNoError},
      {provider({{"baseUrl", "http://api.example/v1"}}), P,
       "PLUGIN_INVALID: provider fast baseUrl must use https unless it points at a loopback address"},
      {provider({{"baseUrl", "http://127.0.0.1:8080/v1"}}), P, kNoError},
      {provider({{"baseUrl", "http://[::1]:8080/v1"}}), P, kNoError},
      {{{"providers", {{{"id", "fast"}, {"name", "F"}}}}}, P, "PLUGIN_INVALID: provider fast requires models"},
      {provider({{"models", "m"}}), P, "PLUGIN_INVALID: contributes.providers.models must be an array"},
      {provider({{"models", json::array()}}), P, "PLUGIN_INVALID: provider fast declares 1 to 64 models"},
      {provider({{"models", eight_models}}), P, "PLUGIN_INVALID: provider fast declares 1 to 64 models"},
      {provider({{"models", {5}}}), P, "PLUGIN_INVALID: provider fast model entries must be objects"},
      {provider({{"models", {{{"id", "  "}}}}}), P, "PLUGIN_INVALID: provider fast has a model without a valid id"},
      {provider({{"models", {{{"id", "m"}, {"thinkingLevels", {1}}}}}}), P,
       "PLUGIN_INVALID: provider fast model m thinkingLevels must be an array of strings"},
      {provider({{"models", {{{"id", " m"}, {"defaultThinkingLevel", 5}}}}}), P,
       "PLUGIN_INVALID: provider fast model m defaultThinkingLevel must be a string"},
      {provider({{"models", {{{"id", "m"}}, {{"id", " m "}}}}}), P, "PLUGIN_INVALID: provider fast declares model m twice"},
      {theme({}), {}, "PLUGIN_INVALID: themes require the ui.theme permission"},
      {{{"themes", json::array()}}, {}, kNoError},
      {{{"themes", "x"}}, {}, "PLUGIN_INVALID: contributes.themes must be an array"},
      {theme({{"id", "1"}}), T, "PLUGIN_INVALID: theme id is missing or invalid"},
      {theme({{"label", ""}}), T, "PLUGIN_INVALID: theme night requires a label"},
      {theme({{"path", 3}}), T, "PLUGIN_INVALID: theme night requires a path"},
      {theme({{"path", "night.txt"}}), T, "PLUGIN_INVALID: theme night path must be a .css file"},
      {theme({{"path", "dark.CSS"}}), T, "PLUGIN_INVALID: theme css missing: dark.CSS"},
      {theme({{"base", "Light"}}), T, "PLUGIN_INVALID: theme night base Light is not supported"},
      {theme({{"base", 1}, {"assets", {"./img/bg.png", "fonts/a.woff2"}}}), T, kNoError},
      {theme({{"assets", "x"}}), T, "PLUGIN_INVALID: contributes.themes.assets must be an array"},
      {theme({{"assets", {5}}}), T, "PLUGIN_INVALID: theme night assets entries must be paths"},
      {theme({{"assets", {"img/a.gif"}}}), T,
       "PLUGIN_INVALID: theme night asset img/a.gif must be a package-relative or absolute image or font path on the whitelist"},
      {theme({{"assets", {"./img/bg.png", "img/bg.png"}}}), T, "PLUGIN_INVALID: theme night declares asset img/bg.png twice"},
      {theme({{"assets", {"img/none.png"}}}), T, "PLUGIN_INVALID: theme night asset missing: img/none.png"},
      {theme({{"assets", {"img"}}}), T,
       "PLUGIN_INVALID: theme night asset img must be a package-relative or absolute image or font path on the whitelist"},
      {theme({{"assets", {"img/out.png"}}}), T, "PLUGIN_INVALID: theme night asset img/out.png resolves outside the plugin package"},
      {theme({{"assets", {"img/big.png", "img/bg.png"}}}), T, "PLUGIN_INVALID: theme night assets exceed 4194304 bytes"},
      {{{"windowAppearance", json::object()}}, {}, "PLUGIN_INVALID: contributes.windowAppearance require the ui.window.appearance permission"},
      {{{"windowAppearance", 5}}, {}, "PLUGIN_INVALID: contributes.windowAppearance must be an object"},
      {{{"windowAppearance", {{"backgroundColor", 5}}}}, {"ui.window.appearance"},
       "PLUGIN_INVALID: contributes.windowAppearance.backgroundColor must be an object"},
      {{{"windowAppearance", {{"backgroundColor", {{"light", 5}}}}}}, {"ui.window.appearance"},
       "PLUGIN_INVALID: windowAppearance.backgroundColor.light must be a string"},
      {{{"windowAppearance", {{"backgroundColor", {{"light", "#FFFFFF"}, {"dark", "#fff"}}}}}}, {"ui.window.appearance"},
       "PLUGIN_INVALID: windowAppearance.backgroundColor.dark must be #rrggbb or #rrggbbaa"},
      {{{"views", {{{"id", "v"}}}}}, {}, "PLUGIN_INVALID: views require the ui.view permission"},
      {{{"views", {{{"id", "v"}, {"title", {{"en", " "}}}}}}}, {"ui.view"}, "PLUGIN_INVALID: view v requires a title"},
      {{{"views", {{{"id", "v"}, {"title", "V"}}}}}, {"ui.view"}, "PLUGIN_INVALID: view v requires an entry"},
      {{{"views", {{{"id", "v"}, {"title", {{"en", " "}, {"zh", "x"}}}, {"entry", "view.html"}}}}}, {"ui.view"},
       "PLUGIN_INVALID: view entry missing: view.html"},
      {{{"views", {{{"id", "v"}, {"title", "V"}, {"entry", "index.js"}}, {{"id", "v"}}}}}, {"ui.view"}, "PLUGIN_INVALID: duplicate view id v"},
      {stdio({}), {}, "PLUGIN_INVALID: stdio mcp servers require the mcp.server.local permission"},
      {stdio({{"transport", "https"}}), L, "PLUGIN_INVALID: mcp server srv transport must be stdio or http"},
      {stdio({{"headers", json::object()}}), L, "PLUGIN_INVALID: mcp server srv must not set url or headers"},
      {stdio({{"command", " "}}), L, "PLUGIN_INVALID: mcp server srv requires command"},
      {stdio({{"command", "bin/server"}}), L, "PLUGIN_INVALID: mcp server srv command missing: bin/server"},
      {stdio({{"command", "no de"}}), L, "PLUGIN_INVALID: mcp server srv command is not an executable name"},
      {stdio({{"args", "x"}}), L, "PLUGIN_INVALID: mcp server args must be an array"},
      {stdio({{"args", {1}}}), L, "PLUGIN_INVALID: mcp server srv args must be strings"},
      {http({}), {}, "PLUGIN_INVALID: remote mcp servers require the mcp.server.remote permission"},
      {http({{"env", json::object()}}), R, "PLUGIN_INVALID: mcp server srv must not set command, args or env"},
      {http({{"url", nullptr}}), R, "PLUGIN_INVALID: mcp server srv requires url"},
      {http({{"url", "ftp://h"}}), R, "PLUGIN_INVALID: mcp server srv url must use http or https"},
      {http({{"url", "HTTPS://[::1]:8080/x"}}), R, kNoError},
      {http({{"url", "https://u:p@h.example"}}), R, "PLUGIN_INVALID: mcp server srv url must not embed credentials"},
      {http({{"url", "https://[::1"}}), R, "PLUGIN_INVALID: mcp server srv url host is malformed"},
      {http({{"url", "https://:8080/"}}), R, "PLUGIN_INVALID: mcp server srv url is missing a host"},
      {{{"services", {{{"id", "s"}}}}}, {}, "PLUGIN_INVALID: background services require the background.service permission"},
      {{{"services", {{{"id", "s"}}, {{"id", "s"}}}}}, {"background.service"}, "PLUGIN_INVALID: duplicate service id s"},
      {{{"bus", json::array()}}, {}, "PLUGIN_INVALID: contributes.bus must be an object"},
      {{{"bus", {{"publish", "x"}}}}, {}, "PLUGIN_INVALID: contributes.bus.publish must be an array"},
      {{{"bus", {{"publish", {"a"}}, {"subscribe", {"b"}}}}}, {"bus.publish"},
       "PLUGIN_INVALID: bus subscriptions require the bus.subscribe permission"},
      {{{"bus", {{"publish", {"editor.*"}}}}}, {"bus.publish"}, "PLUGIN_INVALID: bus publish topic editor.* is not a valid topic"},
      {{{"bus", {{"subscribe", {"editor.**.x"}}}}}, {"bus.subscribe"}, "PLUGIN_INVALID: bus subscribe pattern editor.**.x is not valid"},
      {{{"bus", {{"subscribe", {"editor.*.saved", "editor.**"}}}}}, {"bus.subscribe"}, kNoError},
      // The first fault wins: a bad setting before a bad provider.
      {{{"settings", {5}}, {"providers", 5}}, {}, "PLUGIN_INVALID: contributes.settings entry must be an object"},
  };
  fs::create_directories(tmp.path());
  // The target of the symlink made below. It sits beside the plugin folder, so following the link
  // leaves the package.
  testing::spit(tmp.path() / "out.png", "x");
  // img/big.png is exactly 4194304 bytes, so adding the 3 bytes of img/bg.png gives 4194307 and
  // breaks the limit on the sum. ext.TS is present so that its refusal is about the extension.
  // Paths such as dark.CSS, view.html and img/none.png are left out on purpose, for the cases
  // about missing files.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"night.css", "body{}"},       {"ext.mjs", "x"},          {"ext.js", "x"},
      {"ext.TS", "x"},               {"img/bg.png", "png"},     {"fonts/a.woff2", "w"},
      {"img/big.png", std::string(4194304, 'x')},
  };
  // Repeats the steps of read_with instead of calling it, because the symlink has to be made after
  // the files are written and before the manifest is read.
  for (const auto& c : cases) {
    json man = testing::base_manifest();
    man["contributes"] = c.contributes;
    man["permissions"] = c.permissions;
    // Also clears the link of the previous case, as create_symlink throws if the name is taken.
    // remove_all deletes the link itself and not its target, so out.png lasts through the whole
    // loop.
    fs::remove_all(dir());
    testing::write_plugin(dir(), man, files);
    // Relies on the img folder that writing img/bg.png has created. The link has an allowed
    // extension and its target exists, so the only thing wrong with it is where it leads.
    fs::create_symlink(tmp.path() / "out.png", dir() / "img" / "out.png");
    EXPECT_EQ(error_of([&] { read_manifest(dir()); }), c.expect) << c.contributes.dump();
  }
}

// Reads the same manifest twice, with only the flag changed, so the different outcome can come
// from nothing else.
TEST_F(ManifestFolder, AbsoluteThemeAssetsOnlyForChosenFolders) {
  // Exists on disk, outside the plugin folder, so the accepted reading is not stopped by a missing
  // file.
  testing::spit(tmp.path() / "wall.png", "png");
  json man = testing::base_manifest();
  man["permissions"] = {"ui.theme"};
  man["contributes"] = {{"themes", {{{"id", "t"}, {"label", "T"}, {"path", "t.css"}, {"assets", {(tmp.path() / "wall.png").string()}}}}}};
  EXPECT_EQ(read_with(man, {{"t.css", ""}}, true), kNoError);
  // The refusal repeats the path as the manifest gives it, so the expected text is built from the
  // same expression.
  EXPECT_EQ(read_with(man, {{"t.css", ""}}, false),
            "PLUGIN_INVALID: theme t asset " + (tmp.path() / "wall.png").string() + " must be package-relative in an installed plugin");
}

// Calls the helpers directly, for shapes that would be clumsy to reach through a whole manifest.
TEST(ContributionHelpers, IdsTopicsShortcutsAndAssetPaths) {
  for (const char* ok : {"a", "a1", "my-theme_2"}) EXPECT_TRUE(is_contrib_id(ok)) << ok;
  // The string of 65 letters is refused for its length alone, and the last entry is a single
  // accented letter in UTF-8, showing that ids are limited to ASCII.
  for (std::string bad : {std::string(""), std::string("1a"), std::string("-a"), std::string("a.b"), std::string("a b"),
                          std::string(65, 'a'), std::string("\xC3\xA9")})
    EXPECT_FALSE(is_contrib_id(bad)) << bad;
  EXPECT_TRUE(is_bus_topic("editor.file-saved", false));
  // An empty part between two dots is refused, as are the nine parts on the next line, even with
  // true as the second argument.
  EXPECT_FALSE(is_bus_topic("a..b", true));
  EXPECT_FALSE(is_bus_topic("a.b.c.d.e.f.g.h.i", true));
  // A function key may stand alone, while a letter needs a modifier, as the bare "K" below shows.
  // The doubled plus in "Ctrl++K" is accepted.
  for (const char* ok : {"Ctrl+Shift+K", "Mod+Alt+ArrowUp", "F5", "Shift+F12", "Ctrl++K"}) EXPECT_TRUE(is_shortcut_shape(ok)) << ok;
  // Function keys run from F1 to F12, so F0 and F13 fall just outside. Modifier names are
  // case-sensitive, and "Ctrl+" lacks the key itself.
  for (const char* bad : {"K", "Ctrl+", "Ctrl+F13", "ctrl+K", "Cmd+K", "F0"}) EXPECT_FALSE(is_shortcut_shape(bad)) << bad;
  // A null is answered with false like any other bad shape.
  EXPECT_FALSE(is_shortcut_shape(nullptr));

  // Relative paths lose a leading "./" and may not contain an empty part, whereas "/abs//x.svg"
  // keeps its double slash. Backslashes of a Windows path become slashes. A file URL loses its
  // scheme and is percent-decoded: "my%20wall" becomes "my wall", and "%zz" is refused since it is
  // not hex. The extension check ignores case, and so does the ban on node_modules.
  struct {
    const char* raw;
    // The normalized path, or nullopt when the path is refused.
    std::optional<std::string> want;
  } assets[] = {
      {"./img/bg.png", "img/bg.png"},
      {"img//bg.png", std::nullopt},
      {"img/Node_Modules/x.png", std::nullopt},
      {"/abs//x.svg", "/abs//x.svg"},
      {"C:\\Users\\me\\a.PNG", "C:/Users/me/a.PNG"},
      {"file:///C:/x/a.avif", "C:/x/a.avif"},
      {"file:///tmp/my%20wall.webp", "/tmp/my wall.webp"},
      {"file:///tmp/%zz.png", std::nullopt},
      {"font.woff", std::nullopt},
      {"./", std::nullopt},
      {"a:b.png", std::nullopt},
  };
  // Comparing optionals covers both outcomes at once: a refusal equals only nullopt, and a path
  // equals only the same path.
  for (const auto& a : assets) EXPECT_EQ(normalize_theme_asset_path(a.raw), a.want) << a.raw;
}

// A host passes if it is on the built-in list or is the host of the catalog the package came from.
// A listed host also covers names below it, but only at a dot: evilgithub.com ends in the letters
// of github.com and is still refused.
TEST(PackageHostCheck, SchemesHostsAndTheSourceHost) {
  struct {
    const char* url;
    // The catalog's URL, or empty when there is none. Only its host has to match: the loopback
    // case passes with port 9 in the package URL and port 8 in the source. Plain http is accepted
    // for a loopback host named by the source, but not for another host, even when the source
    // itself uses http.
    const char* source;
    std::string expect;
  } cases[] = {
      {"HTTPS://GITHUB.COM/x.kivoplug", "", kNoError},
      {"https://objects.raw.githubusercontent.com/x", "", kNoError},
      {"https://evilgithub.com/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: evilgithub.com is not an allowed package host"},
      {"https://cdn.example/x", "https://cdn.example/catalog.json", kNoError},
      {"https://cdn.example/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: cdn.example is not an allowed package host"},
      {"http://127.0.0.1:9/x", "http://127.0.0.1:8/catalog", kNoError},
      {"http://127.0.0.1:9/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: 127.0.0.1 is not an allowed package host"},
      {"http://cdn.example/x", "http://cdn.example/", "PLUGIN_MARKET_UNTRUSTED_HOST: cdn.example must be reached over https"},
      {"http://[::1]:80/x", "http://[::1]/", kNoError},
      {"https://u@github.com/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url must not embed credentials"},
      {"https://[::1/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url host is malformed"},
      {"https:///x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url is missing a host"},
      {"file:///tmp/x", "", "PLUGIN_MARKET_UNTRUSTED_HOST: package url must use https"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { package_host_allowed(c.url, c.source); }), c.expect) << c.url;
  // The first part of the result is the bare host: the brackets of the IPv6 form and the port are
  // gone.
  EXPECT_EQ(package_url_host("http://[::1]:8080/x").first, "::1");
}

}  // namespace
}  // namespace kivo::plugins
