// How slow peers and waiting prompts reach an ordinary request: the p50 and p99 of session.get
// (the newest 50 messages of a 1,000-message session) through the real host, one request after
// the other, while
//   (a) market.refresh waits on a catalog server that stalls before it answers,
//   (b) market.install downloads a package whose body the server trickles,
//   (c) configSync.syncNow runs against a WebDAV server that answers every request slowly,
//   (d) 31 tool calls wait for permission prompts (the 32nd permit is the one session.get
//       takes), and then, with all 32 permits held by waiting prompts, app.health;
// each next to the same request on the same host while idle, measured just before the case in
// the same run. Goal: every request answered and p99 under load within 2x of the idle p99.
// The peers are loopback servers of this process; curl is the system's.
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_args.hpp"
#include "bench_host.hpp"
#include "child_process.hpp"
#include "fake_http_server.hpp"
#include "fake_webdav.hpp"
#include "plugin_fixtures.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The host over stdio with requests in flight from several threads: a reader thread files each
// response under its id and keeps the notifications.
class MuxHost {
 public:
  MuxHost(const fs::path& data_dir, std::map<std::string, std::string> env) : child_(spec(data_dir, std::move(env))) {
    reader_ = std::thread([this] { read_loop(); });
    call("app.handshake", {{"protocolVersion", 11}});
  }
  ~MuxHost() {
    child_.close_stdin();
    if (!child_.wait_exit(60s)) child_.kill_now(9);
    reader_.join();
  }

  int64_t send(const std::string& method, const Json& params) {
    std::lock_guard lk(write_mu_);
    const int64_t id = ++next_id_;
    child_.write_all(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    return id;
  }
  // The whole response (with "result" or "error").
  Json wait(int64_t id, std::chrono::milliseconds timeout = 120s) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return responses_.contains(id) || ended_; }) || !responses_.contains(id))
      fail(fmt::format("the host did not answer request {}", id));
    Json r = std::move(responses_[id]);
    responses_.erase(id);
    return r;
  }
  Json call(const std::string& method, const Json& params = Json::object()) {
    Json r = wait(send(method, params));
    if (!r.contains("result")) fail(fmt::format("{} failed: {}", method, r.dump()));
    return r["result"];
  }
  // Waits until `count` notifications of `method` have arrived in all; their params.
  std::vector<Json> notifications(const std::string& method, size_t count, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lk(mu_);
    auto have = [&] {
      size_t n = 0;
      for (const auto& m : notes_) n += m.value("method", "") == method;
      return n >= count;
    };
    if (!cv_.wait_for(lk, timeout, have)) fail(fmt::format("fewer than {} \"{}\" notifications", count, method));
    std::vector<Json> out;
    for (const auto& m : notes_)
      if (m.value("method", "") == method) out.push_back(m["params"]);
    return out;
  }

 private:
  static kivo::testing::ChildSpec spec(const fs::path& data_dir, std::map<std::string, std::string> env) {
    kivo::testing::ChildSpec s;
    s.argv = {KIVO_HOST_BINARY};
    s.env = kivo::testing::ChildProcess::current_env();
    for (auto& [k, v] : env) s.env[k] = std::move(v);
    s.env["KIVO_DESKTOP_DATA_DIR"] = data_dir.string();
    s.env["SPDLOG_LEVEL"] = "off";
    s.stderr_path = data_dir.parent_path() / (data_dir.filename().string() + "-stderr.log");
    return s;
  }
  void read_loop() {
    for (;;) {
      auto line = child_.read_line(std::chrono::hours(1));
      std::lock_guard lk(mu_);
      if (!line) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      Json v = Json::parse(*line, nullptr, false);
      if (v.is_discarded()) continue;
      if (v.contains("id") && v["id"].is_number_integer()) {
        const int64_t id = v["id"].get<int64_t>();
        responses_[id] = std::move(v);
      } else if (v.contains("method")) {
        notes_.push_back(std::move(v));
      }
      cv_.notify_all();
    }
  }

  kivo::testing::ChildProcess child_;
  std::mutex write_mu_;
  int64_t next_id_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Json> responses_;
  std::vector<Json> notes_;
  bool ended_ = false;
  std::thread reader_;
};

