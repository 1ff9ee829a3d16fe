/*
 * Turns audit events into redacted, size-bounded JSON text and inserts them as rows. Redaction
 * comes first, so both the size check and the summary of an oversized payload work on the redacted
 * value and not on what the caller passed in.
 */
#include "audit.hpp"

#include "support/time.hpp"

namespace kivo::audit {
namespace {

Json summary_of(const Json& redacted, size_t original_bytes, size_t field_count) {
  Json summary{{"truncated", true}, {"originalBytes", original_bytes}};
  if (redacted.is_object()) {
    summary["type"] = "object";
    Json fields = Json::array();
    for (auto it = redacted.begin(); it != redacted.end() && fields.size() < field_count; ++it) {
      fields.push_back(it.key());
    }
    summary["fields"] = std::move(fields);
  } else if (redacted.is_array()) {
    summary["type"] = "array";
    summary["itemCount"] = redacted.size();
  } else {
    summary["type"] = "value";
  }
  return summary;
}

}  // namespace

std::string payload_text(Json payload) {
  const Json redacted = redact_value_internal(std::move(payload), 0);
  std::string text = json::dump(redacted);
  if (text.size() <= kMaxPayloadBytes) return text;
  // This is the length of the redacted text, which can differ from that of the payload as given.
  const size_t original = text.size();
  // Keys are kept whole, so 48 long ones could still break the bound: keep the leading keys
  // that fit.
  for (size_t fields = kMaxObjectEntries;; --fields) {
    std::string summary = json::dump(summary_of(redacted, original, fields));
    // Testing for zero here ends the loop before the unsigned counter could wrap. Array and
    // plain-value summaries have a short fixed shape and return on the first pass.
    if (summary.size() <= kMaxPayloadBytes || fields == 0) return summary;
  }
}

void append_to(db::Connection& conn, std::string_view kind, const std::optional<std::string>& session_id,
               Json payload) {
  const std::string text = payload_text(std::move(payload));
  const int64_t ts = time::now_ms();
  conn.cached("INSERT INTO audit_log (ts, kind, session_id, payload_json) VALUES (?1, ?2, ?3, ?4)")
      ->bind_all(ts, kind, session_id, text)
      .exec();
}

}  // namespace kivo::audit
