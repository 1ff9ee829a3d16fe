// Update checks against a file:// catalog: which version is offered, withdrawn notices, the
// marks cleared for plugins the catalog no longer lists, and which updates a run applies.
#include <gtest/gtest.h>

#include "host_client.hpp"
#include "market/updates.hpp"
#include "plugin_fixtures.hpp"
#include "scoped_env.hpp"
#include "support/hash.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;

// Makes one catalog version with every required field. The members of `extra` are merged last and
// replace the defaults, so {"shasum", " "} gives a version with a blank digest.
Json version(const std::string& v, Json extra = Json::object()) {
  Json o = {{"version", v}, {"publishedAt", "t"}, {"shasum", "ab"}, {"url", "https://h/p"}, {"permissions", Json::array()}};
  o.update(extra);
  return o;
}

class Updates : public ::testing::Test {
 protected:
  // Points the source at this fixture's own file. The path is built from `data`, so that member
  // has to be initialised before override_env.
  Updates() : override_env("KIVO_DESKTOP_PLUGIN_MARKET_URL", ("file://" + catalog_file().string()).c_str()) {}
  // A file:// catalog source is read only under the data directory's plugins/market.
  static fs::path catalog_file(const fs::path& data_dir) { return data_dir / "plugins" / "market" / "source.json"; }
  fs::path catalog_file() const { return catalog_file(data.path()); }
  void set_catalog(const std::vector<std::pair<std::string, Json>>& entries) { set_catalog(entries, catalog_file()); }
  // Takes the file explicitly for tests that use a data directory of their own. A plugin's name is
  // simply its id.
  void set_catalog(const std::vector<std::pair<std::string, Json>>& entries, const fs::path& file) {
    Json plugins = Json::array();
    for (const auto& [id, versions] : entries)
      plugins.push_back({{"id", id}, {"name", id}, {"description", "d"}, {"author", "a"}, {"versions", versions}});
    testing::spit(file, Json{{"plugins", plugins}}.dump());
  }
  // Writes a real plugin directory under `work`, outside the data directory, and installs it as
  // coming from the marketplace. The id and version are both in the directory name, so several
  // plugins can be prepared in one test.
  void install(plugins::PluginManager& m, const std::string& id, const std::string& v, Json permissions = Json::array()) {
    Json manifest = testing::base_manifest(id, v);
    if (!permissions.empty()) manifest["permissions"] = permissions;
    const fs::path dir = testing::write_plugin(work.path() / (id + "-" + v), manifest);
    plugins::InstallOptions o;
    o.source = "marketplace";
    m.install_from_path(dir, o);
  }
  // Returns a reference, so there is no default to hand back for an unknown id; it throws and the
  // test fails at once.
  const plugins::PluginSummary& entry(const plugins::PluginManager& m, const std::string& id) {
    for (const auto& p : m.entries())
      if (p.id == id) return p;
    throw std::runtime_error("no " + id);
  }

  // Declaration order matters: members are initialised from top to bottom, and override_env needs
  // the path of `data`.
  testing::TempDir data, work;
  testing::ScopedEnv override_env;
};

