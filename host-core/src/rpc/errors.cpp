/*
 * Maps the text of a domain error to a JSON-RPC code and an error token. The mappers differ mainly
 * in how they look for the token: anywhere in the text, at its beginning, as the whole text, or as
 * the word before a colon. They all build their result through rpc_err, and nearly all fall back
 * to 1000 when nothing matches. Moving a domain from one way of matching to another changes which
 * texts are recognised, even with the same table.
 */
#include "rpc/errors.hpp"

#include <array>
#include <utility>

#include "providers/catalog.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {
namespace {

// The table does not say how its needle is compared; the loop that reads it does. A needle can
// therefore be a fragment, a beginning or a whole text.
struct TokenRule {
  std::string_view needle;  // what the text must contain (or begin with)
  int64_t code;
  std::string_view error_code;
};

// First rule whose needle the text contains decides; otherwise 1000 INTERNAL.
template <size_t N>
JsonRpcError by_containment(const std::string& text, const std::array<TokenRule, N>& rules) {
  // The order of the rows decides, not the place in the text. With the plugin rules,
  // "PLUGIN_NETWORK: got PLUGIN_INVALID" becomes 1009, because the PLUGIN_INVALID row is tried
  // first.
  for (const auto& r : rules) {
    if (text.find(r.needle) != std::string::npos) return rpc_err(r.code, text, r.error_code);
  }
  return rpc_err(1000, text, "INTERNAL");
}

// No needle here is contained in another, so the order matters only for a text that carries two
// tokens. A new needle that is part of an existing one must come after it. PLUGIN_NOT_FOUND is the
// one row whose errorCode differs from its needle.
constexpr std::array<TokenRule, 12> kPluginRules{{
    {"PLUGIN_INVALID", 1009, "PLUGIN_INVALID"},
    {"PLUGIN_LOAD_FAILED", 1010, "PLUGIN_LOAD_FAILED"},
    {"PLUGIN_INTEGRITY", 1012, "PLUGIN_INTEGRITY"},
    {"PLUGIN_PERMISSION_DENIED", 1013, "PLUGIN_PERMISSION_DENIED"},
    {"PLUGIN_NOT_FOUND", 1003, "NOT_FOUND"},
    {"PLUGIN_CANCELLED", 1019, "PLUGIN_CANCELLED"},
    {"PLUGIN_MARKET_NOT_PUBLISHED", 1020, "PLUGIN_MARKET_NOT_PUBLISHED"},
    {"PLUGIN_MARKET_ARCHIVED", 1021, "PLUGIN_MARKET_ARCHIVED"},
    {"PLUGIN_MARKET_NOT_FOUND", 1022, "PLUGIN_MARKET_NOT_FOUND"},
    {"PLUGIN_MARKET_RATE_LIMITED", 1023, "PLUGIN_MARKET_RATE_LIMITED"},
    {"PLUGIN_MARKET_NO_SOURCE", 1024, "PLUGIN_MARKET_NO_SOURCE"},
    {"PLUGIN_NETWORK", 1014, "PLUGIN_NETWORK"},
}};

constexpr std::array<TokenRule, 1> kSubagentRules{{{"SUBAGENT_INVALID", 1017, "SUBAGENT_INVALID"}}};

constexpr std::array<TokenRule, 2> kScopeRules{{
    {"CAPABILITY_INVALID", 1018, "CAPABILITY_INVALID"},
    {"MCP_INVALID", 1015, "MCP_INVALID"},
}};

constexpr std::array<TokenRule, 2> kSkillRules{{
    {"CAPABILITY_INVALID", 1018, "CAPABILITY_INVALID"},
    {"SKILL_INVALID", 1016, "SKILL_INVALID"},
}};

// Prefix rules: the token directly followed by a colon.
constexpr std::array<TokenRule, 2> kProviderRules{{
    {"MODEL_ALIAS_TOO_LONG:", 1002, "MODEL_ALIAS_TOO_LONG"},
    {"MODEL_BINDINGS_DEGRADED:", 1002, "MODEL_BINDINGS_DEGRADED"},
}};

// The word is both what is compared and, for collaboration errors, the errorCode sent.
struct CodeWord {
  std::string_view word;
  int64_t code;
};

constexpr std::array<CodeWord, 5> kPluginSessionWords{{
    {"CONFLICT", 1008},
    {"NOT_FOUND", 1007},
    {"RATE_LIMITED", 1006},
    {"INVALID_PARAMS", 1002},
    {"LIMIT_EXCEEDED", 1002},
}};

// Words are compared whole, so CONFLICT does not catch IDEMPOTENCY_CONFLICT and each needs its own
// row.
constexpr std::array<CodeWord, 8> kCollaborationWords{{
    {"CONFLICT", 1008},
    {"AGENT_BUSY", 1008},
    {"IDEMPOTENCY_CONFLICT", 1008},
    {"NOT_FOUND", 1007},
    {"INVALID_PARAMS", 1002},
    {"LIMIT_EXCEEDED", 1002},
    {"INVALID_ARGUMENT", 1002},
    {"PERMISSION_DENIED", 1003},
}};

constexpr std::array<TokenRule, 2> kTruncateRules{{
    {"NOT_FOUND", 1007, "NOT_FOUND"},
    {"INVALID_PARAMS", 1002, "INVALID_PARAMS"},
}};

// Whole texts.
constexpr std::array<TokenRule, 2> kToolRules{{
    {"session not found", 1007, "SESSION_NOT_FOUND"},
    {"host is shutting down", 1001, "HOST_SHUTTING_DOWN"},
}};

// The pointer leads into the constexpr table, so it stays valid after the return; null means the
// word is not listed.
template <size_t N>
const CodeWord* find_word(std::string_view word, const std::array<CodeWord, N>& words) {
  for (const auto& w : words) {
    if (w.word == word) return &w;
  }
  return nullptr;
}

}  // namespace

