/*
 * Reads string parameters from a JSON object, either trimmed and bounded or just as they stand.
 */
#include "session_collaboration/params.hpp"

#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::session_collaboration {

std::string required_text(const Json& params, std::string_view key, size_t max_chars) {
  const Json* v = json::member(params, key);
  std::string_view text;
  // The view points into the string held by params and is copied only on return.
  if (v && v->is_string()) text = unicode::trim_whitespace(v->get_ref<const std::string&>());
  if (text.empty()) throw Error("INVALID_ARGUMENT: " + std::string(key) + " required");
  // The limit counts characters, not bytes, after trimming.
  if (unicode::char_count(text) > max_chars) throw Error("LIMIT_EXCEEDED: " + std::string(key) + " too long");
  return std::string(text);
}

std::optional<std::string> optional_text(const Json& params, std::string_view key) {
  return json::string_member(params, key);
}

}  // namespace kivo::session_collaboration
