#pragma once
// The audit redactor: masks credentials, tokens, secret-looking fields and local paths, and
// bounds every text, list, object and nesting level, so an audit payload never carries a
// secret in the clear and stays small.
//
// Texts pass, in order: private-key PEM blocks, credentials in http(s) URLs, "Bearer"/"Basic"
// credentials, key=value and key: value assignments of secret words (also with a prefix, as in
// DB_PASSWORD=, and with quoted values), secret command-line flags (--token x), known vendor
// token formats, and absolute paths. Then a text longer than 2048 characters is cut.
#include <cstddef>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kivo::audit {

inline constexpr std::string_view kRedacted = "***REDACTED***";
inline constexpr size_t kMaxTextChars = 2048;
inline constexpr size_t kMaxListItems = 32;
inline constexpr size_t kMaxObjectEntries = 48;
inline constexpr unsigned kMaxDepth = 5;

// Masks the patterns above and cuts the result at 2048 characters, appending "…[truncated]".
// Invalid UTF-8 is first replaced by U+FFFD. Cannot fail: a text the patterns cannot finish
// within their match limits is masked whole.
std::string redact_string(std::string_view text);

// A text that holds a path: the home directory becomes "<home>", any other absolute path
// "<local-path>", a relative one only passes redact_string.
std::string redact_path(std::string_view text);

// Redacts a JSON value found at `depth` (0 for a payload): texts as above, lists cut at 32
// items, objects at 48 entries, containers at depth 5 replaced by "[DepthLimited]", values of
// secret-looking keys masked, values of path-like keys passed through redact_path.
Json redact_value_internal(Json value, unsigned depth);

// True when the value of this object key is masked whatever it holds.
bool is_secret_key(std::string_view key);

}  // namespace kivo::audit
