#pragma once
// The end-to-end driver: starts the real connector binary with a chosen environment, writes
// command lines to it and reads its event lines.
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace kivo::phone::testing {

using Json = nlohmann::json;
using Env = std::map<std::string, std::string>;

class ConnectorProcess {
 public:
  // `env` is added to a small environment of PATH and HOME; no proxy variable is passed on.
  explicit ConnectorProcess(const Env& env = {}) : child_(spec(env)) {}

  void send_raw(const std::string& bytes) { child_.write_all(bytes); }
  void send(const Json& command) { send_raw(command.dump() + "\n"); }

  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return child_.read_line(timeout);
  }

  // The next event; fails the test on timeout or end of output.
  Json next_event(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = read_line(timeout);
    if (!line) {
      ADD_FAILURE() << "no event arrived";
      return Json();
    }
    last_line_ = *line;
    return Json::parse(*line);
  }

  // The next event of `type`, skipping the listed others; fails on anything else.
  Json next_event_of(const std::string& type, const std::vector<std::string>& skip = {},
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no " << type << " event arrived";
        return Json();
      }
      Json e = next_event(left);
      if (e.is_null()) return e;
      if (e.value("type", "") == type) return e;
      bool skippable = false;
      for (const auto& s : skip) skippable = skippable || e.value("type", "") == s;
      if (!skippable) {
        ADD_FAILURE() << "expected " << type << ", got " << e.dump();
        return e;
      }
    }
  }

  // True when no line arrives within `quiet`.
  bool quiet_for(std::chrono::milliseconds quiet) {
    auto line = read_line(quiet);
    if (line) last_line_ = *line;
    return !line;
  }

  const std::string& last_line() const { return last_line_; }

  // Ends the input and waits for the exit status.
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    child_.close_stdin();
    return child_.wait_exit(timeout);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return child_.wait_exit(timeout);
  }
  void close_stdout() { child_.close_stdout(); }

 private:
  static kivo::testing::ChildSpec spec(const std::map<std::string, std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    kivo::testing::ChildSpec s;
    s.argv = {KIVO_PHONE_CONNECTOR_BINARY};
    auto current = kivo::testing::ChildProcess::current_env();
    for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (auto it = current.find(name); it != current.end()) s.env[name] = it->second;
    }
    for (const auto& [k, v] : env) s.env[k] = v;
    return s;
  }

  kivo::testing::ChildProcess child_;
  std::string last_line_;
};

}  // namespace kivo::phone::testing
