// plugins.* through the real host with a data directory and a built-in plugins folder: installs
// from folders and packages, upgrades with backups, the local lifecycle, development plugins,
// the provider rows plugins declare, and a registry file that cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_client.hpp"
#include "plugin_fixtures.hpp"
#include "sql_peek.hpp"
#include "support/hash.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Checks code, message and data of one refusal. The data is compared as a whole object, so an
// additional field beside errorCode fails too. The checks are EXPECTs, so the calling test goes on
// after a mismatch, with the full reply printed.
void expect_plugin_error(const Json& err, int code, const std::string& message, const std::string& token) {
  EXPECT_EQ(err["code"], code) << err.dump();
  EXPECT_EQ(err["message"], message) << err.dump();
  EXPECT_EQ(err["data"], (Json{{"errorCode", token}})) << err.dump();
}

// Builds on the common manifest but replaces its permissions and contributes outright, so the
// provider tests start with one permission and nothing contributed but the given rows.
Json provider_manifest(const std::string& id, const std::string& version, Json providers) {
  Json m = base_manifest(id, version);
  m["permissions"] = {"provider.register"};
  m["contributes"] = {{"providers", std::move(providers)}};
  return m;
}

// Gives each test its own host process over three temporary folders: built-in plugins, host data
// and plugin sources. What a test expects to survive a restart must be on disk under the data
// folder, because restart() replaces the process and keeps the folders.
class PluginHost : public ::testing::Test {
 protected:
  // The built-in plugin is written here because SetUp() starts the host afterwards, and the host
  // must find the folder filled. It is off by default, so a fresh host lists one plugin, and that
  // one is disabled.
  PluginHost() {
    Json b = base_manifest("bundled-one", "1.2.0");
    b["enabledByDefault"] = false;
    write_plugin(builtin.path() / "bundled-one", b);
  }
  void start() {
    host.emplace(HostOptions{.data_dir = data.path(), .env = {{"KIVO_DESKTOP_BUILTIN_PLUGINS_DIR", builtin.path().string()}}});
    host->handshake();
  }
  // The old process is finished and gone before the new one opens the same data folder, so two
  // hosts never work on it together.
  void restart() {
    host->finish();
    host.reset();
    start();
  }
  void SetUp() override { start(); }
  fs::path plugins() const { return data.path() / "plugins"; }
  // Returns a copy of the listed entry, or null for an unknown id. Indexing that null gives
  // another null, so an expectation such as find("acme")["version"] fails as a mismatch instead of
  // throwing.
  Json find(const std::string& id) {
    // The reply gets a name because a loop over a part of a temporary would, before C++23, run
    // over an object that is already destroyed.
    const Json listed = host->call("plugins.list");
    for (const auto& p : listed["plugins"])
      if (p["id"] == id) return p;
    return nullptr;
  }
  fs::path src(const std::string& name) const { return work.path() / name; }

  // Declared before the host, so they are destroyed after it: the process goes first, then the
  // folders it works in.
  TempDir builtin, data, work;
  std::optional<HostProcess> host;
};

