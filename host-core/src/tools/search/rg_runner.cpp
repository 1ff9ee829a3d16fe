#include "tools/search/rg_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "support/base64.hpp"
#include "support/unicode.hpp"
#include "tools/catalog.hpp"
#include "tools/helpers.hpp"
#include "tools/search/candidates.hpp"
#include "tools/search/ignore_rules.hpp"
#include "tools/sensitive_paths.hpp"
#include "tools/shell.hpp"

namespace kivo::tools::search {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Text of checked files held at once for their tags; a file past it is read again to tag it.
constexpr size_t kKeptSnapshotBytes = 64 * 1024 * 1024;
// The result's files are checked on up to this many threads, each taking at least a few.
constexpr size_t kMaxCheckThreads = 8;
constexpr size_t kFilesPerCheckThread = 16;
// While rg runs, which keeps the cores busy itself: fewer.
constexpr size_t kEarlyCheckThreads = 3;
// Files above this are checked one at a time, after the others.
constexpr uint64_t kParallelCheckBytes = 16 * 1024 * 1024;
// What the pipe from rg may hold (the most an unprivileged process may ask for by default).
constexpr int kRgPipeBytes = 1 << 20;
// A time limit beyond this is taken as this (a day).
constexpr uint64_t kLongestRunMs = 86'400'000;

int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return platform::modified_ns(st);
}

struct FileHits {
  std::filesystem::path path;
  std::vector<ReportedLine> lines;
  int64_t modified = 0;
};

// `path` is the root or lies below it (both real paths, as text).
bool inside(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

// What the include admits of a path inside the root.
bool included(const GrepRequest& req, std::string_view path) {
  if (!req.include) return true;
  const std::string_view name = path.substr(path.rfind('/') + 1);
  std::string_view root = req.search_root.native();
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (path.size() == root.size()) return glob_admits(*req.include, name, name);  // the root is the file
  return glob_admits(*req.include, path.substr(root == "/" ? 1 : root.size() + 1), name);
}

using ReportedFiles = std::map<std::string, FileHits>;

struct Taken {
  ReportedFiles::iterator file;  // files.end() when the line adds nothing
  bool excluded = false;         // a match the include leaves out
};

// The file the line was a match of, if it is one to show.
Taken take_event(std::string_view line, const GrepRequest& req, const fs::path& run_dir, ReportedFiles& files) {
  auto m = parse_rg_event(line, run_dir);
  if (!m) return {files.end()};
  // "." and ".." count before the path is tested against the root (rg's own never have them).
  const std::string_view text = m->path.native();
  if (text.find("/./") != std::string_view::npos || text.find("/../") != std::string_view::npos ||
      text.ends_with("/.") || text.ends_with("/..")) {
    m->path = workspace::normalize_lexical(m->path);
  }
  if (is_sensitive_path(m->path) || !inside(req.search_root.native(), m->path.native())) return {files.end()};
  if (!included(req, m->path.native())) return {files.end(), true};
  auto [it, fresh] = files.try_emplace(m->path.native());
  if (fresh) {
    it->second.modified = mtime_ns(it->first);
    it->second.path = std::move(m->path);
  }
  it->second.lines.push_back(std::move(m->line));
  return {it};
}

// Checks reported files while rg is still at work, each as soon as its last line is in (rg
// writes a file's events together), on a few threads, for at most `max_files` files. The
// result's files are then mostly checked by the time rg ends.
class EarlyChecks {
 public:
  EarlyChecks(size_t max_files, const std::function<bool(size_t)>& keep) : max_files_(max_files), keep_(keep) {}
  ~EarlyChecks() { stop(); }
  EarlyChecks(const EarlyChecks&) = delete;
  EarlyChecks& operator=(const EarlyChecks&) = delete;

  // Called by the one thread that reads rg's output, as are flush and stop. The files are
  // handed to the checking threads by flush, a batch at a time: taking their lock for each
  // file made this thread wait for them about as long as rg took to search.
  void add(const std::string& path, const std::vector<ReportedLine>& lines) {
    if (handed_ + batch_.size() >= max_files_) return;
    batch_.push_back(Job{path, lines, {}, false});
  }

  void flush() {
    if (batch_.empty()) return;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        batch_.clear();
        return;
      }
      for (Job& job : batch_) {
        jobs_.push_back(std::move(job));
        by_path_[jobs_.back().path] = jobs_.size() - 1;
      }
    }
    handed_ += batch_.size();
    batch_.clear();
    cv_.notify_all();
    if (!started_) start();
  }

  // Waits for the checks under way; those not begun are left to the caller.
  void stop() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    workers_.clear();  // joins
  }

  // After stop: the check of `path`, when one was made with exactly these `lines` lines.
  std::optional<CheckedFile> take(const std::string& path, size_t lines) {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return std::nullopt;
    Job& job = jobs_[it->second];
    if (!job.done || job.result.deferred || job.lines.size() != lines) return std::nullopt;
    return std::move(job.result);
  }

 private:
  struct Job {
    std::string path;
    std::vector<ReportedLine> lines;
    CheckedFile result;
    bool done;
  };

  void start() {
    started_ = true;
    const size_t threads = std::min<size_t>(kEarlyCheckThreads, std::max(1u, std::thread::hardware_concurrency()));
    for (size_t t = 0; t < threads; ++t) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // the checks then wait for the end of rg's run
      }
    }
  }

  void work() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || next_ < jobs_.size(); });
        if (closed_) return;
        job = &jobs_[next_++];
      }
      CheckedFile r;
      try {
        r = check_reported_file(job->path, job->lines, keep_, kParallelCheckBytes);
      } catch (const std::exception&) {
        r = CheckedFile{};
      }
      std::lock_guard lock(mu_);
      job->result = std::move(r);
      job->done = true;
    }
  }

  const size_t max_files_;
  const std::function<bool(size_t)>& keep_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // references stay valid as it grows
  std::unordered_map<std::string, size_t> by_path_;
  size_t next_ = 0;
  bool closed_ = false;
  // Reader thread only.
  bool started_ = false;
  std::vector<Job> batch_;
  size_t handed_ = 0;
  std::vector<std::jthread> workers_;
};