struct Figures {
  std::vector<double> ms;
  size_t refused = 0;  // -32029
};

// One request after the other for `window`. `at_end` runs when the window closes, on a thread
// of its own, so a request that the load holds up is still waited for and counted.
Figures sample(MuxHost& host, const std::string& method, const Json& params, std::chrono::milliseconds window,
               const std::function<void()>& at_end = {}) {
  Figures f;
  const auto end = Clock::now() + window;
  std::thread closer([&] {
    std::this_thread::sleep_until(end);
    if (at_end) at_end();
  });
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    const Json r = host.wait(host.send(method, params));
    const double ms = ms_since(t0);
    if (r.contains("result")) {
      f.ms.push_back(ms);
    } else if (r["error"]["code"] == -32029) {
      ++f.refused;
      std::this_thread::sleep_for(1ms);
    } else {
      fail(fmt::format("{} failed: {}", method, r.dump()));
    }
  }
  closer.join();
  return f;
}

// A load that runs on its own thread until stopped.
class Load {
 public:
  explicit Load(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body = std::move(body)] { body(stop_); }) {}
  ~Load() { stop(); }
  // Ends the loop after its current step, without waiting for it.
  void request_stop() { stop_ = true; }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A flag that peers wait on, with a deadline.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  // True when it opened before the time passed.
  bool wait_open(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }
  void signal_hit() {
    {
      std::lock_guard lk(mu_);
      ++hits_;
    }
    cv_.notify_all();
  }
  bool wait_hit(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return hits_ > 0; });
  }
  void reset_hits() {
    std::lock_guard lk(mu_);
    hits_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int hits_ = 0;
};

// One case: its figures under load, and the same request on the idle host measured just
// before it (the machine's own load drifts over a run).
struct Row {
  std::string label;
  Figures load;
  Figures idle;
};

