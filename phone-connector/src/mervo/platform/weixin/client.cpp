/*
 * Turns bot API calls into JSON POSTs and the answers into records or errors. The four operations
 * share one path: stamp the channel version into the request, encode it, pass it to post, then
 * parse the returned body. post builds the headers, picks the HTTP client and turns transport
 * failures and statuses other than 200 into errors. Errors reported inside a 200 answer are left
 * to the operations: sendMessage and getConfig fail on them, while getUpdates hands ret and
 * errcode to its caller unjudged. sendText fills a request and goes through sendMessage.
 */
#include "mervo/platform/weixin/client.hpp"

#include <fmt/format.h>

#include "mervo/platform/weixin/endpoints.hpp"
#include "support/base64.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

namespace kivo::phone::weixin {

apiClient newAPIClient(std::string_view base_url, std::string_view token, std::string_view route_tag,
                       std::shared_ptr<http::Client> client) {
  std::string base = text::is_blank(base_url) ? builtin_api_base() : std::string(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += "/";
  if (!client) client = std::make_shared<http::Client>(http::client_options(kApiTimeout));
  return apiClient{std::move(base), std::string(text::trim_space(token)), std::string(text::trim_space(route_tag)),
                   std::move(client)};
}

std::shared_ptr<http::Client> longPollClient(Duration timeout) {
  // The 5 extra seconds let an answer sent at the very end of the poll still arrive before the
  // client gives up. The default poll of 35 seconds gives 40000 ms, the same as the fallback.
  auto total = timeout.count() > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(timeout) + std::chrono::seconds(5)
                                   : std::chrono::milliseconds(40000);
  return std::make_shared<http::Client>(http::client_options(total, http::ProxyMode::Environment, false));
}

std::string randomWechatUIN() {
  auto raw = random::bytes(4);
  // Without random bytes the header still gets a value, the base64 of the text "0000".
  if (!raw) return base64::encode("0000");
  const auto* b = reinterpret_cast<const unsigned char*>(raw->data());
  // The first byte is the highest. Each byte is widened before the shift, so a large first byte
  // cannot overflow a signed int. Bytes 0, 0, 1, 2 give 258, and the text "258" encodes to "MjU4".
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return base64::encode(fmt::format("{}", n));
}

Result<std::string> apiClient::post(const ContextPtr& ctx, std::string_view endpoint, std::string body, Duration timeout,
                                    std::string_view label) const {
  if (endpoint.starts_with("/")) endpoint.remove_prefix(1);
  http::Request req;
  req.method = "POST";
  req.url = baseURL + std::string(endpoint);
  // The length is taken here because the body is moved into the request further down.
  req.headers = {{"Content-Type", "application/json"},
                 {"AuthorizationType", "ilink_bot_token"},
                 {"Content-Length", fmt::format("{}", body.size())},
                 {"X-WECHAT-UIN", randomWechatUIN()}};
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + token});
  if (!routeTag.empty()) req.headers.push_back({"SKRouteTag", routeTag});
  req.body = std::move(body);
  req.max_body = kMaxApiBody;

  // A long poll outlasts the shared client's usual timeout, so it gets a client built for this one
  // call; a zero timeout selects the shared one.
  std::shared_ptr<http::Client> client = timeout.count() > 0 ? longPollClient(timeout) : httpClient;
  auto resp = client->send(*ctx, req);
  if (!resp) {
    const http::Failure& f = resp.error();
    // The message gains the label and the stage that failed. getUpdates asks the resulting error
    // is_timeout(), which is why the existing error is rewrapped and not replaced by new text.
    switch (f.stage) {
      case http::Stage::NewRequest:
        return fail(f.err.rewrap(fmt::format("weixin: {}: new request: {}", label, f.err.text)));
      case http::Stage::Transport:
        return fail(f.err.rewrap(fmt::format("weixin: {}: {}", label, f.err.text)));
      case http::Stage::ReadBody:
        return fail(f.err.rewrap(fmt::format("weixin: {}: read body: {}", label, f.err.text)));
    }
  }
  // Tested before the status and before returning, so a body that passed the limit never reaches a
  // JSON parser.
  if (resp->over_limit) return fail(fmt::format("weixin: {}: response body exceeds {} bytes", label, kMaxApiBody));
  if (resp->status != 200) {
    return fail(fmt::format("weixin: {}: http {}: {}", label, resp->status, text::cut(resp->body, 512)));
  }
  return std::move(resp->body);
}