std::string text_of(const fs::path& p) { return unicode::to_valid_utf8(p.native()); }

// The root of the repository a named folder lies in below that root, if it does.
std::optional<fs::path> repository_below_its_root(const GrepRequest& req) {
  struct stat st {};
  if (!req.explicit_path || ::stat(req.search_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (holds_git(req.search_root)) return std::nullopt;  // rg reads its exclude file itself
  return repository_above(req.search_root);
}

// The search root as rg gets it: relative to the folder it runs in.
std::string root_argument(const GrepRequest& req, const fs::path& run_dir) {
  auto rel = workspace::relative_within(run_dir, req.search_root);
  if (!rel) return unicode::to_valid_utf8(req.search_root.native());
  if (rel->empty()) return ".";
  return unicode::to_valid_utf8(*rel);
}

// Something rg would read as an ignore file at the root or above it that is no regular file
// (nor a folder, which it passes over): a FIFO would hold it, a device flood it. rg reads those
// above the root for a named path too, though it does not use them there.
bool unfit_ignore_file_in_reach(const GrepRequest& req) {
  struct stat st {};
  if (::stat(req.search_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;  // a file: none read
  auto unfit = [](const fs::path& p) {
    struct stat s {};
    return ::stat(p.c_str(), &s) == 0 && !S_ISREG(s.st_mode) && !S_ISDIR(s.st_mode);
  };
  for (fs::path dir = req.search_root;; dir = dir.parent_path()) {
    for (const char* name : {".gitignore", ".ignore", ".rgignore"}) {
      if (unfit(dir / name)) return true;
    }
    if (auto git = git_dirs(dir)) {
      // A linked work tree's ".git" file leads rg to the "commondir" file and the common folder.
      if (git->git_dir != dir / ".git" && unfit(git->git_dir / "commondir")) return true;
      if (unfit(git->common_dir / "info" / "exclude")) return true;
    }
    if (dir == dir.root_path() || dir.parent_path() == dir || dir.empty()) break;
  }
  return false;
}

// Checks files [from, to) of `order` against their hits, taking what the early checks found
// and checking the rest on several threads when there are many.
void check_files(const std::vector<std::pair<int64_t, const FileHits*>>& order,
                 const std::vector<const FileHits*>& hits, size_t from, size_t to, EarlyChecks& early,
                 std::vector<CheckedFile>& checked, const std::function<bool(size_t)>& keep) {
  std::vector<size_t> left;
  for (size_t i = from; i < to; ++i) {
    if (auto done = early.take(order[i].second->path.native(), hits[i]->lines.size())) {
      checked[i] = std::move(*done);
    } else {
      left.push_back(i);
    }
  }
  auto check = [&](size_t i, uint64_t defer_above) {
    try {
      checked[i] = check_reported_file(order[i].second->path, hits[i]->lines, keep, defer_above);
    } catch (const std::exception&) {
      checked[i] = CheckedFile{};  // out of memory: left out like an unreadable file
    }
  };
  const size_t n = left.size();
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({kMaxCheckThreads, cores, (n + kFilesPerCheckThread - 1) / kFilesPerCheckThread});
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t k; (k = next.fetch_add(1)) < n;) check(left[k], kParallelCheckBytes);
  };
  {
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(run);
      } catch (const std::system_error&) {
        break;  // fewer helpers
      }
    }
    run();
  }
  for (size_t i : left) {
    if (checked[i].deferred) check(i, UINT64_MAX);
  }
}

