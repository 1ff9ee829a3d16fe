/*
 * Turns user queries into SQL over the message index and shapes the rows into results. The flat
 * message search picks phrase or substring SQL by query length and binds the query escaped for
 * that syntax. The session search runs one statement for a page of sessions, then a second for
 * each hit that has matching messages. The context lookup checks the message in the database,
 * reads a transcript window around its position and returns to the index for the neighbouring
 * matches. The session statements call kivo_search_contains, so that function must be registered
 * on the connection before they are prepared.
 */
#include "sessions/search.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>

#include "sessions/index_text.hpp"
#include "sessions/read.hpp"
#include "sessions/search_match.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/layout.hpp"

namespace kivo::sessions {
namespace {

// The newest matches are chosen first, from the index and the creation times alone; only
// those few get a snippet (a snippet re-reads and re-tokenises its whole message, which costs
// more than everything else when every match would get one before the sort).
constexpr std::string_view kPhraseSearch =
    "WITH newest AS (SELECT m.mid AS mid FROM messages_fts JOIN messages m ON m.mid = messages_fts.rowid "
    "WHERE messages_fts MATCH ?1 ORDER BY m.created_at DESC LIMIT ?2) "
    "SELECT m.id, m.session_id, s.title, m.role, m.created_at, snippet(messages_fts, 0, '', '', '\u2026', 16) "
    "FROM messages_fts JOIN messages m ON m.mid = messages_fts.rowid JOIN sessions s ON s.id = m.session_id "
    "WHERE messages_fts MATCH ?1 AND messages_fts.rowid IN (SELECT mid FROM newest) ORDER BY m.created_at DESC";

// ?1 must have gone through like_escape: the statement adds the outer wildcards itself and names
// the backslash as the escape character. The leading wildcard rules out a prefix lookup, so this
// reads message texts one by one.
constexpr std::string_view kSubstringSearch =
    "SELECT m.id, m.session_id, s.title, m.role, m.created_at, substr(m.text, 1, 160) "
    "FROM messages m JOIN sessions s ON s.id = m.session_id "
    "WHERE m.text LIKE '%' || ?1 || '%' ESCAPE '\\' ORDER BY m.created_at DESC LIMIT ?2";

}  // namespace

Json SearchHit::to_json() const {
  return Json{{"sessionId", session_id}, {"sessionTitle", session_title}, {"messageId", message_id},
              {"role", role},            {"snippet", snippet},            {"createdAt", created_at}};
}

// The whole query as one FTS5 phrase, so none of its characters acts as query syntax.
std::string fts_phrase(std::string_view query) {
  // For example, say "hi" becomes "say ""hi""": each inner mark is doubled and one is put at each
  // end. An empty query gives just the two outer marks.
  std::string out = "\"";
  for (char c : query) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// `%` and `_` match themselves, and so does the escape character.
std::string like_escape(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    // The backslash needs escaping too: left bare at the end of a query, it would escape the
    // closing wildcard that the SQL appends. For example, 50%_a becomes 50\%\_a.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::vector<SearchHit> search_messages(db::Database& db, std::string_view query, int64_t limit) {
  const std::string_view trimmed = unicode::trim_whitespace(query);
  if (trimmed.empty()) return {};
  // SQLite reads a negative LIMIT as no limit at all, so the lower bound matters as much as the
  // upper one.
  limit = std::clamp<int64_t>(limit, 1, 100);
  // A phrase below three characters yields no trigram and could match nothing in the index.
  // Characters are counted, not bytes, so two CJK characters of six bytes still go to LIKE.
  const bool phrase = unicode::char_count(trimmed) > 2;
  auto st = db.conn().cached(phrase ? kPhraseSearch : kSubstringSearch);
  // The escaping must follow the same flag as the statement. Both statements share parameter
  // numbers and column order, so the second binding and the row loop serve either.
  st->bind(1, phrase ? fts_phrase(trimmed) : like_escape(trimmed));
  st->bind(2, limit);
  std::vector<SearchHit> hits;
  while (st->step()) {
    SearchHit h;
    h.message_id = st->get_text(0);
    h.session_id = st->get_text(1);
    h.session_title = st->get_text(2);
    h.role = st->get_text(3);
    h.created_at = time::ms_to_ts(st->get_i64(4));
    h.snippet = st->get_text(5);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace kivo::sessions

namespace kivo::session_search {
namespace {

using sessions::fts_phrase;

// An absent value becomes JSON null, so the key is still present in the output.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// FILTER is pasted between string literals, so it must be a literal that begins with AND. The left
// joins keep sessions without a project or without matching messages, whose count then becomes 0.
// Columns 0 to 10 go to summary_from_row and 11 to 13 are read in search(), so the order is fixed.
// LIMIT 31 is kPageSize plus one and must change with it. Ordering by id after updated_at keeps
// rows with equal times from swapping between pages.
#define KIVO_SESSION_SEARCH(FILTER)                                                                              \
  "WITH matched AS (SELECT m.session_id AS session_id, COUNT(*) AS count FROM messages m "                       \
  "WHERE m.role IN ('user', 'assistant') AND kivo_search_contains(m.text, ?1) " FILTER " GROUP BY m.session_id) " \
  "SELECT s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode, s.thinking_level, "              \
  "s.permission_mode, s.updated_at, s.created_at, p.name, COALESCE(matched.count, 0), "                         \
  "kivo_search_contains(s.title, ?1) OR kivo_search_contains(p.name, ?1) OR kivo_search_contains(p.path, ?1) "   \
  "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id LEFT JOIN matched ON matched.session_id = s.id "   \
  "WHERE s.deleted_at IS NULL AND (COALESCE(matched.count, 0) > 0 OR kivo_search_contains(s.title, ?1) "         \
  "OR kivo_search_contains(p.name, ?1) OR kivo_search_contains(p.path, ?1)) "                                    \
  "ORDER BY s.updated_at DESC, s.id ASC LIMIT 31 OFFSET ?3"

// The trigram index only narrows the candidates; kivo_search_contains decides.
constexpr std::string_view kSessionSearchIndexed =
    KIVO_SESSION_SEARCH("AND m.mid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?2)");
// Same parameters, no narrowing.
constexpr std::string_view kSessionSearchScan = KIVO_SESSION_SEARCH("AND ?2 IS NOT NULL");
#undef KIVO_SESSION_SEARCH

// seq and then id settle equal creation times, so the same two messages come back on each run over
// unchanged data.
constexpr std::string_view kSessionMatches =
    "SELECT id, role, created_at, text FROM messages "
    "WHERE session_id = ?1 AND role IN ('user', 'assistant') AND kivo_search_contains(text, ?2) "
    "ORDER BY created_at DESC, seq DESC, id ASC LIMIT 2";

constexpr std::string_view kLiveMessage =
    "SELECT 1 FROM sessions s JOIN messages m ON m.session_id = s.id "
    "WHERE s.id = ?1 AND m.id = ?2 AND s.deleted_at IS NULL";

// Neighbours are ordered by seq, not by creation time. When ?3 names no message the subquery is
// NULL, the comparison is never true and no row comes back.
constexpr std::string_view kPreviousMatch =
    "SELECT id FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') "
    "AND kivo_search_contains(text, ?2) AND seq < (SELECT seq FROM messages WHERE id = ?3) ORDER BY seq DESC LIMIT 1";
constexpr std::string_view kNextMatch =
    "SELECT id FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') "
    "AND kivo_search_contains(text, ?2) AND seq > (SELECT seq FROM messages WHERE id = ?3) ORDER BY seq ASC LIMIT 1";

// The trigram index folds case its own way for letters outside ASCII (and the dot above
// changes how "i" lower-cases), so only such queries may be narrowed by it.
bool index_can_narrow(std::string_view q) {
  // Answering true wrongly would lose results, because the index filter discards rows before
  // kivo_search_contains sees them. Answering false only costs a full scan.
  if (unicode::char_count(q) < 3) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(q.data());
  const auto n = static_cast<int32_t>(q.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c == 0x0307) return false;
    // Letters without case, such as CJK, pass and may still use the index, while "café" is scanned
    // because of its last letter.
    if (c > 0x7F && (u_hasBinaryProperty(c, UCHAR_LOWERCASE) || u_hasBinaryProperty(c, UCHAR_UPPERCASE)))
      return false;
  }
  return true;
}

// Serves both the previous and the next lookup, so both statements must take session, query and
// message as ?1, ?2 and ?3.
std::optional<std::string> match_id(db::Connection& conn, std::string_view sql, std::string_view session_id,
                                    std::string_view query, std::string_view message_id) {
  auto st = conn.cached(sql);
  st->bind_all(session_id, query, message_id);
  if (!st->step()) return std::nullopt;
  return st->get_text(0);
}

}  // namespace

Json MessageMatch::to_json() const {
  return Json{{"messageId", message_id}, {"role", role}, {"createdAt", created_at}, {"snippet", snippet}};
}

Json SessionMatch::to_json() const {
  Json list = Json::array();
  for (const auto& m : matches) list.push_back(m.to_json());
  return Json{{"session", session.to_json()},
              {"projectName", opt_text(project_name)},
              {"metadataMatch", metadata_match},
              {"messageCount", message_count},
              {"matches", std::move(list)}};
}

Json SearchPage::to_json() const {
  Json list = Json::array();
  for (const auto& h : hits) list.push_back(h.to_json());
  return Json{{"hits", std::move(list)}, {"nextOffset", next_offset ? Json(*next_offset) : Json(nullptr)}};
}

Json ContextMessage::to_json() const {
  Json out{{"id", id}, {"role", role}, {"createdAt", created_at}, {"content", content}};
  // The key is left out when there is no tool name, unlike the other optional values here, which
  // are written as null.
  if (tool_name) out["toolName"] = *tool_name;
  return out;
}

Json SearchContext::to_json() const {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(m.to_json());
  return Json{{"messages", std::move(list)},
              {"hasMoreBefore", has_more_before},
              {"hasMoreAfter", has_more_after},
              {"previousMatchId", opt_text(previous_match_id)},
              {"nextMatchId", opt_text(next_match_id)}};
}

SearchPage search(db::Database& db, std::string_view query, int64_t offset) {
  SearchPage page;
  const std::string q(unicode::trim_whitespace(query));
  if (q.empty()) return page;
  // The offset also feeds next_offset. An offset of -5 would show rows 0 to 29 and then name 25 as
  // the next page, repeating five of them.
  offset = std::max<int64_t>(offset, 0);
  auto& conn = db.conn();
  {
    auto st = conn.cached(index_can_narrow(q) ? kSessionSearchIndexed : kSessionSearchScan);
    // The scan variant has no use for the phrase beyond its NOT NULL test, which lets one bind
    // call fit both statements.
    st->bind_all(q, fts_phrase(q), offset);
    while (st->step()) {
      SessionMatch m;
      m.session = sessions::summary_from_row(*st);
      m.project_name = st->get_opt_text(11);
      m.message_count = st->get_i64(12);
      m.metadata_match = st->get_i64(13) != 0;
      page.hits.push_back(std::move(m));
    }
  }
  // The 31st row only proves that another page exists and is dropped. Exactly 30 rows leave
  // next_offset empty.
  if (page.hits.size() > kPageSize) {
    page.hits.resize(kPageSize);
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Saturates instead of adding, since signed overflow is undefined behaviour.
    page.next_offset = offset > kMax - static_cast<int64_t>(kPageSize) ? kMax : offset + static_cast<int64_t>(kPageSize);
  }
  for (auto& hit : page.hits) {
    // Sessions found only by title or project have no message to quote, so their second query is
    // skipped and their match list stays empty.
    if (hit.message_count == 0) continue;
    auto st = conn.cached(kSessionMatches);
    st->bind_all(hit.session.id, q);
    while (st->step()) {
      MessageMatch mm;
      mm.message_id = st->get_text(0);
      mm.role = st->get_text(1);
      mm.created_at = time::ms_to_ts(st->get_i64(2));
      mm.snippet = sentence_excerpt(st->get_text(3), q, kSnippetChars);
      hit.matches.push_back(std::move(mm));
    }
  }
  return page;
}

std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "before") return Direction::before;
  if (text == "around") return Direction::around;
  if (text == "after") return Direction::after;
  return std::nullopt;
}

std::optional<SearchContext> context(db::Database& db, std::string_view session_id, std::string_view message_id,
                                     Direction direction, std::string_view query) {
  auto& conn = db.conn();
  {
    auto st = conn.prepare(kLiveMessage);
    st.bind_all(session_id, message_id);
    if (!st.step()) return std::nullopt;
  }
  const auto layout = sessions::session_layout(db, session_id);
  const size_t total = layout.message_offsets.size();
  if (total == 0) return std::nullopt;
  const auto pos = transcripts::find_message_position(db.dir(), session_id, layout, message_id);
  if (!pos) return std::nullopt;

  // The window is the half-open range [from, to) of transcript positions. With 40 messages and the
  // opened one at 25, before gives 5 to 25, around 15 to 36 and after 26 to 40, so only around
  // includes the message itself. Comparing before subtracting keeps the unsigned positions from
  // wrapping near the start.
  size_t from = 0, to = 0;
  switch (direction) {
    case Direction::before:
      from = *pos < 20 ? 0 : *pos - 20;
      to = *pos;
      break;
    case Direction::around:
      from = *pos < 10 ? 0 : *pos - 10;
      to = std::min(*pos + 11, total);
      break;
    case Direction::after:
      from = std::min(*pos + 1, total);
      to = std::min(*pos + 21, total);
      break;
  }
  auto read = transcripts::read_transcript_window_with_layout(db.dir(), session_id, layout, from, to - from);
  const auto records = sessions::dedupe_records(std::move(read.messages));

  SearchContext out;
  out.messages.reserve(records.size());
  for (const auto& r : records) {
    ContextMessage m;
    m.id = r.id;
    m.role = r.role;
    m.created_at = r.created_at;
    m.tool_name = r.tool_name;
    // Only the opened message is cut around its match; the others show their beginning.
    const std::string_view q = (direction == Direction::around && r.id == message_id) ? query : std::string_view();
    // A record without index text is kept with empty content, so it still shows its place in the
    // conversation.
    m.content = excerpt(sessions::record_index_text(r).value_or(std::string()), q, kContextContentChars);
    out.messages.push_back(std::move(m));
  }
  const std::string trimmed(unicode::trim_whitespace(query));
  // An empty needle is contained in every text, so without this test a blank query would report
  // plain neighbours as matches.
  if (!trimmed.empty()) {
    out.previous_match_id = match_id(conn, kPreviousMatch, session_id, trimmed, message_id);
    out.next_match_id = match_id(conn, kNextMatch, session_id, trimmed, message_id);
  }
  // Judged by window positions, not by the number of records, which deduplication may have
  // lowered. After position 25 the window starts at 26, so has_more_before is true.
  out.has_more_before = from > 0;
  out.has_more_after = to < total;
  return out;
}

}  // namespace kivo::session_search