// One long story about a single plugin. The steps build on each other: the scope, permissions and
// auto-update set in the first half are what the upgrade must keep or compare against, so moving a
// step changes later expectations.
TEST_F(PluginHost, FolderInstallUpgradeAndLocalLifecycle) {
  Json m = base_manifest("acme", "1.0.0");
  m["permissions"] = {"ui.theme"};
  m["i18n"] = {{"zh-CN", {{"name", "阿克米"}}}};
  m["contributes"] = {{"themes", {{{"id", "night"}, {"label", "Night"}, {"path", "night.css"}}}}};
  // The node_modules file is there to be left out: the copy must contain night.css but no
  // node_modules folder.
  write_plugin(src("v1"), m, {{"night.css", "body{}"}, {"node_modules/x/y.js", "x"}});

  Json r = host->call("plugins.installFromPath", {{"path", src("v1").string()}})["result"];
  EXPECT_EQ(r["upgraded"], false);
  // On a first install there is nothing to compare with, so the difference is the full list of
  // requested permissions.
  EXPECT_EQ(r["permissionDiff"], Json::array({"ui.theme"}));
  EXPECT_EQ(r["plugin"]["status"], "ready");
  EXPECT_EQ(r["plugin"]["source"], "installed");
  EXPECT_EQ(r["plugin"]["capabilities"], Json::array({"themes"}));
  EXPECT_EQ(r["plugin"]["autoUpdate"], false);
  EXPECT_EQ(r["plugin"]["path"], (plugins() / "installed" / "acme").string());
  EXPECT_TRUE(fs::exists(plugins() / "installed" / "acme" / "night.css"));
  EXPECT_FALSE(fs::exists(plugins() / "installed" / "acme" / "node_modules"));
  EXPECT_TRUE(fs::is_directory(plugins() / "data" / "acme"));
  // Kept for the upgrade below, which must report this same time and not its own.
  const std::string installed_at = r["plugin"]["installedAt"];
  EXPECT_TRUE(installed_at.ends_with("+00:00")) << installed_at;

  EXPECT_EQ(host->call("plugins.disable", {{"id", "acme"}})["plugin"]["status"], "disabled");
  EXPECT_EQ(host->call("plugins.enable", {{"id", "acme"}})["plugin"]["status"], "ready");
  // An unknown id is not an error here: the reply carries a null plugin.
  EXPECT_EQ(host->call("plugins.enable", {{"id", "nobody"}}), (Json{{"plugin", nullptr}}));
  // The two spellings differ in the trailing slash. They are brought to one form and then merged,
  // which leaves the single entry "/w/p".
  const Json scoped = host->call("plugins.setScope", {{"id", "acme"}, {"mode", "projects"}, {"projects", {"/w/p/", "/w/p"}}});
  EXPECT_EQ(scoped["plugin"]["scope"], (Json{{"mode", "projects"}, {"projects", {"/w/p"}}}));
  // Grants are added behind the existing ones and repeats are dropped: ["ui.theme"] plus ["a",
  // "a", "b"] gives ["ui.theme", "a", "b"]. The names need not appear in the manifest.
  EXPECT_EQ(host->call("plugins.grantPermissions", {{"id", "acme"}, {"permissions", {"a", "a", "b"}}})["plugin"]["permissions"],
            Json::array({"ui.theme", "a", "b"}));
  EXPECT_EQ(host->call("plugins.revokePermissions", {{"id", "acme"}, {"permissions", {"a"}}})["plugin"]["permissions"],
            Json::array({"ui.theme", "b"}));
  EXPECT_EQ(host->call("plugins.getPermissions", {{"id", "acme"}}), (Json{{"permissions", {"ui.theme", "b"}}}));
  EXPECT_EQ(host->call("plugins.getPermissions", {{"id", "x"}}), (Json{{"permissions", Json::array()}}));
  EXPECT_EQ(host->call("plugins.setAutoUpdate", {{"id", "acme"}, {"enabled", true}})["plugin"]["autoUpdate"], true);
  EXPECT_EQ(host->call("plugins.setLocale", Json::object()), (Json{{"ok", true}, {"locale", "en"}}));
  // The word is recognised despite the blanks and capitals, and the reply names the resulting
  // locale, not "auto".
  EXPECT_EQ(host->call("plugins.setLocale", {{"locale", " AUTO "}})["locale"], "en");
  // The locale is echoed with its underscore, yet the lookup below finds the manifest's "zh-CN"
  // entry, so the two spellings must match.
  EXPECT_EQ(host->call("plugins.setLocale", {{"locale", "zh_CN"}})["locale"], "zh_CN");
  EXPECT_EQ(find("acme")["name"], "阿克米");
  host->call("plugins.setLocale", {{"locale", "en"}});
  EXPECT_EQ(find("acme")["name"], "阿克米");  // "en" has no entry: falls back to zh-CN

  // Upgrade: a backup of 1.0.0, the first install time, scope and auto-update kept.
  m["version"] = "1.0.1";
  m["permissions"] = {"ui.theme", "ui.view"};
  m["contributes"]["views"] = {{{"id", "v"}, {"title", "V"}, {"entry", "index.js"}}};
  write_plugin(src("v2"), m, {{"night.css", "body{}"}});
  // An explicit grant list must cover what the manifest asks for. Here ui.view is missing, so the
  // upgrade is refused before it replaces anything, and 1.0.0 is still listed afterwards.
  expect_plugin_error(host->call_error("plugins.installFromPath",
                                {{"path", src("v2").string()}, {"grantedPermissions", {"ui.theme"}}}),
               1013, "PLUGIN_PERMISSION_DENIED: missing grant for ui.view", "PLUGIN_PERMISSION_DENIED");
  EXPECT_EQ(find("acme")["version"], "1.0.0");
  r = host->call("plugins.installFromPath", {{"path", src("v2").string()}, {"enable", false}})["result"];
  EXPECT_EQ(r["upgraded"], true);
  // The difference holds what is new in this version: ui.theme was already granted to 1.0.0, so
  // ui.view alone remains.
  EXPECT_EQ(r["permissionDiff"], Json::array({"ui.view"}));
  EXPECT_EQ(r["plugin"]["installedAt"], installed_at);
  EXPECT_EQ(r["plugin"]["scope"]["mode"], "projects");
  EXPECT_EQ(r["plugin"]["autoUpdate"], true);
  EXPECT_EQ(r["plugin"]["status"], "disabled");
  EXPECT_TRUE(fs::exists(plugins() / "cache" / "backup" / "acme" / "1.0.0" / "manifest.json"));
  // This installs 1.0.1 over 1.0.1. The same version is not an upgrade, so no backup folder for
  // 1.0.1 appears.
  r = host->call("plugins.installFromPath", {{"path", src("v2").string()}, {"grantedPermissions", {"ui.theme", 5}}})["result"];
  EXPECT_EQ(r["upgraded"], false);  // a list with a number counts as none: everything granted
  EXPECT_EQ(r["plugin"]["permissions"], Json::array({"ui.theme", "ui.view"}));
  EXPECT_FALSE(fs::exists(plugins() / "cache" / "backup" / "acme" / "1.0.1"));
  // The staging folder must be empty after the refused install as well as after the successful
  // ones.
  EXPECT_TRUE(fs::is_empty(plugins() / "cache" / "download"));

  // The registry survives a restart with the display language of the settings.
  host->call("settings.set", {{"language", "zh-CN"}});
  restart();
  EXPECT_EQ(find("acme")["version"], "1.0.1");
  host->call("settings.set", {{"language", "zh-CN"}});
  EXPECT_EQ(find("acme")["name"], "阿克米");

  // Put there by hand so that uninstall has a log to remove along with the program and data
  // folders.
  testing::spit(plugins() / "logs" / "acme.log", "log");
  EXPECT_EQ(host->call("plugins.uninstall", {{"id", "acme"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(plugins() / "installed" / "acme"));
  EXPECT_FALSE(fs::exists(plugins() / "data" / "acme"));
  EXPECT_FALSE(fs::exists(plugins() / "logs" / "acme.log"));
  // A second uninstall finds nothing and answers false instead of failing.
  EXPECT_EQ(host->call("plugins.uninstall", {{"id", "acme"}}), (Json{{"ok", false}}));
}

TEST_F(PluginHost, RefusedInstallsTouchNothing) {
  expect_plugin_error(host->call_error("plugins.installFromPath", Json::object()), 1002, "path required", "INVALID_PARAMS");
  expect_plugin_error(host->call_error("plugins.installFromPath", {{"path", src("none").string()}}), 1009,
               "PLUGIN_INVALID: package path missing", "PLUGIN_INVALID");
  // The source folder has an ordinary name; the id alone is bad. Since the id names the target
  // folder, plugins/installed/../../evil would end up directly in the data folder, outside
  // plugins.
  write_plugin(src("evil"), base_manifest("../../evil"));
  expect_plugin_error(host->call_error("plugins.installFromPath", {{"path", src("evil").string()}}), 1009,
               "PLUGIN_INVALID: plugin id \"../../evil\" is not a safe folder name", "PLUGIN_INVALID");
  Json main_out = base_manifest("outer");
  main_out["main"] = "/etc/passwd";
  write_plugin(src("outer"), main_out);
  expect_plugin_error(host->call_error("plugins.installFromPath", {{"path", src("outer").string()}}), 1009,
               "PLUGIN_INVALID: main entry must lie inside the plugin folder", "PLUGIN_INVALID");
  write_plugin(src("link"), base_manifest("linked"));
  fs::create_symlink("/etc/passwd", src("link") / "passwd");
  expect_plugin_error(host->call_error("plugins.installFromPath", {{"path", src("link").string()}}), 1009,
               "PLUGIN_INVALID: symlinks are not allowed", "PLUGIN_INVALID");
  // Checked once after all the refusals, so a leftover from any of them shows here.
  EXPECT_TRUE(fs::is_empty(plugins() / "installed"));
  EXPECT_TRUE(fs::is_empty(plugins() / "cache" / "download"));
  EXPECT_EQ(host->call("plugins.list")["plugins"].size(), 1u);  // the built-in one
}

TEST_F(PluginHost, PackagesStoredOnlyWithChecksums) {
  // The entries lie under a leading "pkg-2.0.0/" folder. The install takes that folder off, so
  // index.js lands directly in installed/pkg.
  const std::string good = plugin_package(base_manifest("pkg", "2.0.0"), "pkg-2.0.0/");
  spit(src("good.kivoplug"), good);
  const std::string digest = hash::sha256_hex(good);
  // The expected sum is sent in capitals to show that the comparison ignores letter case.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Json r = host->call("plugins.installFromPackage", {{"path", src("good.kivoplug").string()}, {"expectedShasum", upper}});
  EXPECT_EQ(r["result"]["plugin"]["version"], "2.0.0");
  EXPECT_TRUE(fs::exists(plugins() / "installed" / "pkg" / "index.js"));

  // A wrong checksum has its own code, 1012, while the malformed packages below give 1009.
  for (const std::string& sum : {std::string(""), std::string(64, '0')})
    expect_plugin_error(host->call_error("plugins.installFromPackage", {{"path", src("good.kivoplug").string()}, {"expectedShasum", sum}}),
                 1012, "PLUGIN_INTEGRITY: checksum mismatch", "PLUGIN_INTEGRITY");

  // Each row reaches a different check. A zip needs at least its 22-byte end record, so 21 bytes
  // are too small, while 25 pass the size check and fail for want of a manifest. The last row
  // holds two manifests with different versions, which must be refused rather than settled by
  // picking one.
  struct {
    std::string name, bytes, message;
  } bad[] = {
      {"deflate", zip_bytes({{"manifest.json", base_manifest("d").dump(), 8}}), "PLUGIN_INVALID: only store-compressed kivoplug supported"},
      {"dots", plugin_package(base_manifest("dots"), "", {{"../evil.js", "x"}}), "PLUGIN_INVALID: path traversal is not allowed"},
      {"small", std::string(21, 'x'), "PLUGIN_INVALID: zip too small"},
      {"empty", std::string(25, 'x'), "PLUGIN_INVALID: manifest.json missing in package"},
      {"twice", plugin_package(base_manifest("pkg", "2.0.0"), "", {{"manifest.json", base_manifest("pkg", "6.6.6").dump()}}),
       "PLUGIN_INVALID: duplicate zip entry manifest.json"},
  };
  for (const auto& b : bad) {
    spit(src(b.name), b.bytes);
    expect_plugin_error(host->call_error("plugins.installFromPackage", {{"path", src(b.name).string()}}), 1009, b.message, "PLUGIN_INVALID");
  }
  // "../evil.js" could escape to the folder beside the package or to the one above the staging
  // folder, so both places are looked at.
  EXPECT_FALSE(fs::exists(work.path() / "evil.js"));
  EXPECT_FALSE(fs::exists(plugins() / "cache" / "evil.js"));
  EXPECT_TRUE(fs::is_empty(plugins() / "cache" / "download"));
  const Json listed = host->call("plugins.list");
  for (const auto& p : listed["plugins"])
    if (p["id"] == "pkg") { EXPECT_EQ(p["version"], "2.0.0"); }

  // A failed reinstall of the same version leaves the working copy in place.
  Json huge_theme = base_manifest("pkg", "2.0.0");
  write_plugin(src("pkgdir"), huge_theme);
  // The files are empty, so it is their number and not their size that gets the folder refused.
  for (int i = 0; i < 2001; ++i) spit(src("pkgdir") / "many" / std::to_string(i), "");
  expect_plugin_error(host->call_error("plugins.installFromPath", {{"path", src("pkgdir").string()}}), 1009,
               "PLUGIN_INVALID: too many files in package", "PLUGIN_INVALID");
  EXPECT_TRUE(fs::exists(plugins() / "installed" / "pkg" / "index.js"));
}

TEST_F(PluginHost, BuiltInAndDevelopmentPlugins) {
  Json b = find("bundled-one");
  EXPECT_EQ(b["source"], "builtin");
  EXPECT_EQ(b["bundled"], true);
  EXPECT_EQ(b["enabled"], false);
  EXPECT_EQ(b["status"], "disabled");
  // The message begins with PLUGIN_INVALID, but code and token are the general 1000 and INTERNAL,
  // so a caller that goes by the token sees no plugin-specific error.
  expect_plugin_error(host->call_error("plugins.uninstall", {{"id", "bundled-one"}}), 1000,
               "PLUGIN_INVALID: a bundled plugin cannot be uninstalled; disable it instead", "INTERNAL");
  host->call("plugins.enable", {{"id", "bundled-one"}});
  // A newer copy from elsewhere wins and counts as bundled.
  write_plugin(src("b13"), base_manifest("bundled-one", "1.3.0"));
  // The id decides: this copy comes from an ordinary folder, but it shares its id with a built-in
  // plugin and is therefore marked as bundled.
  EXPECT_EQ(host->call("plugins.installFromPath", {{"path", src("b13").string()}})["result"]["plugin"]["bundled"], true);
  // On this start the host meets the built-in 1.2.0 again, and it must not displace the installed
  // 1.3.0.
  restart();
  EXPECT_EQ(find("bundled-one")["version"], "1.3.0");
  EXPECT_EQ(find("bundled-one")["bundled"], true);

  // A development plugin runs from its own folder without being copied. Uninstalling it therefore
  // removes its data folder but must leave the source, which is the developer's work.
  const fs::path dev = write_plugin(src("dev"), base_manifest("devy", "0.1.0"));
  Json d = host->call("plugins.loadDev", {{"path", dev.string()}})["plugin"];
  EXPECT_EQ(d["source"], "dev");
  EXPECT_EQ(d["path"], dev.string());
  EXPECT_EQ(d["autoUpdate"], false);
  fs::create_directories(plugins() / "data" / "devy");
  EXPECT_EQ(host->call("plugins.uninstall", {{"id", "devy"}}), (Json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(dev / "manifest.json"));
  EXPECT_FALSE(fs::exists(plugins() / "data" / "devy"));

  Json no_main = base_manifest("nomain");
  no_main["main"] = "missing.js";
  write_plugin(src("nomain"), no_main);
  // A manifest whose main file is absent gives 1010, a load failure; a folder without a manifest
  // gives 1009.
  expect_plugin_error(host->call_error("plugins.loadDev", {{"path", src("nomain").string()}}), 1010,
               "PLUGIN_LOAD_FAILED: main entry missing", "PLUGIN_LOAD_FAILED");
  expect_plugin_error(host->call_error("plugins.loadDev", {{"path", work.path().string()}}), 1009,
               "PLUGIN_INVALID: manifest.json missing", "PLUGIN_INVALID");
}

TEST_F(PluginHost, DeclaredProvidersFollowTheLifecycle) {
  // The first provider mixes good and bad values: a fractional context window, an unknown thinking
  // level and a repeated one. The second leaves out apiStyle to show the default protocol.
  Json providers = {{{"id", "fast"}, {"name", "Fast"}, {"apiStyle", "anthropic_messages"},
                     {"models", {{{"id", "m1"}, {"contextWindow", 1.5}, {"thinkingLevels", {"high", "bogus", "low", "high"}}}}}},
                    {{"id", "free"}, {"name", "Free"}, {"authKind", "none"}, {"baseUrl", "https://api.example/v1"},
                     {"models", {{{"id", "m2"}, {"maxTokens", 1000}}}}}};
  write_plugin(src("p"), provider_manifest("acme", "1.0.0", providers));
  host->call("plugins.installFromPath", {{"path", src("p").string()}});
  // A second connection to the running host's database, so the rows are seen as stored and not as
  // the host reports them.
  Sql sql(data.path());
  EXPECT_EQ(sql.count("SELECT count(*) FROM providers"), 0);  // rows come with the next enable
  host->call("plugins.enable", {{"id", "acme"}});
  // The row id is built as plugin:<plugin id>:<provider id>. The style anthropic_messages becomes
  // the protocol anthropic, and a missing style becomes openai_compatible; the type is the same
  // for both.
  EXPECT_EQ(sql.texts("SELECT id || ' ' || protocol || ' ' || enabled || ' ' || owner_plugin_id || ' ' || type FROM providers ORDER BY id"),
            (std::vector<std::string>{"plugin:acme:fast anthropic 1 acme openai_compatible",
                                      "plugin:acme:free openai_compatible 1 acme openai_compatible"}));
  const Json config = Json::parse(sql.texts("SELECT config_json FROM providers WHERE id = 'plugin:acme:fast'")[0]);
  // 1.5 is no usable token count, so the default takes its place and the model is kept.
  EXPECT_EQ(config["models"][0]["contextWindow"], 128000);
  // From high, bogus, low, high the unknown level and the repeat are dropped, and the order of
  // first appearance stays.
  EXPECT_EQ(config["models"][0]["thinkingLevels"], Json::array({"high", "low"}));
  // The user's key survives a sync; the providers methods refuse to edit a plugin's row.
  host->call("providers.setSecret", {{"id", "plugin:acme:fast"}, {"secretValue", "sk-1"}});
  EXPECT_EQ(host->call_error("providers.delete", {{"id", "plugin:acme:fast"}})["message"],
            "PROVIDER_OWNED_BY_PLUGIN: provider plugin:acme:fast belongs to plugin acme");

  host->call("plugins.disable", {{"id", "acme"}});
  // Disabling switches the rows off but does not delete them, so the stored key still has its row
  // when the plugin is enabled again.
  EXPECT_EQ(sql.texts("SELECT enabled FROM providers ORDER BY id"), (std::vector<std::string>{"0", "0"}));

  // A new version without "free": the next enable drops its row and keeps fast's key.
  write_plugin(src("p2"), provider_manifest("acme", "1.1.0", Json::array({providers[0]})));
  host->call("plugins.installFromPath", {{"path", src("p2").string()}});
  host->call("plugins.enable", {{"id", "acme"}});
  EXPECT_EQ(sql.texts("SELECT id FROM providers"), (std::vector<std::string>{"plugin:acme:fast"}));
  EXPECT_EQ(host->call("providers.getSecret", {{"id", "plugin:acme:fast"}})["value"], "sk-1");

  // A user row under a plugin's id blocks that plugin's sync and stays as it was.
  sql.exec("INSERT INTO providers (id, name, auth_kind, created_at, updated_at) VALUES ('plugin:other:fast', 'Mine', 'api_key', 1, 1)");
  const fs::path dev = write_plugin(src("other"), provider_manifest("other", "1.0.0", Json::array({providers[0]})));
  host->call("plugins.loadDev", {{"path", dev.string()}});
  // Joining text with NULL gives NULL in SQL, so ifnull puts a dash for the missing owner. "Mine
  // -" shows that neither the name nor the owner was taken over.
  EXPECT_EQ(sql.texts("SELECT name || ' ' || ifnull(owner_plugin_id, '-') FROM providers WHERE id = 'plugin:other:fast'"),
            (std::vector<std::string>{"Mine -"}));

  EXPECT_EQ(host->call("plugins.uninstall", {{"id", "acme"}}), (Json{{"ok", true}}));
  EXPECT_EQ(sql.count("SELECT count(*) FROM providers WHERE owner_plugin_id = 'acme'"), 0);
  // The stored key's entry must go with the rows, or it would remain for a provider that no longer
  // exists.
  EXPECT_EQ(sql.count("SELECT count(*) FROM secrets_meta WHERE secret_ref LIKE 'secret:provider:plugin:acme:%'"), 0);
}

TEST_F(PluginHost, UnreadableRegistryKeepsItsBytesAndTheProviderRows) {
  write_plugin(src("p"), provider_manifest("acme", "1.0.0", {{{"id", "fast"}, {"name", "F"}, {"models", {{{"id", "m"}}}}}}));
  host->call("plugins.installFromPath", {{"path", src("p").string()}});
  // Needed because installing alone writes no provider rows, and this test is about whether they
  // survive.
  host->call("plugins.enable", {{"id", "acme"}});
  host->finish();
  host.reset();
  // Written while no host runs, so the next start is the first to meet the damaged file.
  spit(plugins() / "registry.json", "[{\"id\": broken");
  start();
  EXPECT_EQ(host->call("plugins.list")["plugins"].size(), 1u);  // only the built-in one
  // The copy's name has a varying ending, so it is found by its prefix and then compared byte for
  // byte.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(plugins()))
    if (e.path().filename().string().starts_with("registry.json.unreadable-"))
      kept = slurp(e.path()) == "[{\"id\": broken";
  EXPECT_TRUE(kept);
  Sql sql(data.path());
  // A registry that cannot be read does not prove that acme is gone, so this start must not clear
  // its rows.
  EXPECT_EQ(sql.count("SELECT count(*) FROM providers WHERE owner_plugin_id = 'acme'"), 1);
  // The next start reads the registry this one wrote and no longer knows acme: its rows go.
  restart();
  EXPECT_EQ(sql.count("SELECT count(*) FROM providers WHERE owner_plugin_id = 'acme'"), 0);
}

TEST_F(PluginHost, OnboardingCountsInstalledPlugins) {
  // Reads the done flag afresh at each call through the current host, so it also works after the
  // host is replaced. A missing step counts as not done.
  auto plugin_step = [&] {
    const Json onboarding = host->call("app.getOnboarding");
    for (const auto& s : onboarding["steps"])
      if (s["id"] == "plugin") return s["done"].get<bool>();
    return false;
  };
  EXPECT_TRUE(plugin_step());  // the built-in plugin counts
  // restart() will not do here, because start() would pass the built-in folder again.
  host->finish();
  host.reset();
  host.emplace(HostOptions{.data_dir = data.path(), .env = {{"KIVO_DESKTOP_BUILTIN_PLUGINS_DIR", std::nullopt}}});
  host->handshake();
  EXPECT_FALSE(plugin_step());
  // The built-in plugin's entry is gone from the file itself, not merely left out of the
  // onboarding count.
  EXPECT_EQ(slurp(plugins() / "registry.json"), "[]");
}

}  // namespace
}  // namespace kivo::testing
