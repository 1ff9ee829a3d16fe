#pragma once
// The real host on a private data directory, for the benchmarks that go through stdio, and the
// percentile of a set of timings.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace kivo::bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Logs off; standard error goes to "<data dir>-stderr.log" beside the data directory. Any
// failure ends the benchmark.
class Host {
 public:
  using Json = nlohmann::json;

  explicit Host(const std::filesystem::path& data_dir) : child_(spec(data_dir)) {
    call("app.handshake", {{"protocolVersion", 11}});
  }
  ~Host() {
    child_.close_stdin();
    child_.wait_exit(std::chrono::seconds(30));
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  void send(const std::string& method, const Json& params) {
    child_.write_all(Json{{"jsonrpc", "2.0"}, {"id", ++next_id_}, {"method", method}, {"params", params}}.dump() + "\n");
  }
  // The result of the next response; notifications on the way are skipped.
  Json receive() {
    for (;;) {
      auto line = child_.read_line(std::chrono::seconds(60));
      if (!line) {
        std::fprintf(stderr, "the host did not answer\n");
        std::exit(1);
      }
      Json v = Json::parse(*line);
      if (!v.contains("id")) continue;
      if (!v.contains("result")) {
        std::fprintf(stderr, "host answered with an error: %s\n", line->c_str());
        std::exit(1);
      }
      return v["result"];
    }
  }
  Json call(const std::string& method, const Json& params) {
    send(method, params);
    return receive();
  }

  // CPU seconds the host has used so far (Linux's /proc), or a negative number where unknown.
  double cpu_seconds() const {
    std::FILE* f = std::fopen(fmt::format("/proc/{}/stat", child_.pid()).c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[got] = '\0';
    // Fields 14 and 15 (user and system ticks) follow the command name's closing parenthesis.
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  static testing::ChildSpec spec(const std::filesystem::path& data_dir) {
    testing::ChildSpec s;
    s.argv = {KIVO_HOST_BINARY};
    s.env = testing::ChildProcess::current_env();
    s.env["KIVO_DESKTOP_DATA_DIR"] = data_dir.string();
    s.env["SPDLOG_LEVEL"] = "off";
    s.stderr_path = data_dir.parent_path() / (data_dir.filename().string() + "-stderr.log");
    return s;
  }
  testing::ChildProcess child_;
  int64_t next_id_ = 0;
};

}  // namespace kivo::bench