// The message is moved before error_code is read, so error_code must not view the string that was
// moved in. Mappers that cut the token out of the error's text pass a copy of that text as the
// message.
JsonRpcError rpc_err(int64_t code, std::string message, std::string_view error_code) {
  JsonRpcError e;
  e.code = code;
  e.message = std::move(message);
  e.data = Json::object({{"errorCode", std::string(error_code)}});
  return e;
}

JsonRpcError internal_err(const Error& e) { return rpc_err(1000, e.message(), "INTERNAL"); }
JsonRpcError internal_err(std::string message) { return rpc_err(1000, std::move(message), "INTERNAL"); }
JsonRpcError invalid_params(std::string message) { return rpc_err(1002, std::move(message), "INVALID_PARAMS"); }

JsonRpcError plugin_err(const Error& e) { return by_containment(e.message(), kPluginRules); }
JsonRpcError subagent_err(const Error& e) { return by_containment(e.message(), kSubagentRules); }
JsonRpcError scope_err(const Error& e) { return by_containment(e.message(), kScopeRules); }
JsonRpcError skill_err(const Error& e) { return by_containment(e.message(), kSkillRules); }

// Only the beginning counts here: "load: NOT_FOUND" stays 1000, where a containment rule would
// have found it.
JsonRpcError truncate_rpc_err(const Error& e) {
  const std::string& text = e.message();
  for (const auto& r : kTruncateRules) {
    if (text.starts_with(r.needle)) return rpc_err(r.code, text, r.error_code);
  }
  return rpc_err(1000, text, "INTERNAL");
}

JsonRpcError provider_rpc_err(const Error& e) {
  const std::string& text = e.message();
  // This text carries no token, so it is compared whole before the prefix rules are tried.
  if (text == providers::kProviderNotFound) return rpc_err(1007, text, "NOT_FOUND");
  for (const auto& r : kProviderRules) {
    if (text.starts_with(r.needle)) return rpc_err(r.code, text, r.error_code);
  }
  return rpc_err(1000, text, "INTERNAL");
}

