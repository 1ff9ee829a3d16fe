/*
 * Brings a session from outside into the store, given a summary and its messages. The JSON summary
 * is first read against a declared shape; the import then validates, refuses an id that is already
 * taken, writes the transcript and adds the session and message rows in one transaction. When that
 * transaction fails the session's files are removed again, which relies on the earlier check that
 * no transcript was there before.
 */
#include "sessions/import.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "db/projects.hpp"
#include "session_collaboration/provenance.hpp"
#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/read.hpp"
#include "support/error.hpp"
#include "support/record_reader.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

constexpr std::string_view kImportPrefix = "import-";
constexpr std::array<std::string_view, 4> kKnownSources = {"claude-code", "opencode", "codex", "kivo"};

// The reader's view of a summary: the defaults of absent members are built in.
struct SentSummary {
  std::string id;
  std::string title;
  int64_t message_count = 0;
  std::optional<std::string> project_path;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_id;
  std::string mode;
  std::string thinking_level = default_thinking_level();
  std::string permission_mode = default_permission_mode();
  std::string updated_at;
  std::string created_at;
};

// Built once, on the first call. Members marked defaulted may be missing and then keep the initial
// value from SentSummary, and the optional ones stay empty; id, title, mode and both times have to
// be sent.
const record::Record<SentSummary>& summary_shape() {
  using S = SentSummary;
  static const record::Record<SentSummary> shape(
      "SessionSummary", {
                            record::text<&S::id>("id"),
                            record::text<&S::title>("title"),
                            record::int64<&S::message_count>("messageCount").defaulted(),
                            record::optional_text<&S::project_path>("projectPath"),
                            record::optional_text<&S::model_id>("modelId"),
                            record::optional_text<&S::provider_id>("providerId"),
                            record::text<&S::mode>("mode"),
                            record::text<&S::thinking_level>("thinkingLevel").defaulted(),
                            record::text<&S::permission_mode>("permissionMode").defaulted(),
                            record::text<&S::updated_at>("updatedAt"),
                            record::text<&S::created_at>("createdAt"),
                        });
  return shape;
}

// A transcript without a row is still this id's history (an orphan awaiting recovery, or a
// file put there by hand): an import must neither overwrite it nor delete it on failure.
bool transcript_exists(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so even a link whose target is gone counts as an existing
  // transcript.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT proves that the file is absent. Any other error, such as a denied folder, is
  // thrown, because taking it for absence could let the import overwrite a transcript.
  if (errno == ENOENT) return false;
  throw os_error(errno, "inspect " + path.string());
}

}  // namespace

// A mismatch with the shape comes back as text instead of being thrown. Whether the mode and
// thinking level are acceptable is decided later, in import_session.
std::expected<SessionSummary, std::string> session_summary_from_value(Json value) {
  auto sent = summary_shape().from_value(std::move(value));
  if (!sent) return std::unexpected(std::move(sent.error()));
  SessionSummary s;
  s.id = std::move(sent->id);
  s.title = std::move(sent->title);
  s.message_count = sent->message_count;
  s.project_path = std::move(sent->project_path);
  s.model_id = std::move(sent->model_id);
  s.provider_id = std::move(sent->provider_id);
  s.mode = std::move(sent->mode);
  s.thinking_level = std::move(sent->thinking_level);
  s.permission_mode = std::move(sent->permission_mode);
  s.updated_at = std::move(sent->updated_at);
  s.created_at = std::move(sent->created_at);
  return s;
}

std::optional<std::string> import_source(std::string_view session_id) {
  if (!session_id.starts_with(kImportPrefix)) return std::nullopt;
  const std::string_view rest = session_id.substr(kImportPrefix.size());
  for (std::string_view name : kKnownSources) {
    // The name must be followed by a dash, and the size test makes sure that character exists.
    // "import-codex-42" gives "codex", while "import-codex" and "import-codexx-1" both give
    // "external".
    if (rest.size() > name.size() && rest.starts_with(name) && rest[name.size()] == '-') return std::string(name);
  }
  return "external";
}

bool import_session(db::Database& db, const SessionSummary& summary, const std::vector<UiMessage>& messages) {
  validate_thinking_level(summary.thinking_level);
  const std::string mode = normalize_mode(summary.mode);
  // Checks the id before any path exists for it.
  const auto transcript = transcripts::path_for(db.dir(), summary.id, transcripts::kTranscriptSuffix);
  auto& conn = db.conn();
  {
    auto st = conn.cached("SELECT COUNT(*) FROM sessions WHERE id = ?1");
    st->bind(1, summary.id);
    st->step();
    // A taken id is an ordinary result, not an error, so repeating an import changes nothing.
    if (st->get_i64(0) > 0) return false;
  }
  if (transcript_exists(transcript)) return false;

  std::vector<UiMessage> checked;
  checked.reserve(messages.size());
  // The returned messages, not the ones passed in, are what gets written and indexed. This runs
  // before the write, so a message refused here leaves no file behind.
  for (const auto& m : messages)
    checked.push_back(session_collaboration::provenance::prepare_append(conn, summary.id, m, std::nullopt));
  auto [records, texts] = records_and_texts(checked);

  invalidate_transcript_layout(summary.id);
  // The file goes first. A crash before the commit leaves a transcript without a row, which a
  // later import refuses, and not a row without its transcript.
  transcripts::write_transcript_with_compactions(db.dir(), summary.id, summary.created_at, records, {});
  try {
    db::Transaction tx(conn);
    std::optional<int64_t> project_id;
    // A missing or blank path gives a session without a project. The project row is written in the
    // same transaction, so it goes away too if a later insert fails.
    if (summary.project_path && !unicode::trim_whitespace(*summary.project_path).empty()) {
      project_id = db::upsert_project_row(conn, *summary.project_path, false);
      if (!project_id) throw Error("project path must not be blank");
    }
    conn.cached(
            "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, source, "
            "last_seq, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
        ->bind_all(summary.id, summary.title, project_id, summary.provider_id, summary.model_id, mode,
                   summary.thinking_level, import_source(summary.id), static_cast<int64_t>(records.size()),
                   time::ts_to_ms(summary.created_at), time::ts_to_ms(summary.updated_at))
        .exec();
    // Numbered from 0, with last_seq above set to the count, as in a rewrite: two messages get 0
    // and 1, and last_seq is 2. Imported messages belong to no turn.
    for (size_t i = 0; i < records.size(); ++i)
      insert_index_row(conn, summary.id, static_cast<int64_t>(i), std::nullopt, records[i], texts[i]);
    tx.commit();
  } catch (...) {
    // The transaction object is already destroyed when the handler runs, so the uncommitted rows
    // are gone before the files are removed.
    invalidate_transcript_layout(summary.id);
    transcripts::remove_session_files(db.dir(), summary.id);
    throw;
  }
  return true;
}

}  // namespace kivo::sessions
