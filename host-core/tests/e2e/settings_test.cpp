// settings.get and settings.set through the real host: defaults, checks, merge, normalisation,
// pruning of image bindings and the idle rule for the default command shell.
#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

// The host's own database file, opened beside it the way another process would.
class StoreFile {
 public:
  // This is a second connection to a database the host may have open at the same time. Tables such
  // as kv come from the host, so the tests open the file only after a host has completed its
  // handshake on that directory.
  explicit StoreFile(const std::filesystem::path& data_dir)
      : conn_(db::Connection::open(data_dir / "kivo.sqlite")) {
    // The host can hold a lock while a test reads or writes. SQLite then waits up to 5000 ms
    // before it gives up with a busy error.
    conn_.exec_batch("PRAGMA busy_timeout = 5000");
  }
  // Returns the stored text byte for byte, or nullopt when there is no row. That separates
  // settings which were never written from any stored value, even a JSON null.
  std::optional<std::string> settings_text() {
    auto st = conn_.prepare("SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'");
    if (!st.step()) return std::nullopt;
    return st.get_text(0);
  }
  // Writes the text without any check, so tests can store values that settings.set would refuse,
  // including broken JSON. An existing row has its text replaced whole, with no merging.
  void put_settings_text(const std::string& text) {
    conn_
        .prepare("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', ?1, 0) "
                 "ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json")
        .bind(1, text)
        .exec();
  }
  // Takes a batch, so one string can hold several statements separated by semicolons.
  void run(const std::string& sql) { conn_.exec_batch(sql); }

 private:
  db::Connection conn_;
};

// What settings.get returns while nothing is stored. Once a row exists these values are no longer
// filled in, apart from defaultCommandShell and largePasteThreshold.
Json defaults() {
  return Json{{"contextCompaction", {{"enabled", true}, {"keepRecentTokens", 20000}, {"reserveTokens", 16384}}},
              {"defaultCommandShell", "bash"},
              {"defaultMode", "agent"},
              {"enterToSend", true},
              {"largePasteThreshold", 600},
              {"onboardingDismissed", false},
              {"theme", "dark"}};
}

TEST(Settings, DefaultsUntilTheFirstChangeThenOnlyWhatWasSent) {
  HostProcess host;
  host.handshake();
  StoreFile store(host.data_dir());
  EXPECT_EQ(host.call("settings.get"), defaults());
  // Reading the defaults must not create the row.
  EXPECT_EQ(store.settings_text(), std::nullopt);

  EXPECT_EQ(host.call("settings.set", Json{{"theme", "light"}}), (Json{{"ok", true}}));
  // Only the sent theme and the two members that are filled in get stored. Others from defaults(),
  // such as defaultMode and enterToSend, are absent from here on, also in what settings.get
  // returns.
  EXPECT_EQ(store.settings_text(), R"({"defaultCommandShell":"bash","largePasteThreshold":600,"theme":"light"})");

  // Top-level members are replaced whole, a null is kept, nothing is removed.
  host.call("settings.set", Json{{"contextCompaction", {{"enabled", true}, {"reserveTokens", 1}}}});
  // The stored compaction object was {"enabled":true,"reserveTokens":1}. The new one doesn't
  // mention reserveTokens, and a deep merge would keep it; the expected result is just
  // {"enabled":false}.
  host.call("settings.set", Json{{"contextCompaction", {{"enabled", false}}}, {"language", nullptr},
                                 {"custom", {{"z", 1}, {"a", 2}}}});
  EXPECT_EQ(host.call("settings.get"), (Json{{"contextCompaction", {{"enabled", false}}},
                                             {"custom", {{"a", 2}, {"z", 1}}},
                                             {"defaultCommandShell", "bash"},
                                             {"language", nullptr},
                                             {"largePasteThreshold", 600},
                                             {"theme", "light"}}));
  // Members are stored in key order at every level, so "custom" was sent as z, a and comes out as
  // a, z. The exact text can be compared because of this.
  EXPECT_EQ(store.settings_text(),
            R"({"contextCompaction":{"enabled":false},"custom":{"a":2,"z":1},"defaultCommandShell":"bash",)"
            R"("language":null,"largePasteThreshold":600,"theme":"light"})");
  EXPECT_EQ(host.finish(), 0);
}