JsonRpcError plan_rpc_err(std::string_view text) {
  std::string_view rest = unicode::trim_start_whitespace(text);
  std::string_view word = rest.substr(0, unicode::find_whitespace(rest));
  // "PLAN_X: what is wrong" names PLAN_X.
  word = word.substr(0, word.find(':'));
  // The code is 1015 either way; only the token varies. "  PLAN_X: bad" is trimmed, cut at the
  // space to "PLAN_X:" and then at the colon to PLAN_X, while "disk full" gives PLAN_INTERNAL. The
  // message keeps the untrimmed text.
  std::string_view token = word.starts_with("PLAN_") ? word : std::string_view("PLAN_INTERNAL");
  return rpc_err(1015, std::string(text), token);
}

JsonRpcError plan_rpc_err(const Error& e) { return plan_rpc_err(std::string_view(e.message())); }

JsonRpcError plugin_session_rpc_err(const Error& e) {
  const std::string& text = e.message();
  size_t colon = text.find(':');
  if (colon == std::string::npos) return rpc_err(1000, text, "INTERNAL");
  std::string_view candidate(text.data(), colon);
  const CodeWord* w = find_word(candidate, kPluginSessionWords);
  // Whatever stands before the first colon goes out as errorCode, listed or not: "CONFLICT: x"
  // gives 1008 with CONFLICT, "open: x" gives 1000 with "open". A text without a colon has already
  // left as INTERNAL.
  return rpc_err(w ? w->code : 1000, text, candidate);
}

JsonRpcError session_collaboration_rpc_err(const Error& e) {
  const std::string& text = e.message();
  size_t colon = text.find(':');
  std::string_view candidate = unicode::trim_whitespace(
      std::string_view(text).substr(0, colon == std::string::npos ? text.size() : colon));
  // Unlike the plugin session mapper, this one needs no colon and trims the candidate, so a bare
  // "CONFLICT" is 1008. An unlisted word is not passed on; it becomes INTERNAL.
  if (const CodeWord* w = find_word(candidate, kCollaborationWords)) return rpc_err(w->code, text, w->word);
  return rpc_err(1000, text, "INTERNAL");
}

JsonRpcError queue_push_err(const Error& e) {
  const std::string& text = e.message();
  // The interface sees AGENT_BUSY as errorCode, while the message still says QUEUE_FULL.
  if (text == "QUEUE_FULL") return rpc_err(1008, text, "AGENT_BUSY");
  if (text == "IDEMPOTENCY_CONFLICT") return rpc_err(1008, text, "IDEMPOTENCY_CONFLICT");
  if (text.starts_with("session not found")) return rpc_err(1007, text, "SESSION_NOT_FOUND");
  if (text.starts_with("INVALID_PARAMS")) return rpc_err(1002, text, "INVALID_PARAMS");
  return rpc_err(1000, text, "INTERNAL");
}

// The code arrives apart from the message, so no text is searched. It goes out as errorCode even
// when it picks no number of its own and stays at 1000.
JsonRpcError scheduled_rpc_err(std::string_view code, std::string message) {
  int64_t number = 1000;
  if (code == "NOT_FOUND") {
    number = 1007;
  } else if (code == "INVALID_PARAMS" || code.starts_with("SCHEDULE_")) {
    number = 1002;
  } else if (code.starts_with("PLAN_")) {
    number = 1015;
  }
  return rpc_err(number, std::move(message), code);
}

JsonRpcError tool_rpc_err(const Error& e) {
  const std::string& text = e.message();
  for (const auto& r : kToolRules) {
    // The comparison is exact: "session not found: s1" is 1000 here, though queue_push_err would
    // answer 1007.
    if (text == r.needle) return rpc_err(r.code, text, r.error_code);
  }
  return rpc_err(1000, text, "INTERNAL");
}

JsonRpcError queue_prioritize_err(const Error& e) {
  const std::string& text = e.message();
  if (text == "ALREADY_PRIORITIZED") return rpc_err(1008, text, "CONFLICT");
  return rpc_err(1000, text, "INTERNAL");
}

}  // namespace kivo::rpc
