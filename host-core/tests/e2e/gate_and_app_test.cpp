// The handshake gate, routing, and the app methods.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_client.hpp"

namespace kivo::testing {
namespace {

TEST(Gate, EveryMethodWaitsForTheHandshake) {
  HostProcess host;
  // An unknown name and a wrongly cased handshake get the same answer as real methods, so before
  // the handshake a caller cannot tell which names exist.
  for (const char* m : {"app.getVersion", "app.health", "no.such.method", "App.handshake"}) {
    Json err = host.call_error(m);
    EXPECT_EQ(err["code"], 1001) << m;
    EXPECT_EQ(err["message"], "handshake required");
    EXPECT_EQ(err["data"], (Json{{"errorCode", "UNAUTHORIZED"}}));
  }
  // The same process is used on purpose: the refused calls must not stop a later handshake from
  // working.
  host.handshake();
  EXPECT_EQ(host.call("app.getVersion")["version"], "0.25.2");
  EXPECT_EQ(host.finish(), 0);
}

TEST(Gate, UnknownNamesAfterTheHandshake) {
  HostProcess host;
  host.handshake();
  // Names are matched exactly, including case, and an empty name is answered like any other
  // unknown one.
  for (const char* m : {"session.collaboration", "App.handshake", "app.getversion", ""}) {
    Json err = host.call_error(m);
    EXPECT_EQ(err["code"], -32601) << m;
    EXPECT_EQ(err["message"], std::string("method not found: ") + m);
    EXPECT_EQ(err["data"]["errorCode"], "NOT_FOUND");
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(AppHandshake, ProtocolVersionTable) {
  struct Case {
    Json params;
    // The version the host reports having read, as text; "0" stands for a value it could not use.
    std::string client;
  };
  // A string, a float, a negative number and a missing field all read as 0, even where the value
  // looks like 11. The 10 is read properly and refused as a real mismatch.
  const Case cases[] = {
      {Json{{"protocolVersion", 10}}, "10"},  {Json{{"protocolVersion", "11"}}, "0"},
      {Json{{"protocolVersion", 11.0}}, "0"}, {Json{{"protocolVersion", -11}}, "0"},
      {Json::object(), "0"},                  {Json{{"protocolVersion", 4294967307ull}}, "11"},
  };
  // One host serves all the cases, so each refusal also shows that the next handshake is still
  // heard.
  HostProcess host;
  for (const auto& c : cases) {
    Json resp = host.request("app.handshake", c.params);
    SCOPED_TRACE(c.params.dump());
    if (c.client == "11") {
      // Only the low 32 bits count: 2^32 + 11 reads as 11.
      EXPECT_TRUE(resp.contains("result")) << resp.dump();
      continue;
    }
    ASSERT_TRUE(resp.contains("error")) << resp.dump();
    EXPECT_EQ(resp["error"]["code"], 1011);
    EXPECT_EQ(resp["error"]["message"], "protocol mismatch: client=" + c.client + " host=11");
    EXPECT_EQ(resp["error"]["data"]["errorCode"], "PROTOCOL_MISMATCH");
  }
  // A second handshake is fine.
  EXPECT_EQ(host.handshake()["protocolVersion"], 11);
  EXPECT_EQ(host.finish(), 0);
}

TEST(AppHealth, IdleBudgetAndUptime) {
  HostProcess host;
  host.handshake();
  Json h1 = host.call("app.health");
  EXPECT_EQ(h1["ok"], true);
  EXPECT_EQ(h1["protocolVersion"], 11);
  EXPECT_EQ(h1["version"], "0.25.2");
  // The health call that reports these numbers does not count itself: active stays 0 while it is
  // being answered.
  EXPECT_EQ(h1["toolBudget"], (Json{{"active", 0}, {"queued", 0}, {"total", 16}, {"shell", 0},
                                    {"reads", 0}, {"mutations", 0}, {"plugins", 0}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Json h2 = host.call("app.health");
  // The first reading is taken before the sleep and the second after it, so the gap is at least
  // 30. Cutting to whole milliseconds keeps this true: 100.9 and 130.9 give 100 and 130.
  EXPECT_GE(h2["uptimeMs"].get<int64_t>(), h1["uptimeMs"].get<int64_t>() + 30);
  EXPECT_EQ(host.finish(), 0);
}

TEST(KeyboardShortcut, FixedReply) {
  HostProcess host;
  host.handshake();
  EXPECT_EQ(host.call("keyboard.setGlobalShortcut", Json{{"binding", "Cmd+K"}}), (Json{{"enabled", false}}));
  // An array in place of the object gets the same reply, so the params have no effect on it.
  EXPECT_EQ(host.call("keyboard.setGlobalShortcut", Json::array()), (Json{{"enabled", false}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST(Capacity, PipelinedBurstIsAnsweredCompletely) {
  HostProcess host;
  host.handshake();
  // Hundreds of requests at once: each gets exactly one answer, served or refused as overloaded.
  std::string batch;
  const int n = 500;
  for (int i = 0; i < n; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"method":"app.getVersion"})" "\n";
  // The whole batch is sent before any answer is read, so the requests pile up in the host.
  host.send_raw(batch);
  int served = 0, overloaded = 0;
  for (int i = 0; i < n; ++i) {
    Json msg = host.read_json();
    if (msg.contains("result")) {
      ++served;
    } else {
      ASSERT_EQ(msg["error"]["code"], -32029) << msg.dump();
      EXPECT_EQ(msg["error"]["message"], "host RPC capacity is exhausted");
      EXPECT_EQ(msg["error"]["data"]["errorCode"], "HOST_OVERLOADED");
      ++overloaded;
    }
  }
  EXPECT_EQ(served + overloaded, n);
  // How many are served depends on timing, so only a lower bound is checked.
  EXPECT_GT(served, 0);

  // app.health is never refused for capacity: a burst of it is queued and served whole.
  batch.clear();
  // The ids go on from 500 to 999, so none repeats one from the first burst.
  for (int i = 0; i < n; ++i) batch += R"({"id":)" + std::to_string(n + i) + R"(,"method":"app.health"})" "\n";
  host.send_raw(batch);
  for (int i = 0; i < n; ++i) {
    Json msg = host.read_json();
    // A single refusal fails the test here, unlike in the first burst.
    ASSERT_TRUE(msg.contains("result")) << msg.dump();
  }
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace kivo::testing