// Orders, checks and limits the reported files into the result, and tags its files from the
// bytes they were checked against.
GrepHits build_result(const GrepRequest& req, ReportedFiles& files, EarlyChecks& early,
                      const std::function<bool(size_t)>& keep) {
  // In the order of sort_newest_first, without a copy of each path.
  std::vector<std::pair<int64_t, const FileHits*>> order;
  order.reserve(files.size());
  for (const auto& [path, f] : files) {
    if (!f.lines.empty()) order.emplace_back(f.modified, &f);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return newer_first(a.first, a.second->path, b.first, b.second->path);
  });
  std::vector<const FileHits*> hits;
  hits.reserve(order.size());
  for (const auto& [t, f] : order) hits.push_back(f);

  const DisplayPaths display(req.place, req.workspace_root);
  std::vector<CheckedFile> checked(order.size());
  // Display path -> (index, the line numbers of its rows), for the tags.
  std::map<std::string, std::pair<size_t, std::optional<std::vector<uint64_t>>>> tagged;

  GrepHits out;
  size_t budget = 0;
  bool stop = false;
  for (size_t pos = 0; !stop && pos < order.size() && !req.cancel.cancelled();) {
    // The next files that fill what the limits leave, should all of them pass (in content
    // mode one hit more, which tells whether the result is cut).
    size_t end = pos;
    if (req.mode == GrepMode::content) {
      const size_t want = req.head_limit - out.rows.size() + 1;
      for (size_t got = 0; end < order.size() && got < want; ++end) got += hits[end]->lines.size();
    } else {
      end = std::min(order.size(), pos + (req.head_limit - out.files.size()));
    }
    check_files(order, hits, pos, end, early, checked, keep);
    for (size_t i = pos; i < end && !stop; ++i) {
      if (!checked[i].ok) continue;
      const std::vector<ReportedLine>& lines = hits[i]->lines;
      const std::string shown = display(order[i].second->path);
      if (req.mode != GrepMode::content) {
        out.files.push_back(shown);
        out.total += lines.size();
        if (req.mode == GrepMode::count) out.counts.push_back({lines.size(), shown});
        tagged.emplace(shown, std::pair{i, std::nullopt});
        if (out.files.size() >= req.head_limit) {
          out.truncated = true;
          stop = true;
        }
        continue;
      }
      for (const auto& h : lines) {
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
        auto& rows = tagged.try_emplace(shown, std::pair{i, std::vector<uint64_t>{}}).first->second.second;
        rows->push_back(h.line);
      }
      if (stop) {
        out.truncated = true;
      } else {
        out.files.push_back(shown);
      }
    }
    pos = end;
  }

  std::map<std::string, std::string> tags;
  for (const auto& [shown, entry] : tagged) {
    const auto& [i, rows] = entry;
    CheckedFile& c = checked[i];
    if (!c.snapshot) continue;
    if (c.snapshot_dropped) {
      // Not kept for want of room: read again, and tag only the same text.
      CheckedFile again = check_reported_file(order[i].second->path, hits[i]->lines, [](size_t) { return true; });
      if (!again.ok || !again.snapshot || again.snapshot->tag != c.snapshot->tag) continue;
      c.snapshot = std::move(again.snapshot);
    }
    hashline::record_grep_snapshot(req.hashline, order[i].second->path, *c.snapshot, rows);  // takes the text
    tags.emplace(shown, std::move(c.snapshot->tag));
  }
  out.tags = std::move(tags);
  return out;
}