TEST(Settings, ChecksRunInOrderAndARefusalChangesNothing) {
  struct Case {
    Json params;
    std::string message;
    // Most refusals share this token; the command shell cases name their own as a third value.
    std::string error_code = "INVALID_PARAMS";
  };
  const std::string long_version(129, 'v');
  const Json good{{"providerId", "p"}, {"modelId", "m"}};
  // 7992 two-byte characters plus the nine of {{draft}} make 8001, one over the limit of 8000. In
  // bytes the text is 15993 long, so a limit on bytes would also refuse the 8000-character
  // template that has to pass further down.
  std::string too_long;
  for (int i = 0; i < 7992; ++i) too_long += "\u00e9";
  too_long += "{{draft}}";
  // A null mode inside networkPolicy is refused, though a null networkPolicy passes later. 600.0
  // is refused for being a float, and the largest unsigned 64-bit value counts as no integer, not
  // as out of range. "cmd" is a known shell id but unavailable here, while "zsh" is unknown, so
  // the two messages differ. In the ordering cases at the end, networkPolicy is reported before
  // largePasteThreshold although it sorts after it, so the order of checks is not the order of
  // keys.
  const Case cases[] = {
      {Json::array({1}), "settings must be an object"},
      {Json{{"networkPolicy", "strict"}}, "networkPolicy must be an object"},
      {Json{{"networkPolicy", {{"mode", "open"}}}}, "networkPolicy.mode must be relaxed or strict"},
      {Json{{"networkPolicy", {{"mode", nullptr}}}}, "networkPolicy.mode must be relaxed or strict"},
      {Json{{"networkPolicy", {{"insecureNoticeAcknowledged", "yes"}}}}, "insecureNoticeAcknowledged must be a boolean"},
      {Json{{"imageGeneration", {{"providerId", " "}, {"modelId", "m"}}}}, "invalid image generation binding"},
      {Json{{"imageGeneration", {{"providerId", std::string(129, 'p')}, {"modelId", "m"}}}},
       "invalid image generation binding"},
      {Json{{"imageGeneration", {{"providerId", "p"}, {"modelId", std::string(257, 'm')}}}},
       "invalid image generation binding"},
      {Json{{"imageGeneration", "p"}}, "invalid image generation binding"},
      {Json{{"imageGenerationModels", good}}, "imageGenerationModels must be an array"},
      {Json{{"imageGenerationModels", Json(std::vector<Json>(129, good))}},
       "imageGenerationModels contains too many models"},
      {Json{{"imageGenerationModels", Json::array({good, {{"providerId", "p"}}})}},
       "invalid image generation candidate"},
      {Json{{"promptEnhancementUserTemplate", 5}}, "promptEnhancementUserTemplate must be a string"},
      {Json{{"promptEnhancementUserTemplate", nullptr}}, "promptEnhancementUserTemplate must be a string"},
      {Json{{"promptEnhancementUserTemplate", too_long}},
       "promptEnhancementUserTemplate must not exceed 8000 characters"},
      {Json{{"promptEnhancementUserTemplate", "Improve: {draft}"}},
       "promptEnhancementUserTemplate must contain {{draft}}"},
      {Json{{"updatePreference", "weekly"}}, "updatePreference must be automatic or manual"},
      {Json{{"lastNotifiedUpdateVersion", nullptr}}, "lastNotifiedUpdateVersion must be a non-empty string"},
      {Json{{"lastNotifiedUpdateVersion", "  "}}, "lastNotifiedUpdateVersion must contain 1 to 128 characters"},
      {Json{{"lastNotifiedUpdateVersion", long_version}}, "lastNotifiedUpdateVersion must contain 1 to 128 characters"},
      {Json{{"infiniteProviderRetry", "true"}}, "infiniteProviderRetry must be a boolean"},
      {Json{{"keepAwakeWhileRunning", 1}}, "keepAwakeWhileRunning must be a boolean"},
      {Json{{"largePasteThreshold", 2.5}}, "largePasteThreshold must be an integer"},
      {Json{{"largePasteThreshold", 600.0}}, "largePasteThreshold must be an integer"},
      {Json{{"largePasteThreshold", "600"}}, "largePasteThreshold must be an integer"},
      {Json{{"largePasteThreshold", 18446744073709551615ull}}, "largePasteThreshold must be an integer"},
      {Json{{"largePasteThreshold", 0}}, "largePasteThreshold must be between 1 and 1000000"},
      {Json{{"largePasteThreshold", 1000001}}, "largePasteThreshold must be between 1 and 1000000"},
      {Json{{"networkProxy", "direct"}}, "networkProxy must be an object"},
      {Json{{"networkProxy", {{"mode", "Custom"}}}}, "unknown networkProxy.mode 'Custom'"},
      {Json{{"networkProxy", {{"mode", "custom"}, {"url", "proxy:8080"}}}}, "proxy URL must include a scheme"},
      {Json{{"defaultCommandShell", 1}}, "defaultCommandShell must be a supported command shell ID",
       "COMMAND_SHELL_INVALID"},
      {Json{{"defaultCommandShell", "zsh"}}, "unknown command shell ID 'zsh'", "COMMAND_SHELL_INVALID"},
      {Json{{"defaultCommandShell", "cmd"}}, "command shell ID 'cmd' is unavailable on this platform",
       "COMMAND_SHELL_INVALID"},
      // The first failing check in the fixed order decides.
      {Json{{"largePasteThreshold", 0}, {"networkPolicy", 1}}, "networkPolicy must be an object"},
      {Json{{"imageGenerationModels", 1}, {"imageGeneration", 1}}, "invalid image generation binding"},
      {Json{{"keepAwakeWhileRunning", 1}, {"infiniteProviderRetry", 1}}, "infiniteProviderRetry must be a boolean"},
      {Json{{"defaultCommandShell", "zsh"}, {"networkProxy", 5}}, "networkProxy must be an object"},
      {Json{{"networkProxy", 5}, {"largePasteThreshold", 0}}, "largePasteThreshold must be between 1 and 1000000"},
  };
  HostProcess host;
  host.handshake();
  // Storing a value first gives the refusals a real row that they could damage.
  host.call("settings.set", Json{{"theme", "light"}});
  StoreFile store(host.data_dir());
  const auto before = store.settings_text();
  for (const auto& c : cases) {
    // The trace is cut to 200 characters because some cases hold thousands of characters or 129
    // bindings.
    SCOPED_TRACE(c.params.dump().substr(0, 200));
    Json err = host.call_error("settings.set", c.params);
    // The numeric code is 1002 even for the shell cases; only errorCode in the data tells them
    // apart.
    EXPECT_EQ(err["code"], 1002);
    EXPECT_EQ(err["message"], c.message);
    EXPECT_EQ(err["data"], (Json{{"errorCode", c.error_code}}));
  }
  EXPECT_EQ(store.settings_text(), before);

  // The edges that pass.
  std::string longest = too_long.substr(2);  // one character less: 8000 in all
  // These run against one host and build on each other, so the reads below see the last value sent
  // for each member: 1000000 replaces 1, and the networkPolicy and networkProxy objects replace
  // the earlier nulls. The empty object is a valid change that alters nothing.
  for (const Json& ok : {Json{{"largePasteThreshold", 1}}, Json{{"largePasteThreshold", 1000000}},
                         Json{{"imageGeneration", nullptr}, {"imageGenerationModels", nullptr},
                              {"networkPolicy", nullptr}, {"networkProxy", nullptr}},
                         Json{{"promptEnhancementUserTemplate", longest}},
                         Json{{"lastNotifiedUpdateVersion", std::string(128, 'v')}},
                         Json{{"networkPolicy", {{"mode", "strict"}, {"insecureNoticeAcknowledged", false}}}},
                         Json{{"networkProxy", {{"mode", "custom"}, {"url", "SOCKS5://u:p@h:1"}}}},
                         Json{{"updatePreference", "manual"}, {"infiniteProviderRetry", false}},
                         Json::object()}) {
    SCOPED_TRACE(ok.dump().substr(0, 200));
    EXPECT_EQ(host.call("settings.set", ok), (Json{{"ok", true}}));
  }
  Json now = host.call("settings.get");
  EXPECT_EQ(now["largePasteThreshold"], 1000000);
  EXPECT_EQ(now["promptEnhancementUserTemplate"], longest);
  // insecureNoticeAcknowledged was sent as false and is dropped, since only true is kept.
  EXPECT_EQ(now["networkPolicy"], (Json{{"mode", "strict"}}));
  // The upper-case scheme is accepted, and the URL comes back exactly as it was sent.
  EXPECT_EQ(now["networkProxy"], (Json{{"mode", "custom"}, {"url", "SOCKS5://u:p@h:1"}}));
  // A blank template passes the check and is then dropped.
  host.call("settings.set", Json{{"promptEnhancementUserTemplate", "   "}});
  EXPECT_FALSE(host.call("settings.get").contains("promptEnhancementUserTemplate"));
  // The member is gone from the stored text too, and not just hidden from the reply.
  EXPECT_EQ(store.settings_text()->find("promptEnhancementUserTemplate"), std::string::npos);
  EXPECT_EQ(host.finish(), 0);
}

