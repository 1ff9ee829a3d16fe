/*
 * Keeps one checkpoint file per session: writes it by replacing the whole file, reads it back,
 * removes it, and lists the sessions that have one. The functions share no memory; they meet only
 * in the file name, built from the session id and a common suffix.
 */
#include "transcripts/inflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "transcripts/io.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/writer.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::transcripts";

}  // namespace

void write_inflight(const fs::path& data_dir, std::string_view session_id, const InflightRecord& record) {
  const fs::path path = path_for(data_dir, session_id, kInflightSuffix);
  io::create_dirs(path.parent_path());
  std::string text = inflight_text(record);
  text += '\n';
  // The record goes to a sibling file first, so a failure while writing leaves the previous
  // checkpoint untouched.
  const fs::path tmp = tmp_sibling(path);
  int raw;
  do {
    // O_TRUNC clears what an earlier interrupted write left behind, and O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode);
  } while (raw < 0 && errno == EINTR);
  io::UniqueFd fd(raw);
  if (!fd) throw os_error(errno);
  io::write_all(fd.get(), text);
  // The data must be synced before the swap; otherwise a crash could leave the final name on
  // incomplete content.
  io::sync(fd.get());
  fd = io::UniqueFd();
  swap_into_place(tmp, path);
}

std::optional<InflightRecord> read_inflight(const fs::path& data_dir, std::string_view session_id) {
  const fs::path path = path_for(data_dir, session_id, kInflightSuffix);
  auto text = with_context("read " + path.string(), [&] { return io::read_whole(path); });
  if (!text) return std::nullopt;
  auto record = read_inflight_record(io::trim_line(*text));
  if (!record) {
    log::warn(kLogTarget, "skipping invalid inflight checkpoint", {{"path", path.string()}, {"error", record.error()}});
    return std::nullopt;
  }
  // A record of another schema counts as no checkpoint and, unlike an unparsable one, is not
  // logged.
  if (record->schema != 1) return std::nullopt;
  return std::move(*record);
}

void remove_inflight(const fs::path& data_dir, std::string_view session_id) {
  const fs::path path = path_for(data_dir, session_id, kInflightSuffix);
  // A file that is already gone counts as removed, so calling this twice is harmless.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  throw os_error(errno, "remove " + path.string());
}

std::vector<std::string> list_inflight_sessions(const fs::path& data_dir) {
  const fs::path dir = sessions_dir(data_dir);
  auto names = with_context("read " + dir.string(), [&] { return io::list_names(dir); });
  std::vector<std::string> out;
  if (!names) return out;
  for (auto& name : *names) {
    if (!unicode::is_valid_utf8(name) || !name.ends_with(kInflightSuffix)) continue;
    std::string_view stem(name.data(), name.size() - kInflightSuffix.size());
    // Names that carry the suffix but no valid id before it are skipped silently.
    if (!is_valid_session_id(stem)) continue;
    out.emplace_back(stem);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kivo::transcripts
