/*
 * Turns a plugin's usage request into one page of JSON read by a single query over turns joined to
 * their sessions. The request values are checked first, and the first bad one throws before the
 * statement is prepared. The two cursor functions mirror each other: the last turn placed on a
 * page is encoded, and the next call decodes it into the pair of values the query resumes after.
 * That works because the rows are sorted by the same pair, end time and then turn id.
 */
#include "plugin_sessions/usage_turns.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sessions/usage_history.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::plugin_usage {
namespace {

// 30 days are 2,592,000,000 ms, more than 32 bits hold, so the product is computed as long long.
constexpr int64_t kDefaultWindowMs = 30LL * 86'400'000;
constexpr int64_t kMaxWindowMs = 365LL * 86'400'000;
constexpr int64_t kDefaultLimit = 200;
// The refusal text in list_turns_page spells this number out, so the two change together.
constexpr int64_t kMaxLimit = 500;

Error invalid(std::string_view message) { return Error(fmt::format("INVALID_PARAMS: {}", message)); }

// A member present and not null.
const Json* given(const Json& params, std::string_view key) {
  const Json* v = json::member(params, key);
  return v && !v->is_null() ? v : nullptr;
}

// Absent and null give nullopt, which lets the caller choose the default; zero is accepted.
std::optional<int64_t> non_negative(const Json& params, std::string_view key) {
  const Json* v = given(params, key);
  if (!v) return std::nullopt;
  auto n = json::as_i64(*v);
  if (!n || *n < 0) throw invalid(fmt::format("{} must be a non-negative integer", key));
  return n;
}

// After one optional sign the whole text must be digits: "+5" gives 5, while "", "-" and "5x" give
// nullopt, as does a value out of range.
std::optional<int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, whose range is the wider one.
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. With n at
    // -922337203685477580, digit 8 still fits and lands exactly on INT64_MIN, while digit 9 is
    // refused.
    if (n < (INT64_MIN + digit) / 10) return std::nullopt;
    n = n * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 reads only with a minus sign.
    if (n == INT64_MIN) return std::nullopt;
    n = -n;
  }
  return n;
}

}  // namespace

std::string encode_cursor(const TurnCursor& cursor) {
  return base64::encode(fmt::format("v1:{}:{}", cursor.ended_at, cursor.turn_id));
}

std::optional<TurnCursor> decode_cursor(std::string_view text) {
  auto bytes = base64::decode(text);
  // The id inside becomes a text value in the query, so bytes that are not UTF-8 stop here.
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view rest = *bytes;
  if (!rest.starts_with("v1:")) return std::nullopt;
  rest.remove_prefix(3);
  // The first colon after the prefix ends the number and the rest is the id, so an id may hold
  // colons itself: "v1:1700:a:b" gives 1700 and "a:b".
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ended_at = parse_i64(rest.substr(0, colon));
  std::string_view id = rest.substr(colon + 1);
  if (!ended_at || id.empty()) return std::nullopt;
  return TurnCursor{*ended_at, std::string(id)};
}

