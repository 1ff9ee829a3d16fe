// Pruning of image bindings and the idle rule on a real database, and what start-up and a
// settings change apply to the running host.
#include <gtest/gtest.h>

#include <functional>

#include "db/settings.hpp"
#include "db_fixture.hpp"
#include "network_policy.hpp"
#include "network_proxy.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/settings_rules.hpp"
#include "state.hpp"

namespace kivo::testing {
namespace {

using network_proxy::ProxyMode;

// Exercises the settings rules against temporary databases, then checks what stored settings do to
// a host. Pruning edits a JSON value in place and reports whether it changed, while the shell gate
// either returns or throws an RPC failure. The start-up tests write the raw settings row or send
// settings.set, then read the proxy and policy back through calls that take no state argument.
// Those values outlive a single AppState, so the order of steps within a test matters.
TEST(PruneImageBindings, DropsOnlyBindingsWhoseProviderIsGone) {
  TempDatabase t;
  t.add_provider("p1");
  // The provider is taken as Json rather than a string so that a case can pass a wrong type, such
  // as 7.
  auto binding = [](Json provider) { return Json{{"providerId", std::move(provider)}, {"modelId", "m"}}; };
  struct Case {
    Json value;
    Json expected;
    bool changed;
  };
  // A single binding that cannot be resolved becomes null, while a bad list entry is removed. Of
  // the five entries gone, p1, 3, x, p1 the two p1 bindings stay, so duplicates are kept. A list
  // setting that is not an array, or a top-level value that is not an object, is left alone and
  // counts as unchanged.
  const Case cases[] = {
      {Json{{"imageGeneration", binding("p1")}}, Json{{"imageGeneration", binding("p1")}}, false},
      {Json{{"imageGeneration", binding("gone")}}, Json{{"imageGeneration", nullptr}}, true},
      {Json{{"imageGeneration", binding(7)}}, Json{{"imageGeneration", nullptr}}, true},
      {Json{{"imageGeneration", "p1"}}, Json{{"imageGeneration", nullptr}}, true},
      {Json{{"imageGeneration", nullptr}}, Json{{"imageGeneration", nullptr}}, false},
      // Only the provider is looked up; an odd model id does not matter.
      {Json{{"imageGeneration", {{"providerId", "p1"}, {"modelId", 5}}}},
       Json{{"imageGeneration", {{"providerId", "p1"}, {"modelId", 5}}}}, false},
      {Json{{"imageGenerationModels", Json::array({binding("gone"), binding("p1"), 3, binding("x"), binding("p1")})}},
       Json{{"imageGenerationModels", Json::array({binding("p1"), binding("p1")})}}, true},
      {Json{{"imageGenerationModels", Json::array({binding("p1")})}},
       Json{{"imageGenerationModels", Json::array({binding("p1")})}}, false},
      {Json{{"imageGenerationModels", "p1"}}, Json{{"imageGenerationModels", "p1"}}, false},
      {Json::array({binding("gone")}), Json::array({binding("gone")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    // Pruning edits its argument, and the cases are const, so each one works on a copy.
    Json v = c.value;
    EXPECT_EQ(rpc::prune_unresolvable_image_bindings(v, t.conn()), c.changed);
    EXPECT_EQ(v, c.expected);
  }
  // A failed lookup must surface as an error. If it were read as "provider gone", a database fault
  // would wipe good bindings; p1 resolved in the first case, so only the dropped table can cause
  // the throw.
  t.conn().exec_batch("DROP TABLE providers");
  Json v{{"imageGeneration", binding("p1")}};
  EXPECT_THROW(rpc::prune_unresolvable_image_bindings(v, t.conn()), Error);
}

TEST(DefaultShellIdleRule, BlockedByRunningTurnsAndOpenPlans) {
  // Turns the gate's outcome into a value: nullopt when the change may go ahead, otherwise the
  // failure as JSON. Only RpcFailure is caught, so another kind of exception fails the test.
  auto blocked = [](TempDatabase& t) -> std::optional<Json> {
    try {
      rpc::gate_default_command_shell_setting(t.conn());
      return std::nullopt;
    } catch (const rpc::RpcFailure& f) {
      const auto& e = f.error();
      return Json{{"code", e.code}, {"message", e.message}, {"data", e.data.value_or(Json())}};
    }
  };
  struct Case {
    const char* what;
    std::function<void(TempDatabase&)> setup;
    bool busy;
  };
  const Case cases[] = {
      {"nothing", [](TempDatabase&) {}, false},
      {"finished turns", [](TempDatabase& t) { t.add_turn("t1", "s1", "completed"); t.add_turn("t2", "s1", "aborted"); },
       false},
      {"a running turn", [](TempDatabase& t) { t.add_turn("t1", "s1", "running"); }, true},
      {"a pending approval", [](TempDatabase& t) { t.add_plan_approval("a1", "s1", "pending", std::nullopt); }, true},
      {"a pending approval that has run out",
       [](TempDatabase& t) {
         t.add_plan_approval("a1", "s1", "pending", std::nullopt);
         // The row still says pending, but its expiry is long past, so the gate has to weigh the
         // expiry as well as the status.
         t.conn().exec_batch("UPDATE plan_approvals SET expires_at = 1");
       },
       false},
      {"a queued execution",
       [](TempDatabase& t) { t.add_plan_approval("a1", "s1", "approved", "queued"); }, true},
      {"a running execution",
       [](TempDatabase& t) { t.add_plan_approval("a1", "s1", "approved", "running"); }, true},
      {"settled plans",
       [](TempDatabase& t) {
         // An approved plan blocks only while its execution is queued or running; completed and
         // interrupted both count as settled.
         t.add_plan_approval("a1", "s1", "approved", "completed");
         t.add_plan_approval("a2", "s1", "rejected", std::nullopt);
         t.add_plan_approval("a3", "s1", "approved", "interrupted");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh database for each case keeps rows apart, since the cases reuse ids such as t1 and
    // a1.
    TempDatabase t;
    t.add_session("s1");
    c.setup(t);
    auto err = blocked(t);
    ASSERT_EQ(err.has_value(), c.busy);
    if (err) {
      EXPECT_EQ(*err, (Json{{"code", 1008},
                            {"message", "defaultCommandShell can only change while all sessions are idle"},
                            {"data", {{"errorCode", "PLAN_CONFIGURATION_BLOCKED"}}}}));
    }
  }
  TempDatabase broken;
  // With the turns table gone the gate cannot tell whether sessions are idle. It must refuse with
  // the internal code 1000, neither letting the change through nor reporting the busy code 1008.
  broken.conn().exec_batch("DROP TABLE turns");
  auto err = blocked(broken);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ((*err)["code"], 1000);
  EXPECT_EQ((*err)["data"]["errorCode"], "INTERNAL");
  EXPECT_EQ((*err)["message"], "no such table: turns");
}

// A data directory whose stored settings the test writes before the state is opened.
class StartupSettings : public ::testing::Test {
 protected:
  // Binds the text as it is, so a test can store broken JSON. The upsert lets a second call
  // replace the row left by the first.
  void store(const std::string& text) {
    t.conn()
        .prepare("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', ?1, 0) "
                 "ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json")
        .bind(1, text)
        .exec();
  }
  TempDatabase t;
};

TEST_F(StartupSettings, OpenAppliesStoredProxyAndPolicy) {
  // The URL has spaces around it and no bypass list, so the expected proxy shows both the trimming
  // and the default bypass.
  store(R"({"networkPolicy":{"mode":"strict"},"networkProxy":{"mode":"custom","url":" http://p:1 "}})");
  auto state = AppState::open(t.dir());
  EXPECT_EQ(network_proxy::current(), ProxyMode::custom("http://p:1", std::string(network_proxy::kDefaultBypass)));
  EXPECT_FALSE(network_policy::relaxed());
  // Lets go of the first state before the row is rewritten and the same directory is opened again.
  state.reset();

  // Unreadable settings count as none: the defaults apply and start-up goes on.
  store("{\"networkPolicy\":");
  state = AppState::open(t.dir());
  ASSERT_TRUE(state);
  // The first open left a custom proxy and a strict policy, so seeing the defaults here proves
  // that the second open applied them.
  EXPECT_EQ(network_proxy::current(), ProxyMode::system());
  EXPECT_TRUE(network_policy::relaxed());
}

TEST_F(StartupSettings, SettingsSetAppliesProxyThenPolicyToTheRunningHost) {
  auto st = AppState::open(t.dir());
  // No handshake takes place in this test, so the flag is set by hand, and before st is moved into
  // the shared state below.
  st->handshake_done = true;
  auto state = std::make_shared<SharedState>(std::move(st));
  outbox::LineSender notify;
  auto call = [&](const Json& params) {
    return rpc::handle_request(state, "settings.set", params, notify);
  };
  ASSERT_TRUE(call(Json{{"networkProxy", {{"mode", "direct"}}}, {"networkPolicy", {{"mode", "strict"}}}}));
  EXPECT_EQ(network_proxy::current(), ProxyMode::direct());
  EXPECT_FALSE(network_policy::relaxed());
  // A member left out of the change keeps its stored value, and so its effect.
  ASSERT_TRUE(call(Json{{"theme", "light"}}));
  // The theme change names neither member, so both effects of the first call must survive it.
  EXPECT_EQ(network_proxy::current(), ProxyMode::direct());
  EXPECT_FALSE(network_policy::relaxed());
  // Null puts the proxy back to the system default. The policy here has no mode, yet a false
  // allowInsecureUserEndpoints is enough to keep it from being relaxed.
  ASSERT_TRUE(call(Json{{"networkProxy", nullptr}, {"networkPolicy", {{"allowInsecureUserEndpoints", false}}}}));
  EXPECT_EQ(network_proxy::current(), ProxyMode::system());
  EXPECT_FALSE(network_policy::relaxed());
  ASSERT_TRUE(call(Json{{"networkPolicy", nullptr}}));
  EXPECT_TRUE(network_policy::relaxed());
  // A refused change applies nothing.
  auto refused = call(Json{{"networkProxy", {{"mode", "custom"}, {"url", "ftp://x"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "proxy scheme must be http, https, or socks5");
  // Still the value from the earlier null, so the rejected ftp URL never reached the running host.
  EXPECT_EQ(network_proxy::current(), ProxyMode::system());
}

}  // namespace
}  // namespace kivo::testing