// The members of an rg event that a match is read from, as the whole object would give them
// (a member named twice counts as its last value, a member of another type as absent).
struct RgEventFields {
  std::optional<std::string> type;
  bool data = false;  // "data" is an object
  std::optional<std::string> path_text;
  uint64_t line_number = 0;
  std::optional<std::string> lines_text;
  std::optional<std::string> lines_bytes;
};

// Reads those members as the parser meets them, without building the event: rg writes one
// for every file it reports, and the thread that reads them should keep up with its threads.
class RgEventReader : public nlohmann::json_sax<Json> {
 public:
  explicit RgEventReader(RgEventFields& out) : out_(out) {}

  bool null() override { return scalar(Kind::other, nullptr); }
  bool boolean(bool) override { return scalar(Kind::other, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Kind::other, nullptr); }
  bool number_unsigned(number_unsigned_t n) override {
    unsigned_ = n;
    return scalar(Kind::unsigned_number, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other, nullptr); }
  bool string(string_t& s) override { return scalar(Kind::string, &s); }
  bool binary(binary_t&) override { return scalar(Kind::other, nullptr); }
  bool start_object(std::size_t) override {
    Where inner = Where::other;
    if (stack_.empty()) {
      inner = Where::event;
    } else {
      const Where at = assign(Kind::object, nullptr);
      if (at == Where::data) inner = Where::data_body;
      if (at == Where::path) inner = Where::path_body;
      if (at == Where::lines) inner = Where::lines_body;
    }
    stack_.push_back(inner);
    return true;
  }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (stack_.empty()) return false;  // not an object: no event
    assign(Kind::other, nullptr);
    stack_.push_back(Where::other);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { string, unsigned_number, object, other };
  // Where a container or value sits: the member it is the value of.
  enum class Where { event, data, data_body, path, path_body, lines, lines_body, other };

  bool scalar(Kind kind, string_t* s) {
    if (stack_.empty()) return false;  // not an object: no event
    assign(kind, s);
    return true;
  }

  // Takes a value of the current member; says which member it was.
  Where assign(Kind kind, string_t* s) {
    auto text = [&]() -> std::optional<std::string> {
      if (kind != Kind::string) return std::nullopt;
      return std::move(*s);
    };
    switch (stack_.back()) {
      case Where::event:
        if (key_ == "type") {
          out_.type = text();
        } else if (key_ == "data") {
          out_.data = kind == Kind::object;
          out_.path_text.reset();
          out_.line_number = 0;
          out_.lines_text.reset();
          out_.lines_bytes.reset();
          return Where::data;
        }
        break;
      case Where::data_body:
        if (key_ == "path") {
          out_.path_text.reset();
          return Where::path;
        }
        if (key_ == "lines") {
          out_.lines_text.reset();
          out_.lines_bytes.reset();
          return Where::lines;
        }
        if (key_ == "line_number") out_.line_number = kind == Kind::unsigned_number ? unsigned_ : 0;
        break;
      case Where::path_body:
        if (key_ == "text") out_.path_text = text();
        break;
      case Where::lines_body:
        if (key_ == "text") out_.lines_text = text();
        if (key_ == "bytes") out_.lines_bytes = text();
        break;
      default:
        break;
    }
    return Where::other;
  }