void print_rows(const std::vector<Row>& rows) {
  std::printf("%-52s %8s %7s %8s %8s %8s %8s %8s  %s\n", "case", "answered", "refused", "p50 ms", "p99 ms",
              "idle p50", "idle p99", "p99/idle", "goal (all answered, p99 within 2x)");
  bool all = true;
  for (const auto& r : rows) {
    const double p50 = kivo::bench::percentile(r.load.ms, 0.5);
    const double p99 = kivo::bench::percentile(r.load.ms, 0.99);
    const double idle50 = kivo::bench::percentile(r.idle.ms, 0.5);
    const double idle99 = kivo::bench::percentile(r.idle.ms, 0.99);
    const double x = idle99 > 0 ? p99 / idle99 : 0;
    const bool met = r.load.refused == 0 && !r.load.ms.empty() && x <= 2.0;
    all &= met;
    std::printf("%-52s %8zu %7zu %8.3f %8.3f %8.3f %8.3f %7.2fx  %s\n", r.label.c_str(), r.load.ms.size(),
                r.load.refused, p50, p99, idle50, idle99, x, met ? "met" : "NOT met");
  }
  std::printf("every goal met: %s\n", all ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  const auto args = bench::parse_bench_args(argc, argv);
  const size_t messages = args.smoke ? 200 : 1000;
  const auto window = args.smoke ? 1500ms : 6000ms;
  const auto stall = args.smoke ? 1000ms : 2500ms;            // (a) per catalog request
  const auto dav_delay = args.smoke ? 50ms : 150ms;           // (c) per WebDAV request

  const fs::path root = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-bench-resp-");
  fs::create_directories(root / "home");
  fs::create_directories(root / "tmp");
  fs::create_directories(root / "project");

  // The marketplace peer: a catalog that can stall, and a package whose body can trickle.
  const std::string package = testing::plugin_package(testing::base_manifest("slowpkg", "1.0.0"));
  Gate catalog_gate, package_gate;  // closed: stall / trickle
  std::atomic<bool> stopping{false};
  testing::FakeHttpServer market([&](const testing::FakeRequest& r) {
    testing::FakeResponse resp;
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/catalog.json") {
      catalog_gate.signal_hit();
      catalog_gate.wait_open(stall);
      const Json version{{"version", "1.0.0"},         {"publishedAt", "2026-01-01T00:00:00Z"},
                         {"shasum", hash::sha256_hex(package)}, {"url", "pkgs/slowpkg-1.0.0.kivoplug"},
                         {"sizeBytes", package.size()}, {"permissions", Json::array()}};
      resp.body = Json{{"plugins", Json::array({Json{{"id", "slowpkg"},
                                                     {"name", "Slow package"},
                                                     {"description", "d"},
                                                     {"author", "a"},
                                                     {"versions", Json::array({version})}}})}}
                      .dump();
      return resp;
    }
    if (path == "/pkgs/slowpkg-1.0.0.kivoplug") {
      package_gate.signal_hit();
      resp.raw = [&](int fd) {
        testing::FakeHttpServer::write_all(
            fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", package.size()));
        // All but the last byte, a little at a time; the last waits for the end of the window.
        const size_t pieces = 40;
        const auto pause = window / pieces;
        size_t sent = 0;
        for (size_t i = 0; i < pieces && !stopping; ++i) {
          const size_t n = std::min(package.size() - 1 - sent, (package.size() - 1) / pieces + 1);
          testing::FakeHttpServer::write_all(fd, std::string_view(package).substr(sent, n));
          sent += n;
          if (package_gate.wait_open(std::chrono::duration_cast<std::chrono::milliseconds>(pause))) break;
        }
        package_gate.wait_open(25s);  // under curl's 30 s
        testing::FakeHttpServer::write_all(fd, std::string_view(package).substr(sent));
      };
      return resp;
    }
    resp.status = 404;
    return resp;
  });

  // The WebDAV peer, slow on every request once switched on.
  testing::FakeWebDav dav;
  std::atomic<bool> dav_slow{false};
  {
    testing::FakeDavOptions o;
    o.intercept = [&](const testing::FakeRequest&) -> std::optional<testing::FakeResponse> {
      if (dav_slow) std::this_thread::sleep_for(dav_delay);
      return std::nullopt;
    };
    dav.set_options(o);
  }

  std::map<std::string, std::string> env{{"HOME", (root / "home").string()},
                                         {"TMPDIR", (root / "tmp").string()},
                                         {"KIVO_DESKTOP_AGENTS_DIR", (root / "home" / "agents").string()},
                                         {"KIVO_DESKTOP_PLUGIN_MARKET_URL", market.base_url() + "/catalog.json"}};
  std::vector<Row> rows;
  {
    MuxHost host(root / "data", env);
    const std::string project = (root / "project").string();
    const std::string sid = host.call("session.create", {{"projectPath", project}, {"mode", "agent"}})["session"]["id"];
    for (size_t i = 0; i < messages; i += 16) {
      std::vector<int64_t> ids;
      for (size_t j = i; j < std::min(messages, i + 16); ++j) {
        Json m{{"id", fmt::format("msg-{:06}", j)},
               {"role", j % 2 == 0 ? "user" : "assistant"},
               {"content", fmt::format("A typical chat message of a few sentences, number {:06}, with a list: one, "
                                       "two, three.",
                                       j)},
               {"createdAt", "2025-01-02T03:04:05.678Z"}};
        if (j % 2 == 1) m["status"] = "complete";
        ids.push_back(host.send("session.appendMessage", {{"sessionId", sid}, {"message", m}}));
      }
      for (auto id : ids)
        if (!host.wait(id).contains("result")) fail("append failed");
    }
    const Json get_params{{"id", sid}, {"messageLimit", 50}};
    if (host.call("session.get", get_params)["session"]["messages"].size() != 50) fail("session.get did not give 50 messages");
    // Warm the catalog cache and the sync settings while everything is fast.
    host.call("market.refresh", {{"force", true}});
    host.call("settings.set", {{"theme", "dark"}});
    host.call("configSync.configure", {{"endpoint", dav.base_url() + "/dav"},
                                       {"deviceLabel", "bench"},
                                       {"backupPassword", "bench password"},
                                       {"automaticSync", false}});
    host.call("configSync.syncNow");

    auto idle = [&] { return sample(host, "session.get", get_params, window); };
    {  // (a)
      Figures before = idle();
      catalog_gate.close();
      catalog_gate.reset_hits();
      Load load([&](const std::atomic<bool>& stop) {
        while (!stop) host.wait(host.send("market.refresh", {{"force", true}}));
      });
      if (!catalog_gate.wait_hit(30s)) fail("the refresh never reached the catalog server");
      rows.push_back({fmt::format("(a) market.refresh, catalog stalls {} ms", stall.count()),
                      sample(host, "session.get", get_params, window,
                             [&] {
                               load.request_stop();
                               catalog_gate.open();
                             }),
                      std::move(before)});
    }
    {  // (b)
      Figures before = idle();
      package_gate.close();
      package_gate.reset_hits();
      Load load([&](const std::atomic<bool>& stop) {
        while (!stop) host.wait(host.send("market.install", {{"id", "slowpkg"}}));
      });
      if (!package_gate.wait_hit(30s)) fail("the install never reached the package server");
      rows.push_back({fmt::format("(b) market.install, body trickled over {} ms", window.count()),
                      sample(host, "session.get", get_params, window,
                             [&] {
                               load.request_stop();
                               // cancelInstall does not wait for the state lock.
                               host.call("market.cancelInstall", {{"id", "slowpkg"}});
                               package_gate.open();
                             }),
                      std::move(before)});
    }
    {  // (c)
      Figures before = idle();
      dav_slow = true;
      dav.server().clear_requests();
      Load load([&](const std::atomic<bool>& stop) {
        for (int n = 0; !stop; ++n) {
          host.call("settings.set", {{"theme", n % 2 ? "dark" : "light"}});
          host.wait(host.send("configSync.syncNow", Json::object()));
        }
      });
      for (int i = 0; i < 300 && dav.server().requests().empty(); ++i) std::this_thread::sleep_for(10ms);
      rows.push_back({fmt::format("(c) configSync.syncNow, WebDAV answers in {} ms", dav_delay.count()),
                      sample(host, "session.get", get_params, window, [&] { load.request_stop(); }),
                      std::move(before)});
      load.stop();
      dav_slow = false;
    }
    {  // (d)
      const std::string asker = host.call("session.create", {{"projectPath", project}, {"mode", "agent"}})["session"]["id"];
      host.call("session.configure", {{"id", asker}, {"mode", "agent"}, {"permissionMode", "ask"}});
      auto write_call = [&](int i) {
        return host.send("tools.execute", {{"sessionId", asker},
                                           {"toolCallId", fmt::format("write-{}", i)},
                                           {"toolName", "Write"},
                                           {"args", {{"path", fmt::format("note-{}.txt", i)}, {"content", "x"}}},
                                           {"mode", "agent"}});
      };
      Figures before = idle();
      Figures health_before = sample(host, "app.health", Json::object(), window);
      // The 32nd permit is the one each session.get takes.
      for (int i = 0; i < 31; ++i) write_call(i);
      host.notifications("permissions.request", 31);
      rows.push_back({"(d) 31 tool calls wait for prompts: session.get", sample(host, "session.get", get_params, window),
                      std::move(before)});
      write_call(31);
      host.notifications("permissions.request", 32);
      rows.push_back({"(d) 32 tool calls wait for prompts: app.health", sample(host, "app.health", Json::object(), window),
                      std::move(health_before)});
      // Leaving the host denies every waiting prompt.
    }
    stopping = true;
    catalog_gate.open();
    package_gate.open();
  }
  print_rows(rows);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
