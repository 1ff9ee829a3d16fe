// A first config sync of 1,000 entities (400 projects with their memory, 100 skills and 100
// MCP servers) through the host against Apache on a loopback port, next to the same number of
// plain PUTs of the same sizes right after it; three rounds on fresh hosts and vault folders,
// and the median ratio. Then syncs with nothing changed, whose requests are counted from
// Apache's access log (they must write nothing; the goal is at most 3 requests and no object
// downloaded), and syncs with one setting changed, which upload a revision of every entity.
// Last, three devices share a vault in append-only mode until they agree, and the idle syncs of
// one of them are counted the same way (the goal: the listing, the heads and the folder's
// header, no manifest read).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
// can land after the host has answered: wait until the log has not grown for 150 ms.
std::vector<std::string> settled_log_lines(const fs::path& log) {
  auto lines = log_lines(log);
  int still = 0;
  for (int i = 0; i < 80 && still < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = log_lines(log);
    still = again.size() == lines.size() ? still + 1 : 0;
    lines = std::move(again);
  }
  return lines;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string filler(size_t n, int seed) {
  std::string s;
  s.reserve(n);
  while (s.size() < n) s += fmt::format("line {} of the generated text for entity {}.\n", s.size(), seed);
  s.resize(n);
  return s;
}

// The requests of the log lines from `from` on, by method, as " GET 4 PROPFIND 1".
std::string method_counts(const std::vector<std::string>& lines, size_t from, std::map<std::string, size_t>* out = nullptr) {
  std::map<std::string, size_t> methods;
  for (size_t i = from; i < lines.size(); ++i) ++methods[lines[i].substr(0, lines[i].find(' '))];
  std::string counts;
  for (const auto& [m, n] : methods) counts += fmt::format(" {} {}", m, n);
  if (out) *out = std::move(methods);
  return counts.empty() ? " none" : counts;
}

// Three devices on one append-only vault, each with skills of its own, sync and approve what
// the others made until they agree; then one of them syncs with nothing changed.
bool idle_append_only(const kivo::testing::ApacheDav& apache, const fs::path& root, int skills_each, int idle_runs) {
  using namespace kivo;
  std::vector<std::unique_ptr<bench::Host>> devices;
  for (int d = 0; d < 3; ++d) {
    const fs::path dir = root / fmt::format("append-{}", d);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "agents" / "skills");
    for (int i = 0; i < skills_each; ++i) {
      std::ofstream(dir / "agents" / "skills" / fmt::format("skill-{}-{:03}.md", d, i))
          << fmt::format("---\nname: Skill {} of device {}\n---\n", i, d) << filler(2048, d * 1000 + i);
    }
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("KIVO_DESKTOP_AGENTS_DIR", (dir / "agents").c_str(), 1);
    devices.push_back(std::make_unique<bench::Host>(dir / "data"));
    devices.back()->call("configSync.configure", {{"endpoint", apache.base_url() + "/"},
                                                  {"directory", "bench-append"},
                                                  {"deviceLabel", fmt::format("device {}", d)},
                                                  {"backupPassword", "bench password"},
                                                  {"remoteMode", "appendOnly"},
                                                  {"automaticSync", false}});
  }
  const auto t0 = Clock::now();
  for (int round = 0; round < 3; ++round) {
    for (auto& device : devices) {
      Json state = device->call("configSync.syncNow", Json::object());
      while (!state["pendingApprovals"].empty()) {
        const Json& item = state["pendingApprovals"][0];
        state = device->call("configSync.approve", {{"approvalId", item["id"]}, {"digest", item["digest"]}});
      }
      if (state.contains("lastError")) {
        std::fprintf(stderr, "an append-only sync failed: %s\n", state.dump().c_str());
        return false;
      }
    }
  }
  std::printf("append-only: 3 devices of %d skills agree after 9 syncs   %8.3f s\n", skills_each, seconds_since(t0));

  std::vector<double> idle_times;
  size_t most = 0;
  size_t manifests = 0;
  for (int run = 0; run < idle_runs; ++run) {
    const size_t before = settled_log_lines(apache.access_log()).size();
    const auto t1 = Clock::now();
    devices.front()->call("configSync.syncNow", Json::object());
    idle_times.push_back(seconds_since(t1));
    const auto after = settled_log_lines(apache.access_log());
    std::map<std::string, size_t> methods;
    const std::string counts = method_counts(after, before, &methods);
    size_t revisions = 0;
    for (size_t i = before; i < after.size(); ++i) revisions += after[i].find("/revisions/") != std::string::npos;
    manifests = std::max(manifests, revisions);
    most = std::max(most, after.size() - before);
    std::printf("append-only sync with nothing changed %d  %8.3f s   requests:%s (%zu of revisions)\n", run + 1,
                idle_times.back(), counts.c_str(), revisions);
    if (methods.contains("PUT") || methods.contains("DELETE") || methods.contains("MKCOL")) {
      std::fprintf(stderr, "an idle append-only sync wrote to the server\n");
      return false;
    }
  }
  std::printf("append-only idle sync: median %.3f s, at most %zu requests, at most %zu manifests read   (goal: the "
              "listing, 4 heads and the header, none)\n",
              median(idle_times), most, manifests);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kivo;
  const auto args = bench::parse_bench_args(argc, argv);
  const int projects = args.smoke ? 20 : 400;
  const int skills = args.smoke ? 5 : 100;
  const int servers = args.smoke ? 5 : 100;
  const int rounds = args.smoke ? 1 : 3;
  const int idle_runs = 3;

  const fs::path root = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-bench-sync-");
  std::unique_ptr<testing::ApacheDav> apache;
  try {
    apache = testing::ApacheDav::start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = root / fmt::format("round-{}", round);
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "agents" / "skills");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("KIVO_DESKTOP_AGENTS_DIR", (dir / "agents").c_str(), 1);
    for (int i = 0; i < skills; ++i) {
      std::ofstream(dir / "agents" / "skills" / fmt::format("skill-{:03}.md", i))
          << fmt::format("---\nname: Skill {}\n---\n", i) << filler(2048, i);
    }
    int entities = skills;
    bench::Host host(dir / "data");
    for (int i = 0; i < projects; ++i) {
      const fs::path folder = dir / "projects" / fmt::format("p-{:03}", i);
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
    const std::string vault_dir = fmt::format("bench-{}", round);
    host.call("configSync.configure", {{"endpoint", apache->base_url() + "/"},
                                       {"directory", vault_dir},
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
    size_t first_requests = 0;
    for (size_t i = before_first; i < lines.size(); ++i) ++first_requests;

    // What the sync wrote, as sizes; the baseline PUTs the same sizes one by one.
    std::vector<size_t> sizes;
    uint64_t bytes = 0;
    for (const auto& f : fs::recursive_directory_iterator(apache->root() / vault_dir / "vault")) {
      if (!f.is_regular_file()) continue;
      sizes.push_back(static_cast<size_t>(f.file_size()));
      bytes += f.file_size();
    }
    sync::WebDavConfig wc;
    wc.endpoint = apache->base_url() + "/";
    wc.directory = fmt::format("baseline-{}", round);
    wc.allow_http = true;
    const sync::WebDavTransport plain = sync::WebDavTransport::create(wc);
    plain.ensure_collection("objects");
    const auto t1 = Clock::now();
    for (size_t i = 0; i < sizes.size(); ++i) {
      plain.put_unconditional(fmt::format("objects/{}", i), std::string(sizes[i], 'x'));
    }
    const double put_s = seconds_since(t1);
    const double ratio = put_s > 0 ? sync_s / put_s : 0.0;
    ratios.push_back(ratio);
    std::printf("round %d: first sync of %d entities   %8.3f s   (%zu requests, %zu objects, %.1f MiB)\n", round + 1,
                entities, sync_s, first_requests, sizes.size(), static_cast<double>(bytes) / 1048576.0);
    std::printf("round %d: plain PUTs of the %zu sizes   %8.3f s   ratio %.2fx\n", round + 1, sizes.size(), put_s,
                ratio);
    if (round + 1 < rounds) continue;

    // Nothing changed: the run reads the head, finds the revision it holds, and stops.
    std::vector<double> idle_times;
    bool downloaded = false;
    size_t most = 0;
    for (int run = 0; run < idle_runs; ++run) {
      const size_t before_idle = settled_log_lines(apache->access_log()).size();
      const auto t2 = Clock::now();
      host.call("configSync.syncNow", Json::object());
      idle_times.push_back(seconds_since(t2));
      const auto after = settled_log_lines(apache->access_log());
      std::map<std::string, size_t> methods;
      for (size_t i = before_idle; i < after.size(); ++i) {
        ++methods[after[i].substr(0, after[i].find(' '))];
        downloaded |= after[i].find("/objects/") != std::string::npos || after[i].find("/revisions/") != std::string::npos;
      }
      most = std::max(most, after.size() - before_idle);
      std::string counts;
      for (const auto& [m, n] : methods) counts += fmt::format(" {} {}", m, n);
      std::printf("sync with nothing changed %d          %8.3f s   requests:%s\n", run + 1, idle_times.back(),
                  counts.empty() ? " none" : counts.c_str());
      if (methods.contains("PUT") || methods.contains("DELETE") || methods.contains("MKCOL")) {
        std::fprintf(stderr, "an idle sync wrote to the server\n");
        return 1;
      }
    }
    std::printf("idle sync: median %.3f s, at most %zu requests, %s   (goal: at most 3, none)\n", median(idle_times),
                most, downloaded ? "objects downloaded" : "no object downloaded");

    // One setting changed: a new revision of every entity, whose resources the server already
    // holds; each create-only write is refused and the object read back.
    std::vector<double> change_times;
    for (int run = 0; run < idle_runs; ++run) {
      host.call("settings.set", {{"theme", run % 2 == 0 ? "dark" : "light"}});
      const size_t before_change = settled_log_lines(apache->access_log()).size();
      const auto t3 = Clock::now();
      const Json changed = host.call("configSync.syncNow", Json::object());
      change_times.push_back(seconds_since(t3));
      if (changed.contains("lastError")) {
        std::fprintf(stderr, "a sync with one change failed: %s\n", changed.dump().c_str());
        return 1;
      }
      const auto after = settled_log_lines(apache->access_log());
      std::map<std::string, size_t> methods;
      for (size_t i = before_change; i < after.size(); ++i) ++methods[after[i].substr(0, after[i].find(' '))];
      std::string counts;
      for (const auto& [m, n] : methods) counts += fmt::format(" {} {}", m, n);
      std::printf("sync with one setting changed %d      %8.3f s   requests:%s\n", run + 1, change_times.back(),
                  counts.c_str());
    }
    std::printf("one setting changed: median %.3f s\n", median(change_times));
  }
  std::printf("first sync: median ratio %.2fx over %d rounds   (goal: within 2x)\n", median(ratios), rounds);
  if (!idle_append_only(*apache, root, args.smoke ? 3 : 30, idle_runs)) return 1;
  apache.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
