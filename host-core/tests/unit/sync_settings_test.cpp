// The sync settings record, error recording and the manifest maps.
#include <gtest/gtest.h>

#include "db/kv.hpp"
#include "projects_fixture.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"
#include "sync/manifest_maps.hpp"
#include "sync/settings.hpp"
#include "sync_state_fixture.hpp"

namespace kivo::sync {
namespace {

using testing::test_config;
using testing::test_vault_header;

// Works beneath the typed loader: stored and store exchange raw JSON under the namespace and key
// that load_config reads, so a test can inspect the exact record save_config wrote or plant one it
// would never write.
class SyncSettings : public testing::ProjectsDb {
 protected:
  // Dereferences without a check, so a record has to be in place before the call.
  Json stored() { return *db::kv_get(conn(), kSettingsNamespace, kSettingsKey); }
  void store(const Json& v) { db::kv_set(conn(), kSettingsNamespace, kSettingsKey, v); }
  // Folds the outcome of load_config into one comparable string: "loaded", the bare message when
  // the error has no causes, or the message and its first cause joined by " / ". Further causes
  // are dropped.
  std::string load_error() {
    try {
      load_config(conn());
    } catch (const Error& e) {
      return e.causes().empty() ? e.message() : e.message() + " / " + e.causes().front();
    }
    return "loaded";
  }
};

TEST_F(SyncSettings, RoundTripWritesEveryKeyAndDefaultsMissingOptionals) {
  // An empty store is not an error; it gives no config at all.
  EXPECT_FALSE(load_config(conn()));
  StoredConfig c = test_config();
  // The containers get entries because an empty one would compare equal after the round trip even
  // if its contents were never written.
  c.project_group_mappings["project-group:x"] = {"/a", "/b"};
  c.plugin_intents["p"] = Json{{"name", "P"}};
  c.recovery_points = {"recovery-1.bin"};
  save_config(conn(), c);
  const Json v = stored();
  // The count pins the shape of the record, so adding or removing a stored key means changing this
  // number too.
  EXPECT_EQ(v.size(), 31u);
  // Unset optionals are written as null rather than left out, which keeps the key count the same
  // whether or not they have a value.
  for (const char* k : {"missingObjectStatus", "lastError", "lastErrorCode", "lastRunAt", "nextRetryAt"}) {
    EXPECT_TRUE(v.at(k).is_null()) << k;
  }
  EXPECT_EQ(*load_config(conn()), c);

  // Minimal record: optional keys missing take their defaults.
  Json minimal = v;
  // These keys may be absent altogether, unlike `paused`, whose absence is refused in
  // RefusedRecords.
  for (const char* k : {"remoteMode", "retryCount", "lastRunAt", "lastSuccessAt", "projectMappings",
                        "projectGroupMappings", "dismissed", "pluginIntents", "recoveryPoints", "missingObjectStatus"}) {
    minimal.erase(k);
  }
  store(minimal);
  const StoredConfig m = *load_config(conn());
  EXPECT_EQ(m.remote_mode, RemoteMode::strict);
  EXPECT_EQ(m.retry_count, 0u);
  EXPECT_TRUE(m.project_group_mappings.empty());
  EXPECT_TRUE(m.recovery_points.empty());
  // A missing device id is a fresh one at each load.
  minimal.erase("deviceId");
  store(minimal);
  // Two loads giving two ids shows that load_config does not write the generated id back. A caller
  // that needs a stable id has to save the config it received.
  const std::string a = load_config(conn())->device_id;
  EXPECT_TRUE(uuid::is_uuid(a));
  EXPECT_NE(a, load_config(conn())->device_id);
}

// Each case damages one key of an otherwise valid record, so the error can only come from that
// key. A wrong version or format fails with a message alone, while a badly typed or missing field
// fails as a decode error with the detail in its cause.
TEST_F(SyncSettings, RefusedRecords) {
  const Json good = config_to_json(test_config());
  struct Case {
    const char* key;
    Json value;  // null erases the key
    // Separates a missing key from one set to null. For `paused` the two give different errors: a
    // missing field, and an invalid type.
    bool erase;
    const char* error;
  } cases[] = {
      {"version", 2, false, "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings"},
      {"format", "kivo-desktop-config-vault", false, "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings"},
      {"paused", nullptr, true, "decode config sync settings / missing field `paused`"},
      {"paused", nullptr, false, "decode config sync settings / invalid type: null, expected a boolean"},
      {"remoteMode", "AppendOnly", false,
       "decode config sync settings / unknown variant `AppendOnly`, expected `strict` or `appendOnly`"},
      {"retryCount", -1, false, "decode config sync settings / invalid value: integer `-1`, expected u32"},
      {"missingObjectStatus", 70000, false, "decode config sync settings / invalid value: integer `70000`, expected u16"},
      {"categories", Json{{"skills", "yes"}}, false,
       "decode config sync settings / invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the damage of one case out of the next.
    Json v = good;
    if (c.erase) {
      v.erase(c.key);
    } else {
      v[c.key] = c.value;
    }
    store(v);
    EXPECT_EQ(load_error(), c.error) << c.key;
  }
  // Null is accepted here because the field is optional; the same null in `paused` is refused
  // above.
  Json nullable = good;
  nullable["lastRunAt"] = nullptr;
  store(nullable);
  EXPECT_EQ(load_error(), "loaded");
}

TEST(SyncSettingsInput, FirstConfigurationAndReconfiguration) {
  // Surrounding blanks are trimmed from the endpoint, but its trailing slash stays.
  StoredConfig first = config_from_input(std::nullopt, Json{{"endpoint", "  https://d.example/dav/ "}},
                                         test_vault_header("v1"));
  EXPECT_EQ(first.endpoint, "https://d.example/dav/");
  EXPECT_EQ(first.device_label, "This device");
  EXPECT_EQ(first.remote_mode, RemoteMode::strict);
  EXPECT_TRUE(first.automatic_sync && first.enabled && !first.paused);
  EXPECT_FALSE(first.include_secrets || first.include_memory);
  EXPECT_EQ(first.categories, default_categories());
  EXPECT_EQ(first.vault_id, "v1");
  EXPECT_TRUE(uuid::is_uuid(first.device_id));

  // Asking for memory and credentials is not enough: both come out false while include_memory and
  // include_secrets are false. The unknown name is dropped, and the non-boolean value for plugins
  // leaves that category on.
  const Json cats{{"memory", true}, {"credentials", true}, {"skills", false}, {"nonsense", false}, {"plugins", "x"}};
  StoredConfig c = config_from_input(std::nullopt, Json{{"endpoint", "e"}, {"categories", cats}}, test_vault_header("v"));
  EXPECT_FALSE(c.categories.at("memory"));
  EXPECT_FALSE(c.categories.at("credentials"));
  EXPECT_FALSE(c.categories.at("skills"));
  EXPECT_TRUE(c.categories.at("plugins"));
  EXPECT_FALSE(c.categories.contains("nonsense"));

  StoredConfig old = first;
  old.last_run_at = "2026-01-01T00:00:00+00:00";
  old.retry_count = 3;
  old.paused = true;
  old.missing_object_status = 502;
  old.last_error = "x";
  old.last_error_code = "ERROR";
  old.dismissed["a:b"] = "d";
  // Values the input omits come from the existing config, including the pause and the retry count,
  // but the last error is cleared. A null remoteMode is accepted instead of being refused as an
  // unsupported mode.
  StoredConfig again = config_from_input(old, Json{{"remoteMode", nullptr}, {"deviceLabel", "Laptop"}},
                                         test_vault_header("v1"));
  EXPECT_EQ(again.device_id, old.device_id);
  EXPECT_EQ(again.endpoint, old.endpoint);
  EXPECT_EQ(again.retry_count, 3u);
  EXPECT_TRUE(again.paused);
  EXPECT_EQ(again.missing_object_status, 502);
  EXPECT_EQ(again.dismissed, old.dismissed);
  EXPECT_FALSE(again.last_error || again.last_error_code);
  // An existing config with an empty device id is given a new one instead of passing the empty id
  // on.
  old.device_id = "";
  EXPECT_NE(config_from_input(old, Json::object(), test_vault_header("v1")).device_id, "");

  auto error_of = [](const std::optional<StoredConfig>& existing, const Json& input) -> std::string {
    try {
      config_from_input(existing, input, test_vault_header("v"));
    } catch (const Error& e) {
      return e.message();
    }
    return "ok";
  };
  // The input wins over the stored endpoint even when blank, so a valid existing endpoint does not
  // rescue this call.
  EXPECT_EQ(error_of(first, Json{{"endpoint", "   "}}), "CONFIG_SYNC_INVALID: endpoint and device label are required");
  // Both the missing endpoint and the mode are wrong here; the endpoint is reported, so its check
  // comes first.
  EXPECT_EQ(error_of(std::nullopt, Json{{"remoteMode", "bogus"}}),
            "CONFIG_SYNC_INVALID: endpoint and device label are required");
  // Mode names match by exact case, and parse_remote_mode does not trim them as the endpoint is
  // trimmed.
  EXPECT_EQ(error_of(std::nullopt, Json{{"endpoint", "e"}, {"remoteMode", "appendonly"}}),
            "CONFIG_SYNC_INVALID: unsupported WebDAV sync mode");
  EXPECT_EQ(parse_remote_mode("appendOnly"), RemoteMode::append_only);
  EXPECT_THROW(parse_remote_mode(" strict"), Error);
}

TEST(SyncSettingsInput, SelectionAndOverrides) {
  StoredConfig c = test_config();
  c.categories = {{"skills", false}};
  c.include_secrets = true;
  const CategorySelection s = selection(c);
  EXPECT_FALSE(s.is_selected("skills"));
  // A category missing from the map counts as selected. Memory is missing too, yet stays off
  // because include_memory is false; credentials follow include_secrets in the same way.
  EXPECT_TRUE(s.is_selected("providers"));
  EXPECT_FALSE(s.is_selected("memory"));
  EXPECT_TRUE(s.categories.at("credentials"));

  c.project_mappings = {{"project:a", "/same"}, {"project:b", "/same"}};
  c.project_group_mappings = {{"project-group:1", {"/g1", "/g2"}}, {"project-group:2", {"/g2"}}};
  // The stored maps go from identity to path and the overrides go from path to identity, so two
  // identities can claim one path. The one that sorts last wins: "/same" goes to project:b and
  // "/g2" to project-group:2.
  const auto o = identity_overrides(c);
  EXPECT_EQ(o.projects.at("/same"), "project:b");
  EXPECT_EQ(o.groups.at("/g1"), "project-group:1");
  EXPECT_EQ(o.groups.at("/g2"), "project-group:2");
}

TEST(SyncErrors, MarkErrorCodes) {
  // The text after the prefix can outrank the prefix: a LOCKED message that mentions
  // authentication becomes AUTH_REQUIRED, and one that timed out becomes OFFLINE. The choice
  // matters to the schedule, where LOCKED, AUTH_REQUIRED and UNSUPPORTED_SERVER hold automatic
  // runs back, while the other codes wait only for the back-off.
  const std::pair<const char*, const char*> table[] = {
      {"CONFIG_SYNC_UNSUPPORTED: remote head format is not supported", "UNSUPPORTED_SERVER"},
      {"CONFIG_SYNC_REDIRECT: use the direct WebDAV endpoint", "UNSUPPORTED_SERVER"},
      {"CONFIG_SYNC_CONFLICT: skill package resource was edited locally", "CONFLICT"},
      {"CONFIG_SYNC_CRYPTO: authentication failed", "AUTH_REQUIRED"},
      {"CONFIG_SYNC_SERVER: WebDAV get returned 401 Unauthorized", "AUTH_REQUIRED"},
      {"CONFIG_SYNC_LOCKED: needs authentication", "AUTH_REQUIRED"},
      {"CONFIG_SYNC_LOCKED: request timed out", "OFFLINE"},
      {"CONFIG_SYNC_NETWORK: connection refused", "OFFLINE"},
      {"CONFIG_SYNC_LOCKED: WebDAV app password is not available", "LOCKED"},
      {"config_sync_unsupported: lower case", "ERROR"},
      {"anything else", "ERROR"},
  };
  for (const auto& [message, code] : table) {
    StoredConfig c = test_config();
    mark_error(c, message);
    EXPECT_EQ(c.last_error_code, code) << message;
    EXPECT_EQ(c.last_error, message);
  }
  StoredConfig c = test_config();
  std::string long_text;
  // 600 characters make 1200 bytes; the stored text is cut to 1000 bytes, which is 500 of these
  // characters.
  for (int i = 0; i < 600; ++i) long_text += "\xC3\xA9";  // é, two bytes each
  mark_error(c, long_text);
  EXPECT_EQ(c.last_error->size(), 1000u);
  c.retry_count = 4;
  c.next_retry_at = "x";
  c.last_success_at = "s";
  // Clearing also resets the back-off and retry count, but keeps the last success, from which the
  // periodic run is timed.
  clear_error(c);
  EXPECT_FALSE(c.last_error || c.last_error_code || c.next_retry_at);
  EXPECT_EQ(c.retry_count, 0u);
  EXPECT_EQ(c.last_success_at, "s");
}

PortableEntity ent(const char* domain, const char* id, const char* content) {
  // The id doubles as the label, so an id ending in ":local" made here lacks the " (local)" label
  // of a real conflict side.
  return entity(domain, id, id, Json{{"c", content}}, false, false, false, {});
}

// One side of a conflict as the merge makes it: id and label both name the side.
PortableEntity side(const char* domain, const std::string& id, const std::string& side, const char* content) {
  // For example, id "x" and side "local" give the id "x:local" and the label "x (local)".
  return entity(domain, id + ":" + side, id + " (" + side + ")", Json{{"c", content}}, false, false, false, {});
}

TEST(SyncManifestMaps, KeysAndComparison) {
  RevisionManifest m;
  // The two plain "x" entities share a key and the later one wins, so five entities give four
  // keys. The logical map also folds both sides into "x", leaving that and the application entity.
  m.entities = {ent("mcp", "x", "1"), side("mcp", "x", "local", "2"), side("mcp", "x", "remote", "3"),
                ent("mcp", "x", "4"), ent("application", "application", "a")};
  const auto plain = manifest_map(m);
  EXPECT_EQ(plain.size(), 4u);
  EXPECT_EQ(plain.at({"mcp", "x"}).payload["c"], "4");
  // Keys sort by domain first, so the application entity leads although it was added last.
  EXPECT_EQ(plain.begin()->first.first, "application");
  const auto logical = logical_manifest_map(m);
  EXPECT_EQ(logical.size(), 2u);
  EXPECT_EQ(logical.at({"mcp", "x"}).payload["c"], "4");
  EXPECT_EQ(conflict_base_id("a:local"), "a");
  EXPECT_EQ(conflict_base_id("a:remote"), "a");
  // A bare suffix yields an empty base id, which differs from the nullopt given when there is no
  // side suffix.
  EXPECT_EQ(conflict_base_id(":local"), "");
  EXPECT_EQ(conflict_base_id("a:locals"), std::nullopt);
  // The full id is "a:remote:local"; only the outer side is stripped, so the inner ":remote"
  // remains part of the key.
  EXPECT_EQ(logical_entity_key(side("d", "a:remote", "local", "")), (EntityKey{"d", "a:remote"}));
  // An id that only ends like a side, under a label of its own, is its own key.
  EXPECT_EQ(logical_entity_key(ent("subagents", "subagent:local", "")), (EntityKey{"subagents", "subagent:local"}));
  EXPECT_EQ(logical_entity_key(ent("d", "a:remote:local", "")), (EntityKey{"d", "a:remote:local"}));

  CategorySelection no_mcp{{{"mcp", false}}};
  RevisionManifest only_mcp;
  only_mcp.entities = {ent("mcp", "y", "1")};
  EXPECT_TRUE(selected_manifests_equal(nullptr, nullptr, {}));
  // A null manifest compares like an empty one, and entities of deselected categories are ignored,
  // so this manifest with only an mcp entity equals null until mcp is selected.
  EXPECT_TRUE(selected_manifests_equal(nullptr, &only_mcp, no_mcp));
  EXPECT_FALSE(selected_manifests_equal(nullptr, &only_mcp, {}));
  RevisionManifest relabelled = only_mcp;
  // A changed label alone makes manifests differ, even with the same key and payload.
  relabelled.entities[0].label = "other";
  EXPECT_FALSE(selected_manifests_equal(&only_mcp, &relabelled, {}));
  EXPECT_TRUE(selected_manifests_equal(&only_mcp, &only_mcp, {}));
}

}  // namespace
}  // namespace kivo::sync
