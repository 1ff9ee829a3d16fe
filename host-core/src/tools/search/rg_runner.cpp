#include "tools/search/rg_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <stop_token>

#include "platform/platform.hpp"
#include "support/unicode.hpp"
#include "tools/catalog.hpp"
#include "tools/helpers.hpp"
#include "tools/search/candidates.hpp"
#include "tools/search/ignore_rules.hpp"
#include "tools/sensitive_paths.hpp"
#include "tools/shell.hpp"

extern char** environ;

namespace kivo::tools::search {
namespace fs = std::filesystem;

namespace {

int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return platform::modified_ns(st);
}

struct FileHits {
  struct Hit {
    uint64_t line;
    std::string text;
    bool cut;
  };
  std::vector<Hit> hits;
  int64_t modified = 0;
};

void take_event(std::string_view line, const fs::path& root, std::map<std::string, FileHits>& files) {
  auto m = parse_rg_event(line, root);
  if (!m || is_sensitive_path(m->path)) return;
  auto [it, fresh] = files.try_emplace(m->path.native());
  if (fresh) it->second.modified = mtime_ns(it->first);
  it->second.hits.push_back({m->line, std::move(m->text), m->cut});
}

}  // namespace

std::optional<RgMatch> parse_rg_event(std::string_view line, const fs::path& root) {
  Json ev = Json::parse(line, nullptr, false);
  if (ev.is_discarded() || !ev.is_object()) return std::nullopt;
  const Json* type = json::member(ev, "type");
  if (!type || *type != "match") return std::nullopt;
  const Json* data = json::member(ev, "data");
  const Json* path = data ? json::member(*data, "path") : nullptr;
  const Json* ptext = path ? json::member(*path, "text") : nullptr;
  if (!ptext || !ptext->is_string() || ptext->get_ref<const std::string&>().empty()) return std::nullopt;
  RgMatch m;
  m.path = fs::path(ptext->get<std::string>());
  if (m.path.is_relative()) m.path = root / m.path;
  if (const Json* n = json::member(*data, "line_number"); n && n->is_number_unsigned()) m.line = n->get<uint64_t>();
  std::string text;
  if (const Json* lines = json::member(*data, "lines")) {
    if (const Json* t = json::member(*lines, "text"); t && t->is_string()) text = t->get<std::string>();
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  while (!text.empty() && text.back() == '\r') text.pop_back();
  auto [clipped, cut] = clip_chars(std::move(text), static_cast<size_t>(kRowCutChars));
  m.text = std::move(clipped);
  m.cut = cut;
  return m;
}

std::vector<std::string> rg_command_args(const GrepRequest& req) {
  std::vector<std::string> args{"--json", "--no-config", "--hidden"};
  if (req.mode == GrepMode::files_with_matches) {
    args.insert(args.end(), {"--max-count", "1"});
  } else if (req.mode == GrepMode::content) {
    args.insert(args.end(), {"--max-count", std::to_string(req.head_limit + 1)});
  }
  if (req.case_insensitive) args.emplace_back("-i");
  if (req.explicit_path) args.emplace_back("--no-ignore-parent");
  for (auto& a : rg_args(req.search_base, req.explicit_path)) args.push_back(std::move(a));
  if (req.include) args.insert(args.end(), {"--glob", *req.include});
  args.insert(args.end(), {"-e", req.pattern, "--", unicode::to_valid_utf8(req.search_root.native())});
  return args;
}

std::optional<GrepHits> try_system_rg(const GrepRequest& req) {
  if (platform::env("KIVO_DESKTOP_DISABLE_RG")) return std::nullopt;
  fs::path program;
  if (auto configured = platform::env("KIVO_DESKTOP_RG")) {
    if (!regular_file_at(*configured)) return std::nullopt;
    program = *configured;
  } else if (auto found = shell::find_user_program("rg")) {
    program = std::move(*found);
  } else {
    return std::nullopt;
  }
  return grep_with_rg(program, req);
}

std::optional<GrepHits> grep_with_rg(const fs::path& rg, const GrepRequest& req) {
  const std::vector<std::string> args = rg_command_args(req);
  std::vector<char*> argv;
  std::string program = rg.native();
  argv.push_back(program.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, req.search_base.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }

  // An abort or shutdown kills rg at once; the read then ends and the run counts as failed.
  std::mutex kill_mutex;
  bool reaped = false;
  auto kill_rg = [&] {
    std::lock_guard lock(kill_mutex);
    if (!reaped) ::kill(pid, SIGKILL);
  };
  std::stop_callback on_cancel(req.cancel.stop_token(), kill_rg);

  std::map<std::string, FileHits> files;
  std::string buf(65536, '\0');
  std::string pending;
  size_t total = 0;
  bool failed = false;
  bool capped = false;
  while (!capped) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      kill_rg();
      break;
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      total += nl - start + 1;
      if (total > kRgOutputCap) {
        capped = true;
        kill_rg();
        break;
      }
      const std::string_view line = unicode::trim_whitespace(std::string_view(pending).substr(start, nl - start));
      if (!line.empty()) take_event(line, req.search_root, files);
    }
    pending.erase(0, start);
  }
  ::close(fds[0]);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  {
    std::lock_guard lock(kill_mutex);
    reaped = true;
  }
  if (failed || w != pid || !WIFEXITED(status)) return std::nullopt;
  if (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1) return std::nullopt;

  std::vector<std::pair<int64_t, fs::path>> order;
  order.reserve(files.size());
  for (const auto& [path, f] : files) {
    if (!f.hits.empty()) order.emplace_back(f.modified, fs::path(path));
  }
  sort_newest_first(order);

  GrepHits out;
  size_t budget = 0;
  for (const auto& [t, path] : order) {
    const FileHits& f = files.at(path.native());
    const std::string shown = display_tool_path(req.place, req.workspace_root, path);
    if (req.mode != GrepMode::content) {
      out.files.push_back(shown);
      out.total += f.hits.size();
      if (req.mode == GrepMode::count) out.counts.push_back({f.hits.size(), shown});
      if (out.files.size() >= req.head_limit) {
        out.truncated = true;
        break;
      }
      continue;
    }
    bool stop = false;
    for (const auto& h : f.hits) {
      if (h.cut) ++out.cut;
      if (out.rows.size() >= req.head_limit) {
        stop = true;
        break;
      }
      budget += shown.size() + h.text.size() + kGrepRowOverhead;
      if (budget > static_cast<size_t>(kGrepBudgetBytes)) {
        stop = true;
        break;
      }
      out.rows.push_back({h.line, shown, h.text});
      ++out.total;
    }
    if (stop) {
      out.truncated = true;
      break;
    }
    out.files.push_back(shown);
  }
  return out;
}

}  // namespace kivo::tools::search
