#pragma once
// The QR login: ask the bot API for a login code, show it, follow its status until the owner
// confirms on the phone, and check the binding that comes back.
#include <functional>
#include <string>

#include "protocol.hpp"
#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/http.hpp"
#include "support/json_value.hpp"

namespace kivo::phone {

struct qrAnswer {
  std::string qrcode;              // the code's key, for its status
  std::string qrcode_img_content;  // the text the QR image encodes
};

struct loginResult {
  std::string status;
  std::string bot_token;
  std::string ilink_bot_id;
  std::string baseurl;
  std::string ilink_user_id;
};

Status decode(const json::Value& v, qrAnswer& out, std::string_view where);
Status decode(const json::Value& v, loginResult& out, std::string_view where);

using EmitFn = std::function<void(const Event&)>;

// Emits "qr" once and "scanned" for every status poll that reports the code as scanned.
Result<loginResult> login(const ContextPtr& ctx, const http::Client& client, const std::string& base_url,
                          const EmitFn& emit);

// A GET of `url` decoded into `out`; the errors are the four texts of the login.
template <typename T>
Status readJSON(const ContextPtr& ctx, const http::Client& client, const std::string& url, T& out);

// Whether a confirmed login may be used: a token of 1 to 8192 bytes, a bot id, an owner id of
// 1 to 255 bytes that could not widen the allow list, and no other API base than `api_base`.
bool validLogin(const loginResult& r, const std::string& api_base);

// The login's client: the environment's proxy, 40 seconds a request, no redirects.
http::ClientOptions login_client_options();

}  // namespace kivo::phone
