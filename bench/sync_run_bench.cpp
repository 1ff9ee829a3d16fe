// A first config sync of 1,000 entities (400 projects with their memory, 100 skills and 100
// MCP servers) through the host against Apache on a loopback port, next to the same number of
// plain PUTs of the same sizes in the same run; then a sync with nothing changed, whose
// requests are counted from Apache's access log (it must upload nothing).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "apache_dav.hpp"
#include "bench_args.hpp"
#include "bench_host.hpp"
#include "support/files.hpp"
#include "sync/webdav.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Apache writes a request's log line after sending its response, so the last lines of a run
// can land after the host has answered: wait until the log stops growing.
std::vector<std::string> settled_log_lines(const fs::path& log) {
  auto lines = log_lines(log);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = log_lines(log);
    if (again.size() == lines.size()) break;
    lines = std::move(again);
  }
  return lines;
}

std::string filler(size_t n, int seed) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += fmt::format("line {} of the generated text for entity {}.\n", s.size(), seed);
  s.resize(n);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  const auto args = bench::parse_bench_args(argc, argv);
  const int projects = args.smoke ? 20 : 400;
  const int skills = args.smoke ? 5 : 100;
  const int servers = args.smoke ? 5 : 100;

  const fs::path root = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-bench-sync-");
  fs::create_directories(root / "home");
  fs::create_directories(root / "agents" / "skills");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("KIVO_DESKTOP_AGENTS_DIR", (root / "agents").c_str(), 1);

  std::unique_ptr<testing::ApacheDav> apache;
  try {
    apache = testing::ApacheDav::start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  for (int i = 0; i < skills; ++i) {
    std::ofstream(root / "agents" / "skills" / fmt::format("skill-{:03}.md", i))
        << fmt::format("---\nname: Skill {}\n---\n", i) << filler(2048, i);
  }
  int entities = skills;
  {
    bench::Host host(root / "data");
    for (int i = 0; i < projects; ++i) {
      const fs::path folder = root / "projects" / fmt::format("p-{:03}", i);
      fs::create_directories(folder);
      host.call("projects.create", {{"path", folder.string()}});
      host.call("project.memory.set", {{"path", folder.string()}, {"content", filler(1024, i)}});
      entities += 2;
    }
    for (int i = 0; i < servers; ++i) {
      host.call("mcp.upsert", {{"server",
                                {{"id", fmt::format("server-{:03}", i)},
                                 {"transport", "stdio"},
                                 {"command", "run"},
                                 {"args", Json::array({"--port", std::to_string(9000 + i)})}}}});
      ++entities;
    }
    host.call("configSync.configure", {{"endpoint", apache->base_url() + "/"},
                                       {"directory", "bench"},
                                       {"deviceLabel", "bench"},
                                       {"backupPassword", "bench password"},
                                       {"includeMemory", true},
                                       {"automaticSync", false}});

    const size_t before_first = settled_log_lines(apache->access_log()).size();
    const auto t0 = Clock::now();
    const Json first = host.call("configSync.syncNow", Json::object());
    const double sync_s = seconds_since(t0);
    if (first.contains("lastError")) {
      std::fprintf(stderr, "the first sync failed: %s\n", first.dump().c_str());
      return 1;
    }
    const auto lines = settled_log_lines(apache->access_log());
    size_t first_puts = 0;
    for (size_t i = before_first; i < lines.size(); ++i) first_puts += lines[i].starts_with("PUT ");

    // What the sync wrote, as sizes; the baseline PUTs the same sizes one by one.
    std::vector<size_t> sizes;
    uint64_t bytes = 0;
    for (const auto& f : fs::recursive_directory_iterator(apache->root() / "bench" / "vault")) {
      if (!f.is_regular_file()) continue;
      sizes.push_back(static_cast<size_t>(f.file_size()));
      bytes += f.file_size();
    }
    sync::WebDavConfig wc;
    wc.endpoint = apache->base_url() + "/";
    wc.directory = "baseline";
    wc.allow_http = true;
    const sync::WebDavTransport plain = sync::WebDavTransport::create(wc);
    plain.ensure_collection("objects");
    const auto t1 = Clock::now();
    for (size_t i = 0; i < sizes.size(); ++i) {
      plain.put_unconditional(fmt::format("objects/{}", i), std::string(sizes[i], 'x'));
    }
    const double put_s = seconds_since(t1);

    std::printf("first sync of %d entities            %8.3f s   (%zu PUTs, %zu objects, %.1f MiB)\n", entities, sync_s,
                first_puts, sizes.size(), static_cast<double>(bytes) / 1048576.0);
    std::printf("plain PUTs of the same %zu sizes     %8.3f s\n", sizes.size(), put_s);
    std::printf("ratio                                %8.2fx   (goal: within 2x)\n", put_s > 0 ? sync_s / put_s : 0.0);

    // Nothing changed: the run reads the head and its revision and uploads nothing.
    const size_t before_idle = settled_log_lines(apache->access_log()).size();
    const auto t2 = Clock::now();
    host.call("configSync.syncNow", Json::object());
    const double idle_s = seconds_since(t2);
    const auto after = settled_log_lines(apache->access_log());
    std::map<std::string, size_t> methods;
    for (size_t i = before_idle; i < after.size(); ++i) ++methods[after[i].substr(0, after[i].find(' '))];
    std::string counts;
    for (const auto& [m, n] : methods) counts += fmt::format(" {} {}", m, n);
    std::printf("sync with nothing changed            %8.3f s   requests:%s\n", idle_s, counts.c_str());
    if (methods.contains("PUT") || methods.contains("DELETE")) {
      std::fprintf(stderr, "an idle sync wrote to the server\n");
      return 1;
    }
  }
  apache.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
