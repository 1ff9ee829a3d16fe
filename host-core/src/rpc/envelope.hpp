#pragma once
// The JSON-RPC envelopes that cross standard input and output: requests in, responses out.
// Notifications go out too; their line is built in outbox/notification.hpp, below the engines
// that send them.
//
// Responses and notifications keep a fixed member order ("jsonrpc", "id", "result",
// "error"; "code", "message", "data"), so they are written by hand rather than as `Json`
// objects, whose members would come out sorted.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace kivo::rpc {

struct JsonRpcError {
  int64_t code = 0;
  std::string message;
  std::optional<Json> data;  // {"errorCode": token} for every error but the parse error
};

struct JsonRpcRequest {
  std::optional<Json> id;      // absent or null: a notification, never answered
  std::string method;
  std::optional<Json> params;  // absent or null: none
};

// Reads one trimmed line as a request; the error is the reader's description of the failure.
std::expected<JsonRpcRequest, std::string> read_request(std::string_view text);

// One response line (with its line feed). Exactly one of result and error is given.
std::string response_line(const Json& id, const Json* result, const JsonRpcError* error);
inline std::string result_line(const Json& id, const Json& result) { return response_line(id, &result, nullptr); }
inline std::string error_line(const Json& id, const JsonRpcError& error) { return response_line(id, nullptr, &error); }

}  // namespace kivo::rpc
