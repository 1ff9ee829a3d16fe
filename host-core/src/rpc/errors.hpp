#pragma once
// Building JSON-RPC errors, and the domain mappers that turn a domain error's text into one.
//
// A mapper reads the outermost message only and sends it whole as `message`; the token it
// finds goes into `data.errorCode`. Each domain finds its token its own way, so the rules are
// kept side by side here as tables.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "rpc/envelope.hpp"
#include "support/error.hpp"

namespace kivo::rpc {

JsonRpcError rpc_err(int64_t code, std::string message, std::string_view error_code);

// Thrown by handlers and parameter readers: the error goes out as the response unchanged.
class RpcFailure : public std::exception {
 public:
  explicit RpcFailure(JsonRpcError e) : error_(std::move(e)) {}
  RpcFailure(int64_t code, std::string message, std::string_view error_code)
      : error_(rpc_err(code, std::move(message), error_code)) {}
  const JsonRpcError& error() const noexcept { return error_; }
  JsonRpcError& error() noexcept { return error_; }
  const char* what() const noexcept override { return error_.message.c_str(); }

 private:
  JsonRpcError error_;
};

// 1000 INTERNAL with the error's outermost message: failures that carry no code of their own.
JsonRpcError internal_err(const Error& e);
JsonRpcError internal_err(std::string message);
// 1002 INVALID_PARAMS, the answer for a bad or missing parameter.
JsonRpcError invalid_params(std::string message);

// Runs fn; an Error escaping it becomes the response the mapper makes of it (1000 INTERNAL
// with its text by default).
template <typename Fn, typename Mapper = JsonRpcError (*)(const Error&)>
auto map_errors(Fn&& fn, Mapper mapper = static_cast<JsonRpcError (*)(const Error&)>(internal_err))
    -> decltype(fn()) {
  try {
    return fn();
  } catch (const Error& e) {
    throw RpcFailure(mapper(e));
  }
}

JsonRpcError plugin_err(const Error& e);
JsonRpcError plan_rpc_err(const Error& e);
JsonRpcError plan_rpc_err(std::string_view text);
JsonRpcError subagent_err(const Error& e);
JsonRpcError provider_rpc_err(const Error& e);
JsonRpcError plugin_session_rpc_err(const Error& e);
JsonRpcError session_collaboration_rpc_err(const Error& e);
JsonRpcError scope_err(const Error& e);
JsonRpcError skill_err(const Error& e);
// session.queuePush: "QUEUE_FULL" and "IDEMPOTENCY_CONFLICT" whole, "session not found..." and
// "INVALID_PARAMS..." by their beginning.
JsonRpcError queue_push_err(const Error& e);
// session.queuePrioritize: "ALREADY_PRIORITIZED" whole.
JsonRpcError queue_prioritize_err(const Error& e);
// scheduled.*: a refusal's code text becomes its errorCode; INVALID_PARAMS and the
// SCHEDULE_ codes are 1002, NOT_FOUND 1007, PLAN_ codes 1015, any other 1000.
JsonRpcError scheduled_rpc_err(std::string_view code, std::string message);
// tools.execute and the tool methods that resolve a session's workspace: "session not found"
// 1007 SESSION_NOT_FOUND and "host is shutting down" 1001 HOST_SHUTTING_DOWN, whole.
JsonRpcError tool_rpc_err(const Error& e);
// session.truncateFrom: a text beginning with NOT_FOUND is 1007, one beginning with
// INVALID_PARAMS 1002, every other 1000 INTERNAL.
JsonRpcError truncate_rpc_err(const Error& e);

}  // namespace kivo::rpc
