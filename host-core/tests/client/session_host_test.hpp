/*
 * Gives a test a host process of its own, started with the fixture and past its handshake once
 * SetUp has run, so a test body can begin with session calls. The helpers rest on
 * HostProcess::call and call_error, which fail the test when the answer is of the other kind, and
 * the id that create returns is what append needs.
 */
#pragma once
// A fixture with one host past its handshake and the calls most session tests make.
#include <gtest/gtest.h>

#include <string>

#include "host_client.hpp"

namespace kivo::testing {

// An interface message as the interface sends it.
inline Json message_json(const std::string& id, const std::string& role, const std::string& content,
                         const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  return Json{{"id", id}, {"role", role}, {"content", content}, {"createdAt", created_at}};
}

class SessionHostTest : public ::testing::Test {
 protected:
  void SetUp() override { host.handshake(); }
  void expect_error(const std::string& method, const Json& params, int64_t code, const std::string& msg,
                    const std::string& token) {
    Json err = host.call_error(method, params);
    EXPECT_EQ(err["code"], code) << method << " " << params.dump();
    EXPECT_EQ(err["message"], msg) << method << " " << params.dump();
    EXPECT_EQ(err["data"]["errorCode"], token) << method << " " << params.dump();
  }
  std::string create(const Json& params = Json::object()) {
    return host.call("session.create", params)["session"]["id"].get<std::string>();
  }
  void append(const std::string& sid, const Json& msg, const Json& extra = Json::object()) {
    Json p = extra;
    // Set after the copy of extra, so the session id and message win over keys of the same name in
    // it.
    p["sessionId"] = sid;
    p["message"] = msg;
    EXPECT_EQ(host.call("session.appendMessage", p), (Json{{"ok", true}})) << msg.dump();
  }
  HostProcess host;
};

}  // namespace kivo::testing
