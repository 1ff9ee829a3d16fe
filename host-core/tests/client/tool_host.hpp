#pragma once
// The test acting as the interface for tool calls: one host past its handshake, a project
// folder, sessions in it, and helpers to start, finish and audit tools.execute calls.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_client.hpp"
#include "sql_peek.hpp"
#include "test_files.hpp"

namespace kivo::testing {

using namespace std::chrono_literals;

// One host acting for the interface, with a project folder and helpers for tool calls.
class ToolHost {
 public:
  explicit ToolHost(HostOptions options = {}) : host(with_own_home(std::move(options), dir_)) {
    host.handshake();
    std::filesystem::create_directories(project());
  }

  std::filesystem::path project() const { return dir_.path() / "project"; }

  // Bash runs a login shell, which reads HOME's startup files: unless a test names a HOME, the
  // host gets an empty one, so the machine's own profile (and its cost) stays out of the tests.
  static HostOptions with_own_home(HostOptions options, const TempDir& dir) {
    if (!options.env.contains("HOME")) {
      std::filesystem::create_directories(dir.path() / "home");
      options.env["HOME"] = (dir.path() / "home").string();
    }
    return options;
  }

  std::string session(const std::string& permission_mode = "inherit", const std::string& mode = "agent") {
    Json s = host.call("session.create", {{"projectPath", project().string()}, {"mode", mode}})["session"];
    const std::string id = s["id"].get<std::string>();
    if (permission_mode != "inherit") {
      host.call("session.configure", {{"id", id}, {"mode", mode}, {"permissionMode", permission_mode}});
    }
    return id;
  }

  Json params(const std::string& sid, const std::string& tool, const Json& args, const Json& extra = Json::object()) {
    Json p{{"sessionId", sid}, {"toolCallId", "call-" + std::to_string(++calls_)}, {"toolName", tool},
           {"args", args}, {"mode", "agent"}};
    if (tool == "Bash") {
      p["expectedCommandShellId"] = "bash";
      p["expectedCommandShellDialect"] = "posix";
    }
    for (const auto& [k, v] : extra.items()) {
      if (v.is_null()) {
        p.erase(k);
      } else {
        p[k] = v;
      }
    }
    return p;
  }

  // Starts a call; the request id.
  int64_t start(const Json& p) { return host.send_request("tools.execute", p); }
  Json finish(int64_t id, std::chrono::milliseconds timeout = 20s) {
    Json resp = host.wait_response(Json(id), timeout);
    EXPECT_TRUE(resp.contains("result")) << resp.dump();
    return resp.value("result", Json());
  }
  Json execute(const Json& p) { return finish(start(p)); }

  // The audit rows of one tool call: kind and payload, oldest first.
  std::vector<std::pair<std::string, Json>> audit(const std::string& tool_call_id) {
    Sql sql(host.data_dir());
    std::vector<std::pair<std::string, Json>> out;
    auto st = sql.conn().prepare(
        "SELECT kind, payload_json FROM audit_log WHERE json_extract(payload_json, '$.toolCallId') = ?1 ORDER BY id");
    st.bind(1, tool_call_id);
    while (st.step()) out.emplace_back(st.get_text(0), Json::parse(st.get_text(1)));
    return out;
  }

  size_t count(const std::string& method) const {
    size_t n = 0;
    for (const auto& m : host.notifications()) n += m.value("method", "") == method;
    return n;
  }

  Json pending(const std::optional<std::string>& sid = std::nullopt) {
    Json p = Json::object();
    if (sid) p["sessionId"] = *sid;
    return host.call("permissions.pending", p)["requests"];
  }

  void resolve(const std::string& request_id, const Json& decision) {
    Json p{{"requestId", request_id}};
    if (!decision.is_null()) p["decision"] = decision;
    EXPECT_EQ(host.call("permissions.resolve", p), (Json{{"ok", true}}));
  }

  TempDir dir_;
  HostProcess host;
  int calls_ = 0;
};

}  // namespace kivo::testing
