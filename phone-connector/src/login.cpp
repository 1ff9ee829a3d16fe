/*
 * Obtains the bot credentials through a QR code. login() fetches a code, emits it as a PNG data
 * URL and then polls its status, pausing a second between rounds, until it is confirmed, it
 * expires, an answer is unusable or the context ends. Requests go through readJSON(), which limits
 * the body and turns most failures into short fixed messages. A confirmed answer is returned only
 * after validLogin() accepts it, since pair() builds the platform from its fields.
 */
#include "login.hpp"

#include "support/base64.hpp"
#include "support/qr_png.hpp"
#include "support/text.hpp"

namespace kivo::phone {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLoginBody = 131072;

Status read_body(const ContextPtr& ctx, const http::Client& client, const std::string& url, std::string& body) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"iLink-App-ClientVersion", "1"}};
  req.max_body = kMaxLoginBody;
  auto resp = client.send(*ctx, req);
  if (!resp) {
    if (resp.error().stage == http::Stage::NewRequest) return fail(resp.error().err);
    // Keeps the order of the checks below: a status other than 200 counts as a rejection even if
    // reading its body failed as well.
    if (resp.error().stage == http::Stage::ReadBody) {
      return fail(resp.error().status == 200 ? "invalid response size" : "request rejected");
    }
    return fail("request failed");
  }
  if (resp->status != 200) return fail("request rejected");
  if (resp->over_limit) return fail("invalid response size");
  body = std::move(resp->body);
  return {};
}

}  // namespace

Status decode(const json::Value& v, qrAnswer& out, std::string_view) {
  constexpr std::string_view r = "qrAnswer";
  return json::decode_fields(v, r, {json::field(r, "qrcode", out.qrcode), json::field(r, "qrcode_img_content", out.qrcode_img_content)});
}

Status decode(const json::Value& v, loginResult& out, std::string_view) {
  constexpr std::string_view r = "loginResult";
  using json::field;
  return json::decode_fields(v, r,
                             {field(r, "status", out.status), field(r, "bot_token", out.bot_token),
                              field(r, "ilink_bot_id", out.ilink_bot_id), field(r, "baseurl", out.baseurl),
                              field(r, "ilink_user_id", out.ilink_user_id)});
}

template <typename T>
Status readJSON(const ContextPtr& ctx, const http::Client& client, const std::string& url, T& out) {
  std::string body;
  if (auto s = read_body(ctx, client, url, body); !s) return s;
  if (!json::parse_into(body, out)) return fail("invalid response");
  return {};
}

// The template's body is visible only in this source file, so other files can link just these two
// instances; a new answer type needs its own line here.
template Status readJSON<qrAnswer>(const ContextPtr&, const http::Client&, const std::string&, qrAnswer&);
template Status readJSON<loginResult>(const ContextPtr&, const http::Client&, const std::string&, loginResult&);

http::ClientOptions login_client_options() {
  return http::client_options(40s);
}

bool validLogin(const loginResult& r, const std::string& api_base) {
  // The limit is inclusive: a token of 8192 bytes passes, one of 8193 does not.
  if (r.bot_token.empty() || r.bot_token.size() > 8192) return false;
  if (r.ilink_bot_id.empty()) return false;
  // The token goes into every request's headers and the rest into the platform: a control
  // character in any of them is refused before it is used.
  for (const std::string* v : {&r.bot_token, &r.ilink_bot_id, &r.ilink_user_id, &r.baseurl})
    if (http::has_control(*v)) return false;
  if (r.ilink_user_id.empty() || r.ilink_user_id.size() > 255) return false;
  // pair() passes this id on as allow_from and receive() compares it whole, so it must be one
  // plain id without a star, comma or white space.
  if (r.ilink_user_id.find_first_of("*, \t\r\n") != std::string::npos) return false;
  // The address is optional because pair() uses the built-in base; one that is given must name
  // that same base.
  if (r.baseurl.empty()) return true;
  std::string given = r.baseurl, want = api_base;
  while (!given.empty() && given.back() == '/') given.pop_back();
  while (!want.empty() && want.back() == '/') want.pop_back();
  // Only trailing slashes are forgiven: "base/" and "base//" match "base", but a difference in
  // letter case or path does not.
  return given == want;
}

Result<loginResult> login(const ContextPtr& ctx, const http::Client& client, const std::string& base_url,
                          const EmitFn& emit) {
  qrAnswer qr;
  if (auto s = readJSON(ctx, client, base_url + "/ilink/bot/get_bot_qrcode?bot_type=3", qr); !s) return fail(s.error());
  // Both values come from the server: the first goes into the polling address, the second into the
  // picture, so empty or oversized ones stop here.
  if (qr.qrcode.empty() || qr.qrcode.size() > 4096 || qr.qrcode_img_content.empty() ||
      qr.qrcode_img_content.size() > 2048) {
    return fail("invalid QR");
  }
  auto png = qr::encode_png(qr.qrcode_img_content, 5);
  if (!png) return fail("invalid QR");
  Event shown;
  shown.type = "qr";
  shown.qr = "data:image/png;base64," + base64::encode(*png);
  emit(shown);

  // Escaped because a character such as & in the code would otherwise split the query.
  const std::string status_url = base_url + "/ilink/bot/get_qrcode_status?qrcode=" + text::query_escape(qr.qrcode);
  while (true) {
    if (auto e = ctx->err()) return fail(*e);
    // A fresh value each round keeps fields of an earlier answer out of the one being judged.
    loginResult r;
    // A single failed poll ends the login; there is no retry.
    if (auto s = readJSON(ctx, client, status_url, r); !s) return fail(s.error());
    if (r.status == "wait") {
      // not scanned yet
    } else if (r.status == "scaned" || r.status == "scanned") {
      // Emitted on each poll that reports this status, so the event can repeat until the user
      // confirms.
      Event scanned;
      scanned.type = "scanned";
      emit(scanned);
    } else if (r.status == "expired") {
      return fail("QR expired");
    } else if (r.status == "confirmed") {
      if (validLogin(r, base_url)) return r;
      return fail("invalid binding");
    } else {
      return fail("invalid status");
    }
    // An interrupted pause returns the context's error, or Canceled if it holds none.
    if (!ctx->clock().sleep_for(*ctx, 1s)) return fail(ctx->err().value_or(context_error(ErrKind::Canceled)));
  }
}

}  // namespace kivo::phone
