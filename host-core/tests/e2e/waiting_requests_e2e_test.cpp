// Through the binary: requests that wait for the user never lock the user out. With every
// request permit held by tool calls waiting for their prompts, the answers that end those waits
// still get in and take effect, while an ordinary request is refused for capacity. And nothing
// the host does on its own (the config sync ticker) writes a line before the handshake answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

TEST(WaitingPrompts, AnswersGetInWhileEveryPermitWaitsForTheUser) {
  ToolHost t;
  const std::string sid = t.session("ask");
  std::vector<int64_t> ids;
  std::vector<std::string> call_ids;
  // Writes, and one Bash (a call with a cancellation token, which tools.abort ends as aborted).
  for (int i = 0; i < 32; ++i) {
    const std::string file = "note-" + std::to_string(i) + ".txt";
    const Json p = i == 1 ? t.params(sid, "Bash", {{"command", "touch " + file}})
                          : t.params(sid, "Write", {{"path", file}, {"content", "x"}});
    call_ids.push_back(p["toolCallId"]);
    ids.push_back(t.start(p));
  }
  std::map<std::string, std::string> request_of;  // tool call id -> prompt id
  for (int i = 0; i < 32; ++i) {
    const Json n = t.host.wait_notification("permissions.request")["params"];
    request_of[n["toolCallId"]] = n["requestId"];
  }
  ASSERT_EQ(request_of.size(), 32u);
  EXPECT_EQ(t.pending(sid).size(), 32u);

  // One batch, read by the loop in this order while all 32 permits are held: the ordinary
  // request first, so no answer below can have freed a permit for it yet.
  std::string batch;
  auto line = [&](int id, const std::string& method, const Json& params) {
    batch += Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
  };
  line(900, "session.list", Json::object());
  line(901, "app.health", Json::object());
  line(902, "permissions.resolve", {{"requestId", request_of[call_ids[0]]}, {"decision", "allow-once"}});
  line(903, "tools.abort", {{"sessionId", sid}, {"toolCallId", call_ids[1]}});
  line(904, "permissions.resolve", {{"requestId", request_of[call_ids[2]]}, {"decision", "deny"}});
  line(905, "plugins.resolveExecution", {{"executionId", "no-such-execution"}, {"ok", true}});
  line(906, "market.cancelInstall", {{"id", "acme"}});
  line(907, "permissions.pending", {{"sessionId", sid}});
  t.host.send_raw(batch);

  const Json refused = t.host.wait_response(900);
  EXPECT_EQ(refused["error"]["code"], -32029) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["errorCode"], "HOST_OVERLOADED");
  const Json health = t.host.wait_response(901);
  EXPECT_EQ(health["result"]["ok"], true) << health.dump();
  EXPECT_EQ(t.host.wait_response(902)["result"], (Json{{"ok", true}}));
  const Json aborted = t.host.wait_response(903);
  EXPECT_EQ(aborted["result"]["found"], true) << aborted.dump();
  EXPECT_EQ(t.host.wait_response(904)["result"], (Json{{"ok", true}}));
  EXPECT_EQ(t.host.wait_response(905)["error"]["code"], 1003);  // its own answer, not capacity
  EXPECT_EQ(t.host.wait_response(906)["result"], (Json{{"cancelled", false}, {"id", "acme"}}));
  EXPECT_TRUE(t.host.wait_response(907).contains("result"));

  // Each answer took effect on its own call.
  const Json allowed = t.finish(ids[0]);
  EXPECT_EQ(allowed["ok"], true) << allowed.dump();
  EXPECT_EQ(slurp(t.project() / "note-0.txt"), "x");
  const Json stopped = t.finish(ids[1]);
  EXPECT_EQ(stopped["errorCode"], "TOOL_ABORTED") << stopped.dump();
  EXPECT_EQ(stopped["denied"], false);
  const Json denied = t.finish(ids[2]);
  EXPECT_EQ(denied["errorCode"], "TOOL_DENIED") << denied.dump();
  EXPECT_FALSE(fs::exists(t.project() / "note-1.txt"));
  EXPECT_FALSE(fs::exists(t.project() / "note-2.txt"));
  EXPECT_EQ(t.pending(sid).size(), 29u);

  // Ending input denies the prompts still waiting; every call is answered.
  t.host.close_stdin();
  for (size_t i = 3; i < ids.size(); ++i) EXPECT_EQ(t.finish(ids[i])["errorCode"], "TOOL_DENIED");
  EXPECT_EQ(t.host.wait_exit(), 0);
}

TEST(HandshakeFirst, AConfiguredDeviceWritesNothingBeforeTheHandshakeAnswer) {
  TempDir dir;
  FakeWebDav dav;
  {
    auto a = start_device_host(dir.path(), "a");
    a->call("configSync.configure",
            Json{{"endpoint", dav.base_url() + "/dav"}, {"deviceLabel", "desk"}, {"backupPassword", "correct horse"}});
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  }
  dav.server().clear_requests();

  // Again, with automatic sync on and no run yet: a tick runs a sync at once. Before the
  // handshake, and after one that failed, the only lines are the answers to requests.
  const fs::path home = dir.path() / "a" / "home";
  HostOptions options;
  options.data_dir = dir.path() / "a" / "data";
  options.env = {{"HOME", home.string()}, {"KIVO_DESKTOP_AGENTS_DIR", (home / "agents").string()}};
  HostProcess host(std::move(options));
  EXPECT_FALSE(host.read_line(std::chrono::seconds(3)));
  const int64_t early = host.send_request("app.health");
  const Json refused = host.read_json();
  EXPECT_EQ(refused["id"], early);
  EXPECT_EQ(refused["error"]["code"], 1001);
  const int64_t wrong = host.send_request("app.handshake", Json{{"protocolVersion", 10}});
  const Json mismatch = host.read_json();
  EXPECT_EQ(mismatch["id"], wrong);
  EXPECT_EQ(mismatch["error"]["data"]["errorCode"], "PROTOCOL_MISMATCH");
  EXPECT_FALSE(host.read_line(std::chrono::seconds(2)));
  EXPECT_TRUE(dav.server().requests().empty());

  const int64_t hello = host.send_request("app.handshake", Json{{"protocolVersion", 11}});
  const Json answer = host.read_json();
  EXPECT_EQ(answer["id"], hello) << answer.dump();
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  // Then the first tick comes at once: its run reports and syncs.
  host.wait_notification("configSync.changed");
  Json state = host.call("configSync.getState");
  for (int i = 0; i < 200 && !state["lastSuccessAt"].is_string(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = host.call("configSync.getState");
  }
  EXPECT_TRUE(state["lastSuccessAt"].is_string()) << state.dump();
  EXPECT_FALSE(dav.server().requests().empty());
  EXPECT_EQ(host.finish(), 0) << host.stderr_text();
}

}  // namespace
}  // namespace kivo::testing
