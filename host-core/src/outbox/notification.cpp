/*
 * Builds the line in one buffer; the method goes through the JSON writer too, so quotes or control
 * characters in it are escaped.
 */
#include "outbox/notification.hpp"

namespace kivo::outbox {
namespace {

constexpr size_t kLineBuffer = 128;

}  // namespace

std::string notification_line(std::string_view method, const Json& params) {
  std::string out;
  out.reserve(kLineBuffer);
  out += R"({"jsonrpc":"2.0","method":)";
  json::dump_to(out, Json(std::string(method)));
  out += R"(,"params":)";
  json::dump_to(out, params);
  out += "}\n";
  return out;
}

}  // namespace kivo::outbox
