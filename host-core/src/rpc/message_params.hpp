#pragma once
// Interface messages read from request parameters; a missing member is "<key> required", an
// unreadable one (null included: a null member is present) is answered with the reader's text
// (both 1002).
#include <string_view>
#include <vector>

#include "rpc/errors.hpp"
#include "sessions/messages.hpp"
#include "support/json.hpp"

namespace kivo::rpc {

inline const Json& require_present(const Json& params, std::string_view key) {
  const Json* raw = json::member(params, key);
  if (!raw) throw RpcFailure(invalid_params(std::string(key) + " required"));
  return *raw;
}

inline sessions::UiMessage require_ui_message(const Json& params, std::string_view key = "message") {
  auto message = sessions::ui_message_from_value(require_present(params, key));
  if (!message) throw RpcFailure(invalid_params(message.error()));
  return std::move(*message);
}

inline std::vector<sessions::UiMessage> read_ui_messages(const Json& value) {
  auto list = sessions::ui_messages_from_value(value);
  if (!list) throw RpcFailure(invalid_params(list.error()));
  return std::move(*list);
}

inline std::vector<sessions::UiMessage> require_ui_messages(const Json& params, std::string_view key = "messages") {
  return read_ui_messages(require_present(params, key));
}

}  // namespace kivo::rpc
