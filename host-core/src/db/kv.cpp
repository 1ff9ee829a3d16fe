/*
 * Moves JSON values in and out of the kv table through cached statements. Fetching a text and
 * parsing it are separate steps: kv_get does both, while kv_texts only fetches, so a damaged row
 * there fails only when its own text is given to kv_value_of.
 */
#include "db/kv.hpp"

#include "support/time.hpp"

namespace kivo::db {

std::optional<Json> kv_get(Connection& conn, std::string_view ns, std::string_view key) {
  std::string text;
  {
    // The text is copied out so that the statement is released before parsing, which may throw.
    auto st = conn.cached("SELECT value_json FROM kv WHERE ns = ?1 AND key = ?2");
    st->bind_all(ns, key);
    if (!st->step()) return std::nullopt;
    text = st->get_text(0);
  }
  return kv_value_of(text);
}

Json kv_value_of(std::string_view text) {
  // A repeated key keeps its last value, as a plain JSON reader would.
  auto parsed = json::parse_keep_last(text);
  if (!parsed) throw Error(parsed.error().message);
  return std::move(*parsed);
}

std::map<std::string, std::string, std::less<>> kv_texts(Connection& conn, std::string_view ns) {
  std::map<std::string, std::string, std::less<>> out;
  auto st = conn.cached("SELECT key, value_json FROM kv WHERE ns = ?1");
  st->bind(1, ns);
  while (st->step()) out.insert_or_assign(st->get_text(0), st->get_text(1));
  return out;
}

void kv_set(Connection& conn, std::string_view ns, std::string_view key, const Json& value) {
  const std::string text = json::dump(value);
  const int64_t now = time::now_ms();
  // Setting a key twice leaves one row, with the later value and time.
  auto st = conn.cached(
      "INSERT INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at");
  st->bind_all(ns, key, text, now).exec();
}

void kv_delete(Connection& conn, std::string_view ns, std::string_view key) {
  auto st = conn.cached("DELETE FROM kv WHERE ns = ?1 AND key = ?2");
  st->bind_all(ns, key).exec();
}

}  // namespace kivo::db