Result<getUpdatesResp> apiClient::getUpdates(const ContextPtr& ctx, const std::string& cursor, int64_t long_poll_ms) const {
  getUpdatesReq req{cursor, baseInfo{kChannelVersion}};
  Duration timeout = long_poll_ms > 0 ? Duration(std::chrono::milliseconds(long_poll_ms)) : Duration(kDefaultLongPoll);
  auto body = post(ctx, "ilink/bot/getupdates", encode(req), timeout, "getUpdates");
  if (!body) {
    // The context is asked first: a cancelled or expired caller must get its error, not an empty
    // poll that invites the next one.
    if (auto e = ctx->err()) return fail(*e);
    if (body.error().is_timeout()) {
      getUpdatesResp empty;
      // The caller takes its next cursor from the answer, so the old one is put back; an empty
      // cursor would lose the position.
      empty.get_updates_buf = cursor;
      return empty;
    }
    return fail(body.error());
  }
  getUpdatesResp out;
  if (auto s = json::parse_into(*body, out); !s) return fail(s.error().rewrap("weixin: getUpdates json: " + s.error().text));
  return out;
}

Status apiClient::sendMessage(const ContextPtr& ctx, const sendMessageReq* request) const {
  if (!request) return fail("weixin: sendMessage: nil request");
  // Works on a copy, because base_info is overwritten and the caller's request is const.
  sendMessageReq req = *request;
  req.base_info = baseInfo{kChannelVersion};
  auto body = post(ctx, "ilink/bot/sendmessage", encode(req), Duration::zero(), "sendMessage");
  if (!body) return fail(body.error());
  // A 200 answer with a blank body counts as sent; parsing it as JSON would report a failure for a
  // delivered message.
  if (text::is_blank(*body)) return {};
  sendMessageResp resp;
  if (auto s = json::parse_into(*body, resp); !s) {
    return fail(fmt::format("weixin: sendMessage: response json: {}: {}", s.error().text, text::cut(*body, 256)));
  }
  // ret alone decides here, and errcode is only reported. getConfig also fails on a non-zero
  // errcode.
  if (resp.ret != 0) {
    return fail(fmt::format("weixin: sendMessage: ret={} errcode={} errmsg={}", resp.ret, resp.errcode, resp.errmsg));
  }
  return {};
}

Result<getUploadURLResponse> apiClient::getUploadURL(const ContextPtr& ctx, getUploadURLRequest request) const {
  request.base_info = baseInfo{kChannelVersion};
  auto body = post(ctx, "ilink/bot/getuploadurl", encode(request), Duration::zero(), "getUploadUrl");
  if (!body) return fail(body.error());
  getUploadURLResponse resp;
  if (auto s = json::parse_into(*body, resp); !s) return fail("weixin: getUploadUrl json: " + s.error().text);
  // Either field is enough to upload with. An answer with neither is an error here, so callers
  // need not test for it.
  if (text::is_blank(resp.upload_param) && text::is_blank(resp.upload_full_url)) {
    return fail(fmt::format("weixin: getUploadUrl: empty upload_param and upload_full_url in {}", text::cut(*body, 512)));
  }
  return resp;
}

Result<getConfigResp> apiClient::getConfig(const ContextPtr& ctx, const std::string& user,
                                           const std::string& context_token) const {
  getConfigReq req{user, context_token, baseInfo{kChannelVersion}};
  auto body = post(ctx, "ilink/bot/getconfig", encode(req), Duration::zero(), "getConfig");
  if (!body) return fail(body.error());
  getConfigResp resp;
  if (auto s = json::parse_into(*body, resp); !s) return fail("weixin: getConfig json: " + s.error().text);
  if (resp.ret != 0 || resp.errcode != 0) {
    return fail(fmt::format("weixin: getConfig ret={} errcode={} errmsg={}", resp.ret, resp.errcode, resp.errmsg));
  }
  return resp;
}

Status apiClient::sendText(const ContextPtr& ctx, const std::string& to, const std::string& message,
                           const std::string& context_token, const std::string& client_id) const {
  // Both tests run before any network traffic. The text is tested for blankness but sent
  // untrimmed.
  if (text::is_blank(context_token)) return fail("weixin: context_token is required for send");
  if (text::is_blank(message)) return fail("weixin: sendText: empty item_list");
  sendMessageReq req;
  req.msg.from_user_id = "";
  req.msg.to_user_id = to;
  req.msg.client_id = client_id;
  req.msg.message_type = 2;
  req.msg.message_state = 2;
  messageItem item;
  item.type = kItemText;
  item.text_item = textItem{message};
  req.msg.item_list.push_back(std::move(item));
  req.msg.context_token = context_token;
  return sendMessage(ctx, &req);
}

}  // namespace kivo::phone::weixin