TEST(Settings, StoredValuesAreNormalisedOnReadWithoutBeingRewritten) {
  struct Case {
    std::string stored;
    Json returned;
  };
  // Values that settings.set would refuse are repaired here: "zsh" becomes bash, and 0, "7" and
  // the float 1000000.0 become 600. "cmd" is kept, although setting it is refused. For
  // networkPolicy, allowInsecureUserEndpoints false turns into strict, while an unknown mode or a
  // non-object gives relaxed, and null stays null. Members such as promptEnhancementSystemPrompt
  // and a template without its placeholder are dropped. A stored value that is not an object is
  // returned as it is.
  const Case cases[] = {
      {R"({"defaultMode":"chat","defaultCommandShell":"zsh","largePasteThreshold":0})",
       Json{{"defaultMode", "plan"}, {"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      {R"({"defaultMode":"goal","defaultCommandShell":"cmd","largePasteThreshold":1000000.0})",
       Json{{"defaultMode", "goal"}, {"defaultCommandShell", "cmd"}, {"largePasteThreshold", 600}}},
      {R"({"defaultCommandShell":5,"largePasteThreshold":"7"})",
       Json{{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}}},
      {R"({"planApprovalPermissionMode":"auto","promptEnhancementSystemPrompt":"x","largePasteThreshold":9})",
       Json{{"defaultCommandShell", "bash"}, {"largePasteThreshold", 9}}},
      {R"({"networkPolicy":{"allowInsecureUserEndpoints":false,"extra":1}})",
       Json{{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}, {"networkPolicy", {{"mode", "strict"}}}}},
      {R"({"networkPolicy":{"mode":"strict","insecureNoticeAcknowledged":false}})",
       Json{{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}, {"networkPolicy", {{"mode", "strict"}}}}},
      {R"({"networkPolicy":{"mode":"odd","allowInsecureUserEndpoints":"no","insecureNoticeAcknowledged":true}})",
       Json{{"defaultCommandShell", "bash"},
            {"largePasteThreshold", 600},
            {"networkPolicy", {{"mode", "relaxed"}, {"insecureNoticeAcknowledged", true}}}}},
      {R"({"networkPolicy":"strict"})",
       Json{{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}, {"networkPolicy", {{"mode", "relaxed"}}}}},
      {R"({"networkPolicy":null,"promptEnhancementUserTemplate":"no placeholder"})",
       Json{{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600}, {"networkPolicy", nullptr}}},
      {R"({"promptEnhancementUserTemplate":"Rewrite {{draft}}"})",
       Json{{"defaultCommandShell", "bash"}, {"largePasteThreshold", 600},
            {"promptEnhancementUserTemplate", "Rewrite {{draft}}"}}},
      {R"("not an object")", Json("not an object")},
      {R"([1,2])", Json::array({1, 2})},
  };
  HostProcess host;
  host.handshake();
  StoreFile store(host.data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The row changes behind the running host and the next read must show it, so settings.get has
    // to go to the database each time and not to a copy in memory.
    store.put_settings_text(c.stored);
    EXPECT_EQ(host.call("settings.get"), c.returned);
    // The repairs exist only in the reply. This differs from the pruning of image bindings, which
    // is written back.
    EXPECT_EQ(store.settings_text(), c.stored);
  }
  // A change to a stored value that is not an object starts from an empty object.
  host.call("settings.set", Json{{"theme", "light"}});
  // The last case left [1,2] in the row, and nothing of it survives the change.
  EXPECT_EQ(store.settings_text(), R"({"defaultCommandShell":"bash","largePasteThreshold":600,"theme":"light"})");
  EXPECT_EQ(host.finish(), 0);
}

TEST(Settings, ImageBindingsOfDeletedProvidersArePrunedAndStored) {
  HostProcess host;
  host.handshake();
  StoreFile store(host.data_dir());
  // Bindings are compared with the rows of this table, so p1 and p2 count as existing providers
  // and "gone" does not.
  store.run("INSERT INTO providers (id, name, created_at, updated_at) VALUES ('p1', 'One', 0, 0), ('p2', 'Two', 0, 0)");
  auto binding = [](const char* p, const char* m) { return Json{{"providerId", p}, {"modelId", m}}; };
  // The binding to "gone" doesn't make the request fail. The checks cover only the shape of a
  // binding, and pruning deals with providers that don't exist.
  host.call("settings.set",
            Json{{"imageGeneration", binding("p1", "img")},
                 {"imageGenerationModels", Json::array({binding("p1", "a"), binding("gone", "b"), binding("p2", "c")})}});
  // The binding to a provider that never existed is dropped at once.
  Json got = host.call("settings.get");
  EXPECT_EQ(got["imageGeneration"], binding("p1", "img"));
  EXPECT_EQ(got["imageGenerationModels"], Json::array({binding("p1", "a"), binding("p2", "c")}));

  // The provider is removed directly in the database, so no host method has a chance to tidy the
  // settings; the next settings.get has to notice it.
  store.run("DELETE FROM providers WHERE id = 'p1'");
  got = host.call("settings.get");
  // The single binding turns into null, whereas the list just loses the entry.
  EXPECT_EQ(got["imageGeneration"], nullptr);
  EXPECT_EQ(got["imageGenerationModels"], Json::array({binding("p2", "c")}));
  // settings.get is the only call made since the deletion, so the read itself stored the pruned
  // result.
  EXPECT_EQ(store.settings_text(),
            R"({"defaultCommandShell":"bash","imageGeneration":null,)"
            R"("imageGenerationModels":[{"modelId":"c","providerId":"p2"}],"largePasteThreshold":600})");
  EXPECT_EQ(host.finish(), 0);
}

class IdleRule : public ::testing::Test {
 protected:
  // The turn refers to session s1, so the session is inserted ahead of it in the same batch. The
  // ids are fixed, which allows one call per store.
  static void add_running_turn(StoreFile& store) {
    store.run("INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 0, 0);"
              "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 's1', 'running', 0)");
  }
  // A blocked shell change has code 1008, while session.configure uses 1015 with the same
  // PLAN_CONFIGURATION_BLOCKED token.
  static void expect_blocked(HostProcess& host, const Json& params) {
    Json err = host.call_error("settings.set", params);
    EXPECT_EQ(err["code"], 1008);
    EXPECT_EQ(err["message"], "defaultCommandShell can only change while all sessions are idle");
    EXPECT_EQ(err["data"], (Json{{"errorCode", "PLAN_CONFIGURATION_BLOCKED"}}));
  }
};

TEST_F(IdleRule, KeepingTheEffectiveShellNeedsNoIdleHost) {
  HostProcess host;
  host.handshake();
  StoreFile store(host.data_dir());
  add_running_turn(store);
  // Nothing is stored yet and bash is the default already in effect, so sending it changes nothing
  // and the running turn doesn't matter.
  EXPECT_EQ(host.call("settings.set", Json{{"defaultCommandShell", "bash"}}), (Json{{"ok", true}}));
  // A stored id of another platform still has bash in effect here.
  store.put_settings_text(R"({"defaultCommandShell":"windows-pwsh"})");
  EXPECT_EQ(host.call("settings.set", Json{{"defaultCommandShell", "bash"}}), (Json{{"ok", true}}));
  // The request passes as no change of the effective shell, yet the stored id is still replaced
  // with the one that was sent.
  EXPECT_EQ(store.settings_text(), R"({"defaultCommandShell":"bash","largePasteThreshold":600})");
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(IdleRule, WithoutAUsableShellAChangeWaitsForIdleSessions) {
  TempDir not_a_shell;
  HostOptions options;
  // The variable points to a directory, which can't be run as a shell, so the host has no usable
  // one. Asking for bash then counts as a change even though bash is the stored id. It must be set
  // before the host is constructed from these options.
  options.env["KIVO_DESKTOP_BASH"] = not_a_shell.path().string();
  HostProcess host(options);
  host.handshake();
  StoreFile store(host.data_dir());
  host.call("settings.set", Json{{"theme", "light"}});
  const auto before = store.settings_text();
  add_running_turn(store);
  // The theme in the same request must not slip through: the refusal covers the whole request, and
  // the stored text stays equal to the earlier copy.
  expect_blocked(host, Json{{"defaultCommandShell", "bash"}, {"theme", "dark"}});
  // Members other than the shell are not held back.
  EXPECT_EQ(before, store.settings_text());
  // The turn is still running here, so a change without the shell member passes on a busy host.
  host.call("settings.set", Json{{"theme", "dark"}});

  // Completing the turn leaves the approval added next as the only reason to refuse.
  store.run("UPDATE turns SET status = 'completed'");
  store.run("INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, "
            "created_at, updated_at) VALUES ('a1', 's1', 't1', 'c1', '{}', 'pending', 0, 0)");
  expect_blocked(host, Json{{"defaultCommandShell", "bash"}});
  // Approval alone doesn't release the shell: a plan that is approved but still queued for
  // execution counts as work in progress.
  store.run("UPDATE plan_approvals SET status = 'approved', execution_state = 'queued'");
  expect_blocked(host, Json{{"defaultCommandShell", "bash"}});
  // The status stays "approved"; the completed execution is what makes the session idle.
  store.run("UPDATE plan_approvals SET execution_state = 'completed'");
  EXPECT_EQ(host.call("settings.set", Json{{"defaultCommandShell", "bash"}}), (Json{{"ok", true}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(Settings, AnUnreadableStoredObjectFailsTheMethodsButNotStartUp) {
  TempDir dir;
  {
    // The first host creates the database and ends before the file is changed. Its scope closes
    // here, so the second host starts on the same directory by itself.
    HostProcess first(HostOptions{.data_dir = dir.path()});
    first.handshake();
    EXPECT_EQ(first.finish(), 0);
  }
  // The temporary connection closes at the end of this statement, before the next host opens the
  // file. The text lacks both closing braces.
  StoreFile(dir.path()).put_settings_text(R"({"networkProxy":{"mode":"custom")");
  HostProcess host(HostOptions{.data_dir = dir.path()});
  host.handshake();
  // The null entry stands for a settings.get without parameters; the other one is sent to
  // settings.set.
  for (const Json& params : {Json(nullptr), Json{{"theme", "light"}}}) {
    Json err = params.is_null() ? host.call_error("settings.get") : host.call_error("settings.set", params);
    EXPECT_EQ(err["code"], 1000);
    EXPECT_EQ(err["data"]["errorCode"], "INTERNAL");
    // The stored text is exactly 32 characters long, so the parser runs out of input at column 32.
    // settings.set gives the same message because it has to read the old object before it can
    // merge into it.
    EXPECT_EQ(err["message"], "EOF while parsing an object at line 1 column 32");
  }
  // The failed change must leave the broken text as it was and not overwrite it with a fresh
  // object.
  EXPECT_EQ(StoreFile(dir.path()).settings_text(), R"({"networkProxy":{"mode":"custom")");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace kivo::testing