Json list_turns_page(db::Database& db, const Json& params) {
  const int64_t to_ms = non_negative(params, "toMs").value_or(time::now_ms());
  // The default start may fall below zero for a small toMs, which is harmless for a lower bound. A
  // fromMs given alone is measured against now, so one more than 365 days old is refused below.
  const int64_t from_ms = non_negative(params, "fromMs").value_or(to_ms - kDefaultWindowMs);
  if (to_ms < from_ms) throw invalid("toMs must be >= fromMs");
  if (to_ms - from_ms > kMaxWindowMs) throw invalid("time window must span at most 365 days");

  std::optional<std::string> session_id;
  if (const Json* v = given(params, "sessionId")) {
    if (!v->is_string()) throw invalid("sessionId must be a string");
    if (unicode::is_blank(v->get_ref<const std::string&>())) throw invalid("sessionId must be a non-empty string");
    session_id = v->get<std::string>();
  }
  std::optional<int64_t> project_id;
  if (const Json* v = given(params, "projectId")) {
    project_id = json::as_i64(*v);
    if (!project_id) throw invalid("projectId must be an integer");
  }
  int64_t limit = kDefaultLimit;
  if (const Json* v = given(params, "limit")) {
    auto n = json::as_i64(*v);
    if (!n || *n < 1 || *n > kMaxLimit) throw invalid("limit must be an integer between 1 and 500");
    limit = *n;
  }
  std::optional<TurnCursor> cursor;
  if (const Json* v = given(params, "cursor")) {
    if (!v->is_string()) throw invalid("cursor must be a string");
    const auto& text = v->get_ref<const std::string&>();
    // Text that does not decode is refused instead of silently starting again at the first page.
    if (!text.empty()) {
      cursor = decode_cursor(text);
      if (!cursor) throw invalid("cursor is invalid");
    }
  }

  // A null ?1, ?5 or ?6 switches its condition off, so one statement serves each mix of filters.
  // After the cursor (100, "b"), the turns (100, "c") and (101, "a") qualify and (100, "a") does
  // not.
  auto st = db.conn().prepare(
      "SELECT t.id, t.session_id, s.title, s.project_id, t.provider_id, t.model_id, t.started_at, t.ended_at, "
      "t.input_tokens, t.output_tokens, t.usage_json FROM turns t JOIN sessions s ON s.id = t.session_id "
      "WHERE s.deleted_at IS NULL AND t.status = 'completed' AND t.ended_at IS NOT NULL "
      "AND (?1 IS NULL OR t.ended_at > ?1 OR (t.ended_at = ?1 AND t.id > ?2)) "
      "AND t.ended_at >= ?3 AND t.ended_at <= ?4 "
      "AND (?5 IS NULL OR t.session_id = ?5) AND (?6 IS NULL OR s.project_id = ?6) "
      "ORDER BY t.ended_at ASC, t.id ASC LIMIT ?7");
  if (cursor) {
    st.bind(1, cursor->ended_at);
    st.bind(2, cursor->turn_id);
  } else {
    st.bind(1, nullptr);
    st.bind(2, nullptr);
  }
  // The cursor's turn is a lower bound of the range as well; given to the window's bound, it
  // lets the index start there, so a deep page costs what the first one does.
  st.bind(3, cursor ? std::max(from_ms, cursor->ended_at) : from_ms);
  st.bind(4, to_ms);
  st.bind(5, session_id);
  st.bind(6, project_id);
  // One row beyond the page shows whether more follow without a count; it is never returned.
  st.bind(7, limit + 1);

  Json turns = Json::array();
  std::optional<TurnCursor> last;
  bool more = false;
  while (st.step()) {
    if (static_cast<int64_t>(turns.size()) == limit) {
      more = true;
      break;
    }
    const sessions::TurnUsageExtras usage = sessions::turn_usage_extras(st.get_opt_text(10));
    std::string title = st.get_text(2);
    auto opt_text = [&](int col) { return st.is_null(col) ? Json(nullptr) : Json(st.get_text(col)); };
    // Set after the page-full check, so the extra row cannot become the cursor and be skipped by
    // the next page.
    last = TurnCursor{st.get_i64(7), st.get_text(0)};
    turns.push_back(Json{{"cacheReadTokens", usage.cache_read},
                         {"cacheWriteTokens", usage.cache_write},
                         {"endedAt", last->ended_at},
                         {"inputTokens", st.is_null(8) ? 0 : st.get_i64(8)},
                         {"modelId", opt_text(5)},
                         {"outputTokens", st.is_null(9) ? 0 : st.get_i64(9)},
                         {"projectId", st.is_null(3) ? Json(nullptr) : Json(st.get_i64(3))},
                         {"providerId", opt_text(4)},
                         {"reasoningTokens", usage.reasoning},
                         {"sessionId", st.get_text(1)},
                         {"sessionTitle", title.empty() ? Json(nullptr) : Json(std::move(title))},
                         {"startedAt", st.get_i64(6)},
                         {"turnId", last->turn_id}});
  }
  // A page that is exactly full with nothing behind it gets a null cursor.
  return Json{{"nextCursor", more && last ? Json(encode_cursor(*last)) : Json(nullptr)}, {"turns", std::move(turns)}};
}

}  // namespace kivo::plugin_usage
