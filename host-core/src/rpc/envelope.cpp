/*
 * Turns one line of text into a request and an answer back into one line. Reading parses strictly,
 * then picks the fields out of an object by name or an array by position; both shapes end in
 * from_fields and so get the same checks. A failure comes back as text, not as an exception raised
 * here. No state is kept between calls.
 */
#include "rpc/envelope.hpp"

#include <fmt/format.h>

namespace kivo::rpc {
namespace {

constexpr size_t kEnvelopeBuffer = 128;
constexpr std::string_view kRequestName = "struct JsonRpcRequest";

// A null pointer stands for a member that was not there. Only the method is required, and it must
// be a string: the array [1, 7, null] gets this far and fails on the 7.
std::expected<JsonRpcRequest, std::string> from_fields(const Json* id, const Json* method, const Json* params) {
  JsonRpcRequest req;
  if (id && !id->is_null()) req.id = *id;
  if (params && !params->is_null()) req.params = *params;
  if (!method || method->is_null()) return std::unexpected(std::string("missing field `method`"));
  if (!method->is_string()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a string", json::unexpected_text(*method)));
  }
  req.method = method->get<std::string>();
  return req;
}

}  // namespace

std::expected<JsonRpcRequest, std::string> read_request(std::string_view text) {
  json::ParseOptions opts;
  // Repeated envelope members fail; deeper duplicates keep the last value, as any JSON
  // value read into a generic map would.
  opts.duplicate_is_error = [](size_t depth, std::string_view key) {
    // Depth 1 is the envelope itself, so a params object holding "id" twice is still read.
    return depth == 1 && (key == "id" || key == "method" || key == "params");
  };
  auto parsed = json::parse_strict(text, opts);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  const Json& v = *parsed;
  if (v.is_object()) {
    auto get = [&](std::string_view k) -> const Json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    const Json* method = get("method");
    if (!method) return std::unexpected(std::string("missing field `method`"));
    return from_fields(get("id"), method, get("params"));
  }
  if (v.is_array()) {
    // The positional form is id, method, params. All three places must be filled, so a request
    // without params writes null last.
    if (v.size() != 3) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with 3 elements", v.size(), kRequestName));
    }
    const Json& method = v[1];
    if (method.is_null()) return std::unexpected(std::string("missing field `method`"));
    return from_fields(&v[0], &method, &v[2]);
  }
  return std::unexpected(fmt::format("invalid type: {}, expected {}", json::unexpected_text(v), kRequestName));
}

std::string response_line(const Json& id, const Json* result, const JsonRpcError* error) {
  std::string out;
  out.reserve(kEnvelopeBuffer);
  out += R"({"jsonrpc":"2.0","id":)";
  json::dump_to(out, id);
  if (result) {
    out += R"(,"result":)";
    json::dump_to(out, *result);
  }
  if (error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(error->code);
    out += R"(,"message":)";
    // Going through Json quotes and escapes the message, so a line feed inside it cannot split the
    // response line.
    json::dump_to(out, Json(error->message));
    if (error->data) {
      out += R"(,"data":)";
      json::dump_to(out, *error->data);
    }
    out += '}';
  }
  out += "}\n";
  return out;
}

}  // namespace kivo::rpc
