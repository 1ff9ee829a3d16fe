/*
 * Turns members of a request's params into typed values, leaving lookup and type checks to the
 * json member helpers. The required readers turn an empty result into a thrown RpcFailure, while
 * the optional ones hand it on so that the caller picks the default.
 */
#include "rpc/params.hpp"

#include "rpc/errors.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {

std::string require_str(const Json& params, std::string_view key) {
  if (auto s = json::string_member(params, key)) return std::move(*s);
  throw RpcFailure(invalid_params(std::string(key) + " required"));
}

std::string require_id(const Json& params) { return require_str(params, "id"); }

std::string require_nonblank(const Json& params, std::string_view key) {
  auto s = json::string_member(params, key);
  // The trim is only a test: " a " passes and comes back with its spaces, while "  " fails with
  // the same text as an absent key.
  if (!s || unicode::trim_whitespace(*s).empty()) throw RpcFailure(invalid_params(std::string(key) + " required"));
  return std::move(*s);
}

std::optional<std::string> opt_str(const Json& params, std::string_view key) {
  return json::string_member(params, key);
}

std::optional<int64_t> opt_i64(const Json& params, std::string_view key) { return json::i64_member(params, key); }

std::optional<bool> opt_bool(const Json& params, std::string_view key) { return json::bool_member(params, key); }

bool bool_or(const Json& params, std::string_view key, bool fallback) {
  return opt_bool(params, key).value_or(fallback);
}

std::optional<std::vector<std::string>> opt_str_list(const Json& params, std::string_view key) {
  const Json* v = json::member(params, key);
  // An empty array is not the same as no list: [] gives an empty vector, a missing key gives
  // nullopt.
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace kivo::rpc
