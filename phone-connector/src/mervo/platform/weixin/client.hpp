#pragma once
// The bot API client: JSON over HTTPS POST, authorised by the bot token of the QR login.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mervo/platform/weixin/records.hpp"
#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/http.hpp"

namespace kivo::phone::weixin {

inline constexpr size_t kMaxApiBody = 67108864;
inline constexpr std::chrono::seconds kApiTimeout{15};
inline constexpr std::chrono::seconds kDefaultLongPoll{35};

struct apiClient {
  std::string baseURL;   // ends in exactly one "/"
  std::string token;     // trimmed
  std::string routeTag;  // trimmed, may be empty
  std::shared_ptr<http::Client> httpClient;

  // The response body of a POST to `endpoint`. A positive `timeout` sends it with a long-poll
  // client of its own (`longPollClient`).
  Result<std::string> post(const ContextPtr& ctx, std::string_view endpoint, std::string body, Duration timeout,
                           std::string_view label) const;

  // One long poll; an expired poll is an answer without messages that keeps `cursor`.
  Result<getUpdatesResp> getUpdates(const ContextPtr& ctx, const std::string& cursor, int64_t long_poll_ms) const;
  Status sendMessage(const ContextPtr& ctx, const sendMessageReq* request) const;
  Result<getUploadURLResponse> getUploadURL(const ContextPtr& ctx, getUploadURLRequest request) const;
  Result<getConfigResp> getConfig(const ContextPtr& ctx, const std::string& user, const std::string& context_token) const;
  Status sendText(const ContextPtr& ctx, const std::string& to, const std::string& message,
                  const std::string& context_token, const std::string& client_id) const;
};

// A blank base gives the built-in one; trailing "/" are replaced by exactly one. Without a
// client, one with a 15-second timeout is made.
apiClient newAPIClient(std::string_view base_url, std::string_view token, std::string_view route_tag,
                       std::shared_ptr<http::Client> client);

// A client for one long poll: its own connection, the environment's proxy, and the poll's
// timeout plus 5 seconds (40 seconds when the timeout is not positive).
std::shared_ptr<http::Client> longPollClient(Duration timeout);

// The "X-WECHAT-UIN" value: a random unsigned 32-bit number in decimal, in base64.
std::string randomWechatUIN();

}  // namespace kivo::phone::weixin
