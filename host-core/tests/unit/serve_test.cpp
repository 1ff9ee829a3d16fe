// The request loop in process, over pipes, where the test can hold the state lock to keep
// requests running and can bind handlers of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

#include "outbox/notification.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/serve.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include <map>
#include <set>

namespace kivo::rpc {
namespace {

class LoopHarness {
 public:
  explicit LoopHarness(const MethodTable* table = nullptr,
                       std::chrono::milliseconds idle_checkpoint_after = kIdleCheckpointAfter) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_host_ = in[1];
    from_host_ = out[0];
    host_in_ = in[0];
    host_out_ = out[1];
    // A data directory of its own: the state opens kivo.sqlite in it.
    data_dir_ = files::make_private_temp_dir(std::filesystem::temp_directory_path(), "kivo-serve-test-");
    auto st = AppState::open(data_dir_);
    st->handshake_done = true;
    state = std::make_shared<SharedState>(std::move(st));
    ServeIo io{host_in_, host_out_, table};
    io.idle_checkpoint_after = idle_checkpoint_after;
    loop_ = std::thread([this, io] { result_ = serve(state, io); });
  }
  ~LoopHarness() {
    finish();
    ::close(from_host_);
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  void send(const std::string& line) {
    std::string s = line + "\n";
    ASSERT_EQ(::write(to_host_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  Json read(int timeout_ms = 10'000) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return Json::parse(line);
      }
      pollfd p{from_host_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return Json();
      char b[4096];
      ssize_t n = ::read(from_host_, b, sizeof b);
      if (n <= 0) return Json();
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  bool nothing_within(int ms) {
    if (buf_.find('\n') != std::string::npos) return false;
    pollfd p{from_host_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
  std::expected<void, std::string> finish() {
    if (loop_.joinable()) {
      ::close(to_host_);
      loop_.join();
      ::close(host_in_);
      ::close(host_out_);
    }
    return result_;
  }

  // The size of the database's write-ahead log; 0 when it is empty or absent.
  uintmax_t wal_size() const {
    std::error_code ec;
    const uintmax_t n = std::filesystem::file_size(data_dir_ / "kivo.sqlite-wal", ec);
    return ec ? 0 : n;
  }

  StateHandle state;

 private:
  std::filesystem::path data_dir_;
  int to_host_, from_host_, host_in_, host_out_;
  std::string buf_;
  std::thread loop_;
  std::expected<void, std::string> result_;
};

std::string req(int id, const char* method) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":")" + method + "\"}";
}

TEST(RequestLoop, The33rdRunningRequestIsRefusedAtOnce) {
  LoopHarness h;
  std::optional<SharedState::Guard> held(h.state->lock());
  // Every app.getVersion waits at the gate for the state lock the test holds: 32 requests stay
  // running.
  for (int i = 1; i <= 32; ++i) h.send(req(i, "app.getVersion"));
  h.send(req(33, "app.getVersion"));
  Json refused = h.read();
  EXPECT_EQ(refused["id"], 33);
  EXPECT_EQ(refused["error"]["code"], -32029);
  EXPECT_EQ(refused["error"]["message"], "host RPC capacity is exhausted");
  EXPECT_EQ(refused["error"]["data"]["errorCode"], "HOST_OVERLOADED");
  EXPECT_TRUE(h.nothing_within(100));
  held.reset();
  std::set<int> ids;
  for (int i = 0; i < 32; ++i) ids.insert(h.read()["id"].get<int>());
  EXPECT_EQ(ids.size(), 32u);
  // With the permits back, a new request is accepted.
  h.send(req(34, "app.getVersion"));
  EXPECT_TRUE(h.read().contains("result"));
  EXPECT_TRUE(h.finish().has_value());
}

TEST(RequestLoop, AnswersToWaitsAreNeverRefusedForCapacity) {
  LoopHarness h;
  std::optional<SharedState::Guard> held(h.state->lock());
  for (int i = 1; i <= 32; ++i) h.send(req(i, "app.getVersion"));
  h.send(req(33, "session.list"));
  EXPECT_EQ(h.read()["error"]["code"], -32029);
  // With every permit held, the methods that answer or end a wait still get in: more of them
  // than their own workers, all queued behind the state lock.
  const std::vector<std::string> answers{
      R"({"id":100,"method":"app.health"})",
      R"({"id":101,"method":"permissions.pending"})",
      R"({"id":102,"method":"permissions.resolve","params":{"requestId":"none","decision":"deny"}})",
      R"({"id":103,"method":"tools.abort","params":{"sessionId":"s","toolCallId":"c"}})",
      R"({"id":104,"method":"plugins.resolveExecution","params":{"executionId":"none"}})",
      R"({"id":105,"method":"app.health"})",
      R"({"id":106,"method":"permissions.pending"})",
  };
  for (const auto& line : answers) h.send(line);
  // market.cancelInstall never waits for the state lock, nor behind answers that do.
  h.send(R"({"id":107,"method":"market.cancelInstall","params":{"id":"acme"}})");
  Json cancel = h.read();
  EXPECT_EQ(cancel["id"], 107);
  EXPECT_EQ(cancel["result"], (Json{{"cancelled", false}, {"id", "acme"}}));
  EXPECT_TRUE(h.nothing_within(100));

  held.reset();
  std::map<int, Json> got;
  for (int i = 0; i < 32 + static_cast<int>(answers.size()); ++i) {
    Json r = h.read();
    ASSERT_TRUE(r.is_object());
    got[r["id"].get<int>()] = r;
  }
  EXPECT_EQ(got.size(), 32 + answers.size());
  for (int id : {100, 101, 103, 105, 106}) EXPECT_TRUE(got[id].contains("result")) << got[id].dump();
  EXPECT_EQ(got[102]["error"]["code"], 1007) << got[102].dump();  // no such prompt: its own answer
  EXPECT_EQ(got[104]["error"]["code"], 1003) << got[104].dump();
  EXPECT_TRUE(h.finish().has_value());
}

TEST(RequestLoop, AnAnswersPermitIsFreeOnceTheAnswerIsOut) {
  static std::atomic<bool> release{false};
  static MethodTable table;
  table.add("test.block", [](RequestContext&) -> Json {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json("released");
  });
  table.add("test.ok", [](RequestContext&) -> Json { return Json("ok"); });
  LoopHarness h(&table);
  for (int i = 1; i <= 31; ++i) h.send(req(i, "test.block"));
  // One permit left: a client that sends each request after reading the last answer is never
  // refused, however fast it turns round.
  int refused = 0;
  for (int i = 100; i < 2100; ++i) {
    h.send(req(i, "test.ok"));
    const Json r = h.read();
    ASSERT_EQ(r["id"], i) << r.dump();
    refused += r.contains("error");
  }
  EXPECT_EQ(refused, 0);
  release = true;
  for (int i = 0; i < 31; ++i) EXPECT_EQ(h.read()["result"], "released");
  EXPECT_TRUE(h.finish().has_value());
}

TEST(RequestLoop, AFailingHandlerIsAnsweredAsInternalAndLaterRequestsServed) {
  static MethodTable table;
  table.add("test.throw", [](RequestContext&) -> Json { throw std::logic_error("handler bug"); });
  table.add("test.domain", [](RequestContext&) -> Json { throw Error("storage failed", {"disk I/O error"}); });
  table.add("test.ok", [](RequestContext&) -> Json { return Json{{"b", 1}, {"a", 2}}; });
  table.add("test.null", [](RequestContext&) -> Json { return nullptr; });
  table.add("test.notify", [](RequestContext& ctx) -> Json {
    ctx.notify.push(outbox::notification_line("plans.changed", nullptr));
    return Json::object();
  });
  LoopHarness h(&table);
  h.send(req(1, "test.throw"));
  Json r1 = h.read();
  EXPECT_EQ(r1["id"], 1);
  EXPECT_EQ(r1["error"]["code"], 1000);
  EXPECT_EQ(r1["error"]["data"]["errorCode"], "INTERNAL");
  h.send(req(2, "test.domain"));
  Json r2 = h.read();
  EXPECT_EQ(r2["error"]["code"], 1000);
  EXPECT_EQ(r2["error"]["message"], "storage failed");  // the outermost text only
  h.send(req(3, "test.ok"));
  EXPECT_EQ(h.read()["result"], (Json{{"a", 2}, {"b", 1}}));
  h.send(req(4, "test.null"));
  Json r4 = h.read();
  ASSERT_TRUE(r4.contains("result"));
  EXPECT_TRUE(r4["result"].is_null());
  // A handler's notification goes out before its response.
  h.send(req(5, "test.notify"));
  Json n = h.read();
  EXPECT_EQ(n, (Json{{"jsonrpc", "2.0"}, {"method", "plans.changed"}, {"params", nullptr}}));
  EXPECT_EQ(h.read()["id"], 5);
  EXPECT_TRUE(h.finish().has_value());
}

TEST(RequestLoop, EndOfInputWaitsForRunningRequests) {
  LoopHarness h;
  std::optional<SharedState::Guard> held(h.state->lock());
  h.send(req(1, "app.health"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::thread closer([&] { EXPECT_TRUE(h.finish().has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  held.reset();  // the request got past the gate before shutdown: it is served and written
  Json r = h.read();
  EXPECT_EQ(r["id"], 1);
  closer.join();
}

TEST(RequestLoop, ABlockedRequestDoesNotHoldUpTheOnesAfterIt) {
  static std::atomic<bool> release{false};
  static MethodTable table;
  table.add("test.block", [](RequestContext&) -> Json {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json("released");
  });
  table.add("test.ok", [](RequestContext&) -> Json { return Json("ok"); });
  LoopHarness h(&table);
  // One worker exists and is idle when the burst arrives: the blocked request takes it, and
  // the others still get threads of their own.
  h.send(req(1, "test.ok"));
  EXPECT_EQ(h.read()["result"], "ok");
  h.send(req(2, "test.block") + "\n" + req(3, "test.ok") + "\n" + req(4, "test.ok") + "\n" + req(5, "test.ok"));
  std::set<int> answered;
  for (int i = 0; i < 3; ++i) answered.insert(h.read(5000)["id"].get<int>());
  EXPECT_EQ(answered, (std::set<int>{3, 4, 5}));
  release = true;
  EXPECT_EQ(h.read()["id"], 2);
  EXPECT_TRUE(h.finish().has_value());
}

// Writes a row of 100 KB to the database, under the state lock as a handler does.
Json write_row(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  guard->db->conn().exec_batch("CREATE TABLE IF NOT EXISTS t (b BLOB); INSERT INTO t VALUES (zeroblob(100000));");
  return Json("written");
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(RequestLoop, TheWriteAheadLogIsEmptiedOnceNoRequestHasRunForAQuietSpell) {
  static std::atomic<bool> release{false};
  static MethodTable table;
  table.add("test.write", write_row);
  table.add("test.block", [](RequestContext&) -> Json {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!release && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Json("released");
  });
  LoopHarness h(&table, std::chrono::milliseconds(50));
  // While one request runs, the log stays however many quiet spells pass.
  h.send(req(1, "test.block"));
  h.send(req(2, "test.write"));
  EXPECT_EQ(h.read()["id"], 2);
  EXPECT_GT(h.wal_size(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(h.wal_size(), 0u);
  release = true;
  EXPECT_EQ(h.read()["id"], 1);
  // Then it is folded into the database file and cut to nothing; what was written stays.
  EXPECT_TRUE(eventually([&] { return h.wal_size() == 0; }));
  {
    auto guard = h.state->lock();
    auto st = guard->db->conn().prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_i64(0), 1);
  }
  // The next write after it grows the log again, and the next quiet spell empties it again.
  h.send(req(3, "test.write"));
  EXPECT_EQ(h.read()["id"], 3);
  EXPECT_TRUE(eventually([&] { return h.wal_size() == 0; }));
  EXPECT_TRUE(h.finish().has_value());
}

TEST(RequestLoop, EndOfInputEmptiesTheWriteAheadLog) {
  static MethodTable table;
  table.add("test.write", write_row);
  LoopHarness h(&table, std::chrono::hours(1));
  h.send(req(1, "test.write"));
  EXPECT_EQ(h.read()["result"], "written");
  EXPECT_GT(h.wal_size(), 0u);
  EXPECT_TRUE(h.finish().has_value());
  // The harness still holds the state, so the connection is open and has not checkpointed
  // on closing: the loop did before it returned.
  EXPECT_EQ(h.wal_size(), 0u);
}

}  // namespace
}  // namespace kivo::rpc
