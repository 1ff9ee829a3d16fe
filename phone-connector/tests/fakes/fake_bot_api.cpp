/*
 * Answers the connector's HTTP requests as a bot API and as a media CDN. Tests fill queues and
 * settings, the server passes each request to handle(), and handle() records it and answers from
 * the queue or with a default. One mutex per fake guards this shared state. In the bot API a
 * condition variable joins the two sides: a pushed update wakes a held poll, and a logged request
 * wakes wait_requests().
 */
#include "fake_bot_api.hpp"

namespace kivo::phone::testing {
namespace {

ServedResponse json_answer(const Json& j) {
  ServedResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = j.dump();
  return r;
}

}  // namespace

FakeBotApi::FakeBotApi()
    : qr_{{"qrcode", "qr-key-1"}, {"qrcode_img_content", "https://login.example/qr?key=qr-key-1"}},
      config_answer_{{"ret", 0}, {"errcode", 0}, {"typing_ticket", "ticket-1"}},
      server_([this](const ServedRequest& r) { return handle(r); }) {}

FakeBotApi::~FakeBotApi() {
  {
    std::lock_guard l(mu_);
    // Set and announced before stop(), so a held poll gives up at once instead of waiting out
    // `hold_`. The lock is released first because that poll needs it to return.
    closing_ = true;
  }
  cv_.notify_all();
  server_.stop();
}

void FakeBotApi::set_qr(std::string key, std::string image_text) {
  std::lock_guard l(mu_);
  qr_ = Json{{"qrcode", std::move(key)}, {"qrcode_img_content", std::move(image_text)}};
}

void FakeBotApi::script_status(std::vector<Json> answers) {
  std::lock_guard l(mu_);
  // Replaces what is left of an earlier script instead of adding to it.
  status_.assign(answers.begin(), answers.end());
}

void FakeBotApi::push_updates(Json answer) {
  {
    std::lock_guard l(mu_);
    updates_.push_back(std::move(answer));
  }
  cv_.notify_all();
}

void FakeBotApi::push_messages(Json msgs) {
  int n;
  {
    // The lock ends with this block because push_updates() takes the same non-recursive mutex. The
    // first batch gets "cursor-1".
    std::lock_guard l(mu_);
    n = ++cursor_;
  }
  push_updates(Json{{"ret", 0}, {"msgs", std::move(msgs)}, {"get_updates_buf", "cursor-" + std::to_string(n)}});
}

void FakeBotApi::set_hold(std::chrono::milliseconds hold) {
  std::lock_guard l(mu_);
  hold_ = hold;
}

void FakeBotApi::script_send(std::vector<ServedResponse> answers) {
  std::lock_guard l(mu_);
  send_answers_.assign(answers.begin(), answers.end());
}

void FakeBotApi::set_upload_answer(std::function<Json(const Json&)> answer) {
  std::lock_guard l(mu_);
  upload_answer_ = std::move(answer);
}

void FakeBotApi::set_config_answer(Json answer) {
  std::lock_guard l(mu_);
  config_answer_ = std::move(answer);
}

void FakeBotApi::route(std::string path, HttpServer::Handler handler) {
  std::lock_guard l(mu_);
  routes_[std::move(path)] = std::move(handler);
}

std::vector<ServedRequest> FakeBotApi::requests(std::string_view path) const {
  std::lock_guard l(mu_);
  std::vector<ServedRequest> out;
  for (const auto& r : log_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<Json> FakeBotApi::sent() const {
  std::vector<Json> out;
  // requests() does the locking and returns copies, so this method must not hold the mutex itself.
  // A body that is not JSON throws here.
  for (const auto& r : requests(kSendPath)) out.push_back(Json::parse(r.body));
  return out;
}

bool FakeBotApi::wait_requests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // Counts the whole log, including requests from before the call, so `n` is a running total and
  // not a number of new requests.
  return cv_.wait_for(l, timeout, [&] {
    size_t count = 0;
    for (const auto& r : log_) count += r.path == path;
    return count >= n;
  });
}

ServedResponse FakeBotApi::handle(const ServedRequest& req) {
  std::unique_lock l(mu_);
  // Logged before it is answered, so a test can see a poll that is still being held.
  log_.push_back(req);
  cv_.notify_all();
  if (auto it = routes_.find(req.path); it != routes_.end()) {
    // Copied, then called without the lock, so a handler can use this fake's own methods without
    // deadlock and route() can replace the entry meanwhile.
    auto handler = it->second;
    l.unlock();
    return handler(req);
  }
  if (req.path == kQrPath) return json_answer(qr_);
  if (req.path == kStatusPath) {
    if (status_.empty()) return json_answer(Json{{"status", "wait"}});
    Json answer = status_.front();
    // The last answer stays in the queue and repeats for later status requests.
    if (status_.size() > 1) status_.pop_front();
    return json_answer(answer);
  }
  if (req.path == kUpdatesPath) {
    std::string cursor = Json::parse(req.body).value("get_updates_buf", "");
    // Waiting releases the mutex, so other requests and pushes go on while this poll is held.
    cv_.wait_for(l, hold_, [&] { return closing_ || !updates_.empty(); });
    if (closing_) return ServedResponse::dropped();
    if (updates_.empty()) return json_answer(Json{{"ret", 0}, {"msgs", Json::array()}, {"get_updates_buf", cursor}});
    Json answer = updates_.front();
    updates_.pop_front();
    // A pushed answer with "http_status" becomes a plain failure with that status, and its other
    // fields are not sent.
    if (answer.contains("http_status")) {
      ServedResponse r;
      r.status = answer["http_status"];
      r.body = "failure";
      return r;
    }
    return json_answer(answer);
  }
  if (req.path == kSendPath) {
    if (!send_answers_.empty()) {
      ServedResponse r = send_answers_.front();
      send_answers_.pop_front();
      return r;
    }
    return json_answer(Json{{"ret", 0}});
  }
  if (req.path == kUploadUrlPath) {
    Json body = Json::parse(req.body);
    // Runs with the mutex held, so the callback must not call methods of this fake that lock.
    if (upload_answer_) return json_answer(upload_answer_(body));
    return json_answer(Json{{"upload_full_url", cdn_base_ + "/upload?encrypted_query_param=up-" +
                                                     body.value("filekey", "") + "&filekey=" + body.value("filekey", "")}});
  }
  if (req.path == kConfigPath) return json_answer(config_answer_);
  ServedResponse r;
  r.status = 404;
  r.body = "no such endpoint";
  return r;
}

FakeCdn::FakeCdn() : server_([this](const ServedRequest& r) { return handle(r); }) {}

// Stops the server explicitly before the stored blobs and queues are destroyed.
FakeCdn::~FakeCdn() { server_.stop(); }

std::string FakeCdn::put(std::string bytes) {
  std::lock_guard l(mu_);
  // The first call gives "param/1+x=y", whose "+" and "=" have a special meaning in a query and
  // need escaping.
  std::string param = "param/" + std::to_string(++next_) + "+x=y";
  blobs_[param] = std::move(bytes);
  return param;
}

void FakeCdn::script_upload(std::vector<ServedResponse> answers) {
  std::lock_guard l(mu_);
  upload_answers_.assign(answers.begin(), answers.end());
}

void FakeCdn::script_download(std::string param, ServedResponse answer) {
  std::lock_guard l(mu_);
  download_answers_[std::move(param)] = std::move(answer);
}

std::vector<FakeCdn::Upload> FakeCdn::uploads() const {
  std::lock_guard l(mu_);
  return uploads_;
}

size_t FakeCdn::downloads() const {
  std::lock_guard l(mu_);
  return downloads_;
}

ServedResponse FakeCdn::handle(const ServedRequest& req) {
  std::lock_guard l(mu_);
  ServedResponse r;
  if (req.path == "/c2c/download" && req.method == "GET") {
    // Counts every download request, including scripted answers and those that end in 404.
    ++downloads_;
    std::string param = req.query_param("encrypted_query_param");
    // A scripted answer wins over a stored blob and is not used up, so it repeats.
    if (auto it = download_answers_.find(param); it != download_answers_.end()) return it->second;
    auto it = blobs_.find(param);
    if (it == blobs_.end()) {
      r.status = 404;
      r.body = "no such blob";
      return r;
    }
    r.body = it->second;
    return r;
  }
  if (req.path == "/c2c/upload" && req.method == "POST") {
    Upload u{req.query_param("encrypted_query_param"), req.query_param("filekey"), req.body, {}};
    if (!upload_answers_.empty()) {
      r = upload_answers_.front();
      upload_answers_.pop_front();
    } else {
      // Numbered by all uploads recorded so far, scripted ones included: after one scripted upload
      // the next default is "download-2".
      r.headers = {{"x-encrypted-param", "download-" + std::to_string(uploads_.size() + 1)}};
    }
    // Reads the header back from the final answer, whether scripted or default. Without that exact
    // name `answered` stays empty, but the upload is still recorded.
    for (const auto& [k, v] : r.headers) {
      if (k == "x-encrypted-param") u.answered = v;
    }
    uploads_.push_back(std::move(u));
    return r;
  }
  r.status = 404;
  return r;
}

}  // namespace kivo::phone::testing