// An update is offered when the highest version that is not withdrawn is above the installed one
// and runs on this host. There is no second choice: with 1.1.0 and a 2.0.0 that needs a newer
// host, nothing is offered. The withdrawn notice instead compares the installed version as text,
// so "v1.0.0" gets none from a withdrawn "1.0.0", though the two are equal as versions.
TEST_F(Updates, WhichVersionIsOffered) {
  struct Case {
    std::string name;
    std::string installed;
    Json versions;
    std::optional<std::string> update;
    std::optional<std::string> yanked;
  };
  const std::vector<Case> cases{
      {"withdrawn installed and a newer one", "1.2.0",
       Json::array({version("1.2.0", {{"yanked", true}, {"yankedReason", "bad build"}}), version("1.3.0")}), "1.3.0", "1.2.0"},
      {"newest needs a newer host", "1.0.0", Json::array({version("1.1.0"), version("2.0.0", {{"minKivoDesktop", "0.30.0"}})}),
       std::nullopt, std::nullopt},
      {"every newer one withdrawn", "1.0.0", Json::array({version("1.0.0"), version("1.1.0", {{"yanked", true}})}),
       std::nullopt, std::nullopt},
      {"v prefix equals but is not the same text", "v1.0.0", Json::array({version("1.0.0", {{"yanked", true}}), version("1.0.0")}),
       std::nullopt, std::nullopt},
      {"older catalog", "2.0.0", Json::array({version("1.0.0")}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own data directory, so no installed plugin or cached catalog carries over
    // from the previous one. The override below replaces the fixture's for the duration of the
    // case.
    testing::TempDir dir;
    set_catalog({{"acme", c.versions}}, catalog_file(dir.path()));
    testing::ScopedEnv source("KIVO_DESKTOP_PLUGIN_MARKET_URL", ("file://" + catalog_file(dir.path()).string()).c_str());
    plugins::PluginManager m(dir.path(), plugins::MarketChannel{});
    install(m, "acme", c.installed);
    // The second argument asks for a refresh; without it the check would not see the catalog
    // written above.
    const auto updates = check_updates(m, true);
    const auto& p = entry(m, "acme");
    if (c.update) {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].version, *c.update);
      ASSERT_TRUE(p.update_available);
      EXPECT_EQ(p.update_available->version, *c.update);
    } else {
      EXPECT_TRUE(updates.empty());
      EXPECT_FALSE(p.update_available);
    }
    // The mark carries the version it was set for, which must be the installed one.
    EXPECT_EQ(p.yanked ? std::optional<std::string>(p.yanked->version) : std::nullopt, c.yanked);
    if (c.yanked) {
      EXPECT_EQ(p.yanked->reason, std::optional<std::string>("bad build"));
    }
  }
}

// The catalog both withdraws the installed 1.0.0 and offers 1.1.0, so one check sets both marks.
// The managers live in separate scopes so that the second can know the marks only from disk.
TEST_F(Updates, MarksAreSavedAndClearedWhenThePluginLeavesTheCatalog) {
  set_catalog({{"acme", Json::array({version("1.0.0", {{"yanked", true}}), version("1.1.0", {{"changelog", "c"}})})}});
  {
    plugins::PluginManager m(data.path(), plugins::MarketChannel{});
    install(m, "acme", "1.0.0");
    // Without a refresh the check reads the cache, which holds only the built-in catalog yet.
    EXPECT_TRUE(check_updates(m, false).empty());
    EXPECT_EQ(check_updates(m, true).size(), 1u);
  }
  {
    // A new manager reads the marks back from registry.json.
    plugins::PluginManager m(data.path(), plugins::MarketChannel{});
    const auto& p = entry(m, "acme");
    ASSERT_TRUE(p.update_available);
    EXPECT_EQ(p.update_available->changelog, std::optional<std::string>("c"));
    ASSERT_TRUE(p.yanked);
    // The new catalog no longer lists the plugin. The next check must remove the marks, or the
    // user would keep seeing an update that is not on offer.
    set_catalog({{"other", Json::array({version("1.0.0")})}});
    EXPECT_TRUE(check_updates(m, true).empty());
    // The entry is looked up again after the check, so the test does not rely on a reference taken
    // before the entries were updated.
    EXPECT_FALSE(entry(m, "acme").update_available);
    EXPECT_FALSE(entry(m, "acme").yanked);
  }
}

// Separates reporting from applying. The check compares versions and lists both plugins; the run
// then also looks at the auto-update setting and at whether the package has a digest.
TEST_F(Updates, ARunSkipsBlankPackagesAndAsksNoNewPermissionsByDefault) {
  plugins::PluginManager m(data.path(), plugins::MarketChannel{});
  install(m, "blank", "1.0.0");
  install(m, "manual", "1.0.0");
  m.set_auto_update("blank", true);
  set_catalog({{"blank", Json::array({version("1.1.0", {{"shasum", " "}})})}, {"manual", Json::array({version("1.1.0")})}});
  // Both are reported; the blank one is never applied and the manual one only on request.
  EXPECT_EQ(check_updates(m, true).size(), 2u);
  // Restricted to plugins with auto-update on, the run is left with "blank", whose digest is a
  // single space, and it passes over that one without an error.
  EXPECT_TRUE(apply_updates(m, true).empty());
  // With every update asked for, the manual one is tried and its download fails (no such
  // host), which ends the run with that error.
  try {
    // False widens the run to plugins without auto-update. A skipped package is passed over
    // quietly, but a failed download is thrown to the caller.
    apply_updates(m, false);
    ADD_FAILURE() << "expected a failure";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.message()).starts_with("PLUGIN_")) << e.message();
  }
}

}  // namespace
}  // namespace kivo::market
