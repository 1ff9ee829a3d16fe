#include "review/snapshots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "file_access.hpp"
#include "review/diff.hpp"
#include "scratch.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/record_reader.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "workspace.hpp"

namespace kivo::review {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 65536;

const record::Variants kOperations{"enum ReviewChangeOperation", {"write", "edit", "delete"}};
const record::Variants kStates{"enum ReviewChangeState", {"active", "rolledBack"}};

const record::Record<SnapshotMeta>& meta_shape() {
  using M = SnapshotMeta;
  static const record::Record<SnapshotMeta> shape("SnapshotMeta", {
                                                                      record::uint64<&M::version>("version"),
                                                                      record::text<&M::session_id>("sessionId"),
                                                                      record::text<&M::message_id>("messageId"),
                                                                      record::text<&M::path>("path"),
                                                                      record::variant<&M::operation>("operation", kOperations),
                                                                      record::flag<&M::before_exists>("beforeExists"),
                                                                      record::optional_text<&M::before_hash>("beforeHash"),
                                                                      record::flag<&M::after_exists>("afterExists"),
                                                                      record::optional_text<&M::after_hash>("afterHash"),
                                                                      record::flag<&M::reversible>("reversible"),
                                                                      record::variant<&M::state>("state", kStates),
                                                                  });
  return shape;
}

std::string_view operation_name(Operation op) { return kOperations.names[static_cast<size_t>(op)]; }
std::string_view state_name(State s) { return kStates.names[static_cast<size_t>(s)]; }

// Session and snapshot folders take the names scratch folders take.
bool valid_id(std::string_view id) { return scratch::is_valid_session_id(id); }

using file_access::Fault;

// Whether a regular file (not a link to one) is at `p` now.
bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file the call changes that is no longer where resolution found it: a link in its place,
// or a folder on the way swapped for one.
bool swapped(const Fault& f) { return f.kind == Fault::Kind::Moved || (f.kind == Fault::Kind::Os && f.err == ELOOP); }

// Streams an opened file into `sink`, a block at a time. The OS error of a failed read.
template <typename Sink>
int stream_file(int fd, Sink&& sink) {
  std::string buf(kBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

// The file one path of the call names, resolved inside the workspace; nothing for a path that
// does not resolve or lies only in the scratch folder.
std::optional<fs::path> workspace_target(const ChangeReviewInput& in, const std::string& path) {
  auto resolved = workspace::resolve_tool_path(*in.workspace_root, in.scratch_dir, fs::path(path));
  if (!resolved || resolved->place != workspace::PathPlace::Workspace) return std::nullopt;
  return std::move(resolved->path);
}

// The before state of one file: hashed and, up to the copy limit, copied (readable by the owner
// only, created exclusively so nothing planted is written through) from one descriptor opened
// without following a link, so the hash and the copy are of one file, and never of what a link
// swapped in leads to. `what` names the tool's first use of the file ("read", "write") for the
// refusal of a swapped one.
FileChange prepare_file(const fs::path& data_dir, std::string_view session_id, const fs::path& root,
                        const fs::path& target, std::string_view what) {
  FileChange f;
  f.snapshot_id = uuid::new_v4();
  f.folder = snapshot_dir(data_dir, session_id, f.snapshot_id);
  f.target = target;
  f.relative = relative_path(root, target);
  auto opened = file_access::open_resolved(target);
  if (!opened && swapped(opened.error())) {
    throw ChangeTargetMoved(fmt::format("{} failed: {}", what, file_access::kMovedText));
  }
  if (auto ec = files::create_private_dirs(f.folder)) {
    throw os_error(ec.value(), fmt::format("create review snapshot folder {}", workspace::path_text(f.folder)));
  }
  if (!opened) {
    // Not there, or no regular file: nothing before. A regular file that cannot be opened (no
    // read permission) was there, but has no hash and no copy.
    const Fault& fault = opened.error();
    f.before_exists = fault.kind == Fault::Kind::Os && fault.err != ENOENT && is_regular(target);
    return f;
  }
  f.before_exists = true;
  const fs::path copy_path = f.folder / "before";
  files::Fd copy;
  if (static_cast<uint64_t>(opened->st.st_size) <= kBeforeCopyBytes) {
    copy = files::Fd(::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  bool copy_ok = static_cast<bool>(copy);
  uint64_t copied = 0;
  hash::Sha256 sha;
  const int err = stream_file(opened->fd.get(), [&](std::string_view block) {
    sha.update(block);
    copied += block.size();
    // Grown past the limit while it was read: no copy, as for a file that large from the start.
    if (copy_ok) copy_ok = copied <= kBeforeCopyBytes && files::write_all(copy.get(), block);
  });
  // A failed read leaves no hash (a rollback then finds nothing to compare with and answers
  // "conflict") and no copy.
  if (err == 0) f.before_hash = sha.finish_hex();
  if (copy) {
    copy.reset();
    f.before_copied = copy_ok && err == 0;
    if (!f.before_copied) ::unlink(copy_path.c_str());
  }
  return f;
}

// The after state of one file, read once from a descriptor opened without following a link:
// its hash, and its bytes for the diff when they are within the diff's limit.
struct AfterSide {
  bool exists = false;
  std::optional<std::string> hash;
  std::optional<std::string> bytes;
};

AfterSide read_after(const fs::path& target) {
  AfterSide after;
  auto opened = file_access::open_resolved(target);
  if (!opened) {
    const Fault& fault = opened.error();
    if (swapped(fault)) throw Error(fmt::format("review target changed: {}", file_access::kMovedText));
    // Gone, or something that is no regular file: nothing after the change.
    if (fault.kind != Fault::Kind::Os || fault.err == ENOENT) return after;
    throw os_error(fault.err).context(fmt::format("open file for review hash: {}", workspace::path_text(target)));
  }
  after.exists = true;
  hash::Sha256 sha;
  std::string bytes;
  bool keep = static_cast<uint64_t>(opened->st.st_size) <= kDiffSideBytes;
  const int err = stream_file(opened->fd.get(), [&](std::string_view block) {
    sha.update(block);
    if (keep && bytes.size() + block.size() > kDiffSideBytes) {
      keep = false;
      bytes = std::string();
    }
    if (keep) bytes.append(block);
  });
  if (err != 0) throw os_error(err, fmt::format("read {} for review hash", workspace::path_text(target)));
  after.hash = sha.finish_hex();
  if (keep) after.bytes = std::move(bytes);
  return after;
}

Json finalize_file(const SnapshotChange& change, const FileChange& f, Operation op) {
  AfterSide after = read_after(f.target);
  const DiffSummary diff =
      summarize_change(f.before_exists, f.before_copied, f.folder / "before", after.exists, after.bytes);
  const bool reversible = f.before_exists ? f.before_copied : after.exists;

  SnapshotMeta meta;
  meta.session_id = change.session_id;
  meta.message_id = change.message_id;
  meta.path = f.relative;
  meta.operation = op;
  meta.before_exists = f.before_exists;
  meta.before_hash = f.before_hash;
  meta.after_exists = after.exists;
  meta.after_hash = after.hash;
  meta.reversible = reversible;
  write_meta(f.folder / "meta.json", meta);

  const char* status = f.before_exists && !after.exists ? "deleted" : !f.before_exists && after.exists ? "added" : "modified";
  Json out{{"version", 1},
           {"snapshotId", f.snapshot_id},
           {"messageId", change.message_id},
           {"path", f.relative},
           {"operation", operation_name(op)},
           {"status", status},
           {"state", "active"},
           {"additions", diff.additions},
           {"deletions", diff.deletions},
           {"hunks", hunks_json(diff.hunks)},
           {"reversible", reversible}};
  if (diff.binary) out["binary"] = true;
  if (diff.truncated) out["truncated"] = true;
  return out;
}

void remove_tree(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

std::string meta_text(const SnapshotMeta& m) {
  std::string out = "{\n";
  auto member = [&](std::string_view key, const Json& value, bool last = false) {
    out += "  ";
    out += Json(std::string(key)).dump();
    out += ": ";
    out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    out += last ? "\n" : ",\n";
  };
  member("version", m.version);
  member("sessionId", m.session_id);
  member("messageId", m.message_id);
  member("path", m.path);
  member("operation", operation_name(m.operation));
  member("beforeExists", m.before_exists);
  if (m.before_hash) member("beforeHash", *m.before_hash);
  member("afterExists", m.after_exists);
  if (m.after_hash) member("afterHash", *m.after_hash);
  member("reversible", m.reversible);
  member("state", state_name(m.state), true);
  out += "}";
  return out;
}

SnapshotMeta parse_meta(std::string_view text) {
  auto meta = meta_shape().from_text(text);
  if (!meta) throw Error(std::move(meta.error()));
  return std::move(*meta);
}

void write_meta(const fs::path& path, const SnapshotMeta& meta) {
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  const std::string text = meta_text(meta);
  files::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw os_error(errno, fmt::format("write {}", workspace::path_text(tmp)));
  if (!files::write_all(fd.get(), text)) throw os_error(errno, fmt::format("write {}", workspace::path_text(tmp)));
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw os_error(errno, fmt::format("rename {} to {}", workspace::path_text(tmp), workspace::path_text(path)));
  }
}

std::string hash_file(const fs::path& path) {
  // A link is not followed: what it leads to is no file of the change.
  auto opened = file_access::open_regular(path);
  if (!opened) {
    const Fault& fault = opened.error();
    Error cause = fault.kind == Fault::Kind::Os ? os_error(fault.err) : Error(fault.text);
    throw std::move(cause).context(fmt::format("open file for review hash: {}", workspace::path_text(path)));
  }
  hash::Sha256 sha;
  const int err = stream_file(opened->fd.get(), [&](std::string_view block) { sha.update(block); });
  if (err != 0) throw os_error(err, fmt::format("read {} for review hash", workspace::path_text(path)));
  return sha.finish_hex();
}

std::string relative_path(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(root, ec);
  std::optional<std::string> rest;
  if (!ec) rest = workspace::relative_within(real, path);
  if (!rest) rest = workspace::relative_within(root, path);
  std::string text = rest ? unicode::to_valid_utf8(*rest) : workspace::path_text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

fs::path session_review_dir(const fs::path& data_dir, std::string_view session_id) {
  if (!valid_id(session_id)) throw Error("invalid session id");
  return data_dir / kStoreFolder / std::string(session_id);
}

fs::path snapshot_dir(const fs::path& data_dir, std::string_view session_id, std::string_view snapshot_id) {
  if (!valid_id(snapshot_id)) throw Error("invalid snapshot id");
  return session_review_dir(data_dir, session_id) / std::string(snapshot_id);
}

std::unique_ptr<SnapshotChange> prepare_change(const ChangeReviewInput& in) {
  Operation op;
  if (in.tool_name == "Write") {
    op = Operation::Write;
  } else if (in.tool_name == "Edit") {
    op = Operation::Edit;
  } else {
    return nullptr;
  }
  if (!in.workspace_root) return nullptr;
  const std::vector<std::string>& paths = in.paths;
  if (paths.empty()) return nullptr;
  const auto target = workspace_target(in, paths[0]);
  if (!target) return nullptr;

  auto change = std::make_unique<SnapshotChange>();
  change->session_id = std::string(in.session_id);
  change->message_id = std::string(in.tool_call_id);
  change->operation = op;
  // Edit reads its file first; Write and the destination of a move are written.
  change->file = prepare_file(in.data_dir, in.session_id, *in.workspace_root, *target, op == Operation::Edit ? "read" : "write");
  // The destination of a move is changed too: created, or replaced and so copied first.
  if (paths.size() > 1) {
    if (auto dest = workspace_target(in, paths[1]); dest && *dest != *target) {
      try {
        change->destination = prepare_file(in.data_dir, in.session_id, *in.workspace_root, *dest, "write");
      } catch (...) {
        discard_change(*change);
        throw;
      }
    }
  }
  return change;
}

Json finalize_change(SnapshotChange& change) {
  Json out = finalize_file(change, change.file, change.operation);
  if (change.destination) out["destination"] = finalize_file(change, *change.destination, change.operation);
  return out;
}

void discard_change(SnapshotChange& change) noexcept {
  remove_tree(change.file.folder);
  if (change.destination) remove_tree(change.destination->folder);
}

Json RollbackOutcome::to_json() const {
  return Json{{"status", status}, {"snapshotId", snapshot_id}, {"messageId", message_id}, {"path", path}};
}

RollbackOutcome rollback_change(const fs::path& data_dir, std::string_view session_id, std::string_view snapshot_id,
                                const std::optional<fs::path>& workspace_root) {
  const fs::path folder = snapshot_dir(data_dir, session_id, snapshot_id);
  const fs::path meta_path = folder / "meta.json";
  std::string text;
  try {
    text = files::read_file(meta_path);
  } catch (const Error& e) {
    throw e.context(fmt::format("review snapshot not found: {}", snapshot_id));
  }
  SnapshotMeta meta = parse_meta(text);
  if (meta.session_id != session_id || unicode::trim_whitespace(meta.message_id).empty()) {
    throw Error("review snapshot does not belong to this session");
  }
  RollbackOutcome out{"", std::string(snapshot_id), meta.message_id, meta.path};
  auto answer = [&](std::string status) {
    out.status = std::move(status);
    return out;
  };
  if (meta.state == State::RolledBack) return answer("alreadyRolledBack");
  if (!meta.reversible || !workspace_root) return answer("unavailable");
  auto resolved = workspace::resolve_in_workspace(*workspace_root, fs::path(meta.path));
  if (!resolved) return answer("unavailable");
  const fs::path& target = *resolved;

  // The file must still hold what the change left. One that already holds the before state
  // (a retry after a failed rewrite of meta.json) only needs the record brought up to date.
  std::optional<std::string> now_hash;
  const bool now_regular = is_regular(target);
  if (now_regular) {
    try {
      now_hash = hash_file(target);
    } catch (const Error&) {
      return answer("conflict");
    }
  }
  const bool holds_after = now_regular ? (meta.after_hash && now_hash == meta.after_hash) : !meta.after_hash;
  const bool holds_before = meta.before_exists ? (now_regular && meta.before_hash && now_hash == meta.before_hash)
                                               : !now_regular && !fs::exists(fs::symlink_status(target));
  if (!holds_after && !holds_before) return answer("conflict");

  if (!holds_before) {
    if (meta.before_exists) {
      restore_before(target, folder / "before");
    } else {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return answer("unavailable");
        if (::unlink(target.c_str()) != 0) throw os_error(errno).context("remove created file during rollback");
      }
    }
  }
  meta.state = State::RolledBack;
  write_meta(meta_path, meta);
  return answer("rolledBack");
}

void restore_before(const fs::path& target, const fs::path& before_copy) {
  std::string bytes;
  try {
    bytes = files::read_file(before_copy);
  } catch (const Error& e) {
    throw e.context("read review rollback snapshot");
  }
  if (bytes.size() > kBeforeCopyBytes) throw Error("review rollback snapshot exceeds the size limit");
  auto made = file_access::make_parent_dirs(target);
  if (!made) throw Error(made.error().text).context("restore review rollback snapshot");
  // Through a flushed sibling renamed over the target: a crash mid-restore leaves either the
  // changed file or the restored one, never a truncated one.
  if (auto written = file_access::replace_file(target, bytes); !written) {
    throw Error(written.error().text).context("restore review rollback snapshot");
  }
  made->keep();
}

void remove_session(const fs::path& data_dir, std::string_view session_id) noexcept {
  try {
    remove_tree(session_review_dir(data_dir, session_id));
  } catch (...) {
    // Not a folder name: there is nothing of it to remove.
  }
}

void sweep(const fs::path& data_dir, const std::unordered_set<std::string>& live_session_ids) noexcept {
  std::error_code ec;
  fs::directory_iterator it(data_dir / kStoreFolder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    const std::string name = unicode::to_valid_utf8(it->path().filename().native());
    if (!live_session_ids.contains(name)) remove_tree(it->path());
  }
}

std::unique_ptr<PendingChange> SnapshotReview::prepare_change(const ChangeReviewInput& input) {
  return review::prepare_change(input);
}

Json SnapshotReview::finalize_change(PendingChange& change) {
  return review::finalize_change(static_cast<SnapshotChange&>(change));
}

void SnapshotReview::discard_change(PendingChange& change) noexcept {
  review::discard_change(static_cast<SnapshotChange&>(change));
}

}  // namespace kivo::review