  RgEventFields& out_;
  std::vector<Where> stack_;
  std::string key_;
  uint64_t unsigned_ = 0;
};

// False when the line is not one JSON object.
bool read_rg_event(std::string_view line, RgEventFields& out) {
  RgEventReader reader(out);
  return Json::sax_parse(line.begin(), line.end(), &reader);
}

}  // namespace

std::optional<RgMatch> parse_rg_event(std::string_view line, const fs::path& base) {
  // rg writes "type" first: its other events (begin, end, context, summary) go by unparsed.
  static constexpr std::string_view kTypeKey = R"({"type":")";
  if (line.starts_with(kTypeKey) && !line.substr(kTypeKey.size()).starts_with(R"(match")")) return std::nullopt;
  RgEventFields ev;
  if (!read_rg_event(line, ev) || !ev.type || *ev.type != "match" || !ev.data) return std::nullopt;
  if (!ev.path_text || ev.path_text->empty()) return std::nullopt;
  std::string_view given = *ev.path_text;
  RgMatch m;
  if (given.starts_with('/')) {
    m.path = fs::path(given);
  } else {
    while (given.starts_with("./")) {
      given.remove_prefix(2);
      while (given.starts_with('/')) given.remove_prefix(1);
    }
    m.path = given.empty() || given == "." ? base : base / fs::path(given);
  }
  m.line.line = ev.line_number;
  std::string text;
  if (ev.lines_text) {
    text = std::move(*ev.lines_text);
  } else if (ev.lines_bytes) {
    // Not valid UTF-8: shown empty, compared by its bytes.
    if (auto raw = base64::decode(*ev.lines_bytes)) {
      while (!raw->empty() && raw->back() == '\n') raw->pop_back();
      while (!raw->empty() && raw->back() == '\r') raw->pop_back();
      m.line.bytes = std::move(*raw);
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  while (!text.empty() && text.back() == '\r') text.pop_back();
  auto [clipped, cut] = clip_chars(std::move(text), static_cast<size_t>(kRowCutChars));
  m.line.text = std::move(clipped);
  m.line.cut = cut;
  return m;
}

RgCommand rg_command(const GrepRequest& req) {
  RgCommand cmd{req.search_base, {"--json", "--no-config", "--hidden"}};
  std::vector<std::string>& args = cmd.args;
  if (req.mode == GrepMode::files_with_matches) {
    args.insert(args.end(), {"--max-count", "1"});
  } else if (req.mode == GrepMode::content) {
    args.insert(args.end(), {"--max-count", std::to_string(req.head_limit + 1)});
  }
  if (req.case_insensitive) args.emplace_back("-i");
  if (req.explicit_path) args.emplace_back("--no-ignore-parent");
  for (auto& a : rg_args(req.search_base, req.explicit_path)) args.push_back(std::move(a));
  if (auto repo = repository_below_its_root(req)) {
    // rg finds the repository above a named folder but reads its exclude file only along with
    // the ignore files above the root, which a named path leaves out. So rg runs in the
    // repository root and gets the exclude file as an ignore file, whose rules it matches on
    // the paths relative to where it runs; the global excludes too, given before it, so that
    // the exclude file outranks them as in git.
    cmd.cwd = *repo;
    args.emplace_back("--no-ignore-global");
    if (auto global = git_global_excludes_file()) args.insert(args.end(), {"--ignore-file", text_of(*global)});
    if (auto exclude = git_exclude_path(*repo); exclude && regular_file_at(*exclude)) {
      args.insert(args.end(), {"--ignore-file", text_of(*exclude)});
    }
  }
  args.insert(args.end(), {"-e", req.pattern, "--", root_argument(req, cmd.cwd)});
  return cmd;
}

std::vector<std::string> rg_command_args(const GrepRequest& req) { return rg_command(req).args; }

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
  if (unfit_ignore_file_in_reach(req)) return std::nullopt;
  auto pipe = platform::make_pipe();
  if (!pipe) return std::nullopt;
#ifdef F_SETPIPE_SZ
  // rg's threads wait whenever the pipe is full and this thread is not reading (a busy machine
  // does not run it at once): room for all its output, as a rule, keeps them searching.
  ::fcntl(pipe->write.get(), F_SETPIPE_SZ, kRgPipeBytes);
#endif
  platform::SpawnSpec spec;
  std::error_code ec;
  // rg starts in the base: a relative program path means one relative to here.
  spec.program = fs::absolute(rg, ec).native();
  if (ec) return std::nullopt;
  RgCommand command = rg_command(req);
  spec.args = std::move(command.args);
  spec.cwd = command.cwd;
  spec.fds = {{0, -1}, {1, pipe->write.get()}, {2, -1}};
  spec.address_space_limit = kRgAddressSpaceLimit;
  const auto started = platform::spawn(spec);
  pipe->write.reset();
  if (!started) return std::nullopt;
  const pid_t pid = *started;

  // An abort, a shutdown or the time limit kills rg at once; the read then ends and the run
  // counts as failed.
  std::mutex kill_mutex;
  bool reaped = false;
  auto kill_rg = [&] {
    std::lock_guard lock(kill_mutex);
    if (!reaped) platform::kill_process(pid, SIGKILL);
  };
  std::stop_callback on_cancel(req.cancel.stop_token(), kill_rg);
  const uint64_t limit_ms = std::min(req.timeout_ms.value_or(0) > 0 ? *req.timeout_ms : kRgDefaultTimeoutMs,
                                     kLongestRunMs);
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);

  std::atomic<size_t> kept{0};
  const std::function<bool(size_t)> keep = [&](size_t bytes) {
    size_t now = kept.load();
    while (now + bytes <= kKeptSnapshotBytes) {
      if (kept.compare_exchange_weak(now, now + bytes)) return true;
    }
    return false;
  };
  EarlyChecks early(req.head_limit + 1, keep);
  ReportedFiles files;
  auto current = files.end();  // the file whose lines are coming in
  std::string buf(65536, '\0');
  std::string pending;
  size_t total = 0;
  bool failed = false;
  bool capped = false;
  const int fd = pipe->read.get();
  while (!capped) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      failed = true;
      kill_rg();
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      failed = true;
      kill_rg();
      break;
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      failed = true;
      kill_rg();
      break;
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line = unicode::trim_whitespace(std::string_view(pending).substr(start, nl - start));
      const Taken taken = line.empty() ? Taken{files.end()} : take_event(line, req, command.cwd, files);
      // rg searches what the include leaves out too; those matches are dropped unkept, so they
      // do not count against the cap.
      if (!taken.excluded) total += nl - start + 1;
      if (total > kRgOutputCap) {
        capped = true;
        kill_rg();
        break;
      }
      const auto it = taken.file;
      if (it == files.end() || it == current) continue;
      if (current != files.end()) early.add(current->first, current->second.lines);
      current = it;
    }
    pending.erase(0, start);
    early.flush();
  }
  pipe->read.reset();
  if (!failed && current != files.end()) {
    early.add(current->first, current->second.lines);
    early.flush();
  }
  const auto status = platform::wait_child(pid);
  {
    std::lock_guard lock(kill_mutex);
    reaped = true;
  }
  if (failed || !status || status->kind != platform::ExitStatus::Kind::exited) return std::nullopt;
  if (status->value != 0 && status->value != 1) return std::nullopt;
  early.stop();
  return build_result(req, files, early, keep);
}

}  // namespace kivo::tools::search
