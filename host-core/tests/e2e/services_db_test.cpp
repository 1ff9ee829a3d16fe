// notification.*, artifacts.list and audit.append through the real host.
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

// The first request of a test, which must reach its method.
std::optional<Json> first_call(HostProcess& host, std::string_view method, const Json& params) {
  Json resp = host.request(method, params);
  EXPECT_FALSE(resp.contains("error") && resp["error"]["code"] == -32601) << method << " is not served";
  return resp;
}

void expect_invalid(const Json& resp, const std::string& message) {
  ASSERT_TRUE(resp.contains("error")) << resp.dump();
  EXPECT_EQ(resp["error"]["code"], 1002);
  EXPECT_EQ(resp["error"]["message"], message);
  EXPECT_EQ(resp["error"]["data"]["errorCode"], "INVALID_PARAMS");
}

TEST(NotificationMethods, EmptyListAndParameterRules) {
  HostProcess host;
  host.handshake();
  auto list = first_call(host, "notification.list", Json::object());
  EXPECT_EQ((*list)["result"], (Json{{"notifications", Json::array()}, {"unreadCount", 0}}));
  for (const Json& params : {Json{{"limit", 0}}, Json{{"limit", 5000}}, Json{{"limit", "7"}},
                             Json{{"unreadOnly", "yes"}}, Json{{"limit", 1.5}}}) {
    EXPECT_EQ(host.call("notification.list", params)["unreadCount"], 0) << params.dump();
  }
  expect_invalid(host.request("notification.markRead", {{"id", "   "}}), "id required");
  expect_invalid(host.request("notification.markRead", Json::object()), "id required");
  EXPECT_EQ(host.call("notification.markRead", {{"id", "no-such-id"}}), (Json{{"ok", false}}));
  EXPECT_EQ(host.call("notification.markAllRead"), (Json{{"ok", true}}));
  EXPECT_EQ(host.call("notification.clear"), (Json{{"ok", true}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(ArtifactMethods, EmptyListWithAndWithoutASession) {
  HostProcess host;
  host.handshake();
  auto all = first_call(host, "artifacts.list", Json::object());
  EXPECT_EQ((*all)["result"], (Json{{"artifacts", Json::array()}}));
  EXPECT_EQ(host.call("artifacts.list", {{"sessionId", "s1"}, {"limit", -1}}), (Json{{"artifacts", Json::array()}}));
  EXPECT_EQ(host.call("artifacts.list", {{"sessionId", 5}}), (Json{{"artifacts", Json::array()}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(AuditAppendMethod, StoresTheRedactedRecord) {
  HostProcess host(HostOptions{.env = {{"HOME", "/Users/dev"}}});
  host.handshake();
  auto first = first_call(host, "audit.append", Json::object());
  EXPECT_EQ((*first)["result"], (Json{{"ok", true}}));
  EXPECT_EQ(host.call("audit.append",
                      {{"kind", "ui.export"},
                       {"sessionId", "s-1"},
                       {"payload",
                        {{"token", "abc"},
                         {"path", "/Users/dev/notes.md"},
                         {"text", "curl -H 'Authorization: Bearer abcdefghijkl' https://u:p@x.org"}}}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(host.call("audit.append", {{"kind", 3}, {"sessionId", 9}, {"payload", Json::array({1, 2})}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(host.finish(), 0);

  auto conn = db::Connection::open(host.data_dir() / "kivo.sqlite");
  auto st = conn.prepare("SELECT kind, session_id, payload_json FROM audit_log ORDER BY id");
  struct Row {
    std::string kind;
    std::optional<std::string> session;
    std::string payload;
  };
  std::vector<Row> rows;
  while (st.step()) rows.push_back({st.get_text(0), st.get_opt_text(1), st.get_text(2)});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, "custom");
  EXPECT_EQ(rows[0].session, std::nullopt);
  EXPECT_EQ(rows[0].payload, "{}");
  EXPECT_EQ(rows[1].kind, "ui.export");
  EXPECT_EQ(rows[1].session, "s-1");
  EXPECT_EQ(rows[1].payload,
            R"({"path":"<home>notes.md","text":"curl -H 'Authorization: ***REDACTED*** ***REDACTED***' )"
            R"(https://***:***@x.org","token":"***REDACTED***"})");
  EXPECT_EQ(rows[2].kind, "custom");
  EXPECT_EQ(rows[2].session, std::nullopt);
  EXPECT_EQ(rows[2].payload, "[1,2]");
}

}  // namespace
}  // namespace kivo::testing
