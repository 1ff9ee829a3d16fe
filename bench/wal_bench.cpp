// The size of kivo.sqlite-wal over a day's work through the real host over stdio: 20,000
// session.appendMessage and 5,000 tools.execute (Read and Write of small files in a workspace),
// in 1,250 turns spread over 50 sessions. Each turn is a user message, four tool calls (the
// assistant's call, the tool run, its result) and a reply streamed in seven updates under one
// id. Printed: the WAL size every 2,500 requests, its peak, its size after an idle spell with
// no request, and whether it is still there once the host has stopped. The baseline is the
// database file itself, measured in the same run. The goal: the WAL goes back to its size
// limit (4 MiB) after each longer transaction, whatever the day's length, and an idle spell
// longer than the host's quiet spell (5 s) leaves it empty.
//
//   bench_wal [--smoke] [--idle SECONDS]   (the idle spell; 10 s by default, 6 s for --smoke)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_host.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using kivo::bench::Host;

constexpr int kSessions = 50;
constexpr int kToolCallsPerTurn = 4;
constexpr int kReplyUpdates = 7;
constexpr int kFiles = 40;

int64_t bytes_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string mib(int64_t bytes) {
  if (bytes < 0) return "absent";
  return fmt::format("{:.2f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Text the size of an ordinary chat message, different each time so the index grows as in use.
std::string prose(int n, size_t length) {
  static const char* kWords[] = {"the", "function", "returns", "a", "value", "when", "its", "input", "changes",
                                 "and", "tests", "cover", "each", "case", "in", "order", "so", "that", "build",
                                 "passes"};
  std::string out;
  unsigned x = static_cast<unsigned>(n) * 2654435761u + 12345u;
  while (out.size() < length) {
    x = x * 1103515245u + 12345u;
    out += kWords[(x >> 16) % 20];
    out += (x >> 8) % 11 == 0 ? ". " : " ";
  }
  return out;
}

Json message(const std::string& id, const std::string& role, std::string content) {
  return Json{{"id", id}, {"role", role}, {"content", std::move(content)}, {"createdAt", "2026-01-02T03:04:05.678Z"}};
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kivo::bench::parse_bench_args(argc, argv);
  int idle_seconds = args.smoke ? 6 : 10;
  for (size_t i = 1; i + 1 < args.rest.size(); ++i) {
    if (std::string(args.rest[i]) == "--idle") idle_seconds = std::atoi(args.rest[i + 1]);
  }
  const int turns = args.smoke ? 25 : 1250;

  const fs::path root = kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-wal-bench-");
  const fs::path project = root / "project";
  const fs::path data = root / "data";
  fs::create_directories(project);
  for (int f = 0; f < kFiles; ++f) {
    std::ofstream(project / fmt::format("notes-{}.md", f)) << prose(f, 1500) << "\n";
  }
  const fs::path db_file = data / "kivo.sqlite";
  const fs::path wal = data / "kivo.sqlite-wal";

  int64_t peak = 0;
  int64_t requests = 0, appends = 0, tool_calls = 0, tool_failures = 0;
  {
    Host host(data);
    std::vector<std::string> sessions;
    for (int s = 0; s < kSessions; ++s) {
      const std::string sid = host.call("session.create", {{"projectPath", project.string()}})["session"]["id"];
      host.call("session.configure", {{"id", sid}, {"mode", "agent"}, {"permissionMode", "auto"}});
      sessions.push_back(sid);
    }
    auto counted = [&](const std::string& method, const Json& params) {
      Json r = host.call(method, params);
      ++requests;
      peak = std::max(peak, bytes_of(wal));
      if (requests % 2500 == 0) {
        std::printf("after %6lld requests   WAL %10s   database %10s\n", static_cast<long long>(requests),
                    mib(bytes_of(wal)).c_str(), mib(bytes_of(db_file)).c_str());
      }
      return r;
    };
    auto append = [&](const std::string& sid, const Json& msg, const std::string& turn) {
      counted("session.appendMessage", {{"sessionId", sid}, {"message", msg}, {"turnId", turn}});
      ++appends;
    };

    for (int t = 0; t < turns; ++t) {
      const std::string& sid = sessions[static_cast<size_t>(t % kSessions)];
      const std::string turn = counted("session.beginTurn", {{"sessionId", sid}})["turnId"];
      append(sid, message(fmt::format("u-{}", t), "user", prose(t, 300)), turn);
      for (int c = 0; c < kToolCallsPerTurn; ++c) {
        const std::string call_id = fmt::format("call-{}-{}", t, c);
        const std::string file = fmt::format("notes-{}.md", (t * kToolCallsPerTurn + c) % kFiles);
        const bool write = c % 2 == 1;
        Json tool_args = write ? Json{{"path", file}, {"content", prose(t * 7 + c, 1500) + "\n"}} : Json{{"path", file}};
        Json call = message(fmt::format("a-{}-{}", t, c), "assistant", prose(t * 5 + c, 200));
        call["toolName"] = write ? "Write" : "Read";
        call["toolCallId"] = call_id;
        call["toolArgs"] = tool_args;
        append(sid, call, turn);
        Json r = counted("tools.execute", {{"sessionId", sid},
                                           {"toolCallId", call_id},
                                           {"toolName", write ? "Write" : "Read"},
                                           {"args", tool_args},
                                           {"mode", "agent"},
                                           {"turnId", turn}});
        ++tool_calls;
        if (!r.value("ok", false)) ++tool_failures;
        Json result = message(fmt::format("r-{}-{}", t, c), "tool", "");
        result["toolName"] = write ? "Write" : "Read";
        result["toolCallId"] = call_id;
        result["toolResult"] = Json{{"details", r.value("content", Json())}};
        append(sid, result, turn);
      }
      // The reply streams: the same id again and again, longer each time, then complete.
      for (int u = 1; u <= kReplyUpdates; ++u) {
        Json reply = message(fmt::format("reply-{}", t), "assistant", prose(t * 3, static_cast<size_t>(u) * 900));
        reply["status"] = u == kReplyUpdates ? "complete" : "streaming";
        append(sid, reply, turn);
      }
      counted("session.endTurn", {{"turnId", turn}});
    }
    std::printf("%lld requests: %lld session.appendMessage, %lld tools.execute (%lld not ok)\n",
                static_cast<long long>(requests), static_cast<long long>(appends), static_cast<long long>(tool_calls),
                static_cast<long long>(tool_failures));
    std::printf("WAL at the end of the work %10s   peak %10s   database %10s\n", mib(bytes_of(wal)).c_str(),
                mib(peak).c_str(), mib(bytes_of(db_file)).c_str());
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    std::printf("WAL after %d s idle       %10s   database %10s\n", idle_seconds, mib(bytes_of(wal)).c_str(),
                mib(bytes_of(db_file)).c_str());
  }
  std::printf("WAL after shutdown        %10s   database %10s\n", mib(bytes_of(wal)).c_str(),
              mib(bytes_of(db_file)).c_str());

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
