#pragma once
// A scriptable bot API and media CDN on loopback ports, speaking the JSON of the real ones.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.hpp"

namespace kivo::phone::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class FakeBotApi {
 public:
  FakeBotApi();
  ~FakeBotApi();

  std::string base_url() const { return server_.base_url(); }

  // The answer of the QR endpoint.
  void set_qr(std::string key, std::string image_text);
  // Status answers in order; the last one repeats.
  void script_status(std::vector<Json> answers);
  // Answers of getupdates in order. With none queued a poll is held for `hold` and answered
  // without messages and with the cursor it sent.
  void push_updates(Json answer);
  // One batch of messages with the next cursor "cursor-N".
  void push_messages(Json msgs);
  void set_hold(std::chrono::milliseconds hold);
  // Answers of sendmessage in order; afterwards {"ret":0}.
  void script_send(std::vector<ServedResponse> answers);
  // The getuploadurl answer for a request; by default an upload_full_url on `cdn_base`.
  void set_upload_answer(std::function<Json(const Json& request)> answer);
  void set_cdn_base(std::string cdn_base) { std::lock_guard l(mu_); cdn_base_ = std::move(cdn_base); }
  void set_config_answer(Json answer);
  // Replaces the handling of one path.
  void route(std::string path, HttpServer::Handler handler);

  std::vector<ServedRequest> requests(std::string_view path) const;
  // Bodies of the sendmessage requests, parsed.
  std::vector<Json> sent() const;
  // Waits until at least n requests reached the path; false on timeout.
  bool wait_requests(std::string_view path, size_t n, std::chrono::milliseconds timeout = 10s) const;

  static constexpr std::string_view kQrPath = "/ilink/bot/get_bot_qrcode";
  static constexpr std::string_view kStatusPath = "/ilink/bot/get_qrcode_status";
  static constexpr std::string_view kUpdatesPath = "/ilink/bot/getupdates";
  static constexpr std::string_view kSendPath = "/ilink/bot/sendmessage";
  static constexpr std::string_view kUploadUrlPath = "/ilink/bot/getuploadurl";
  static constexpr std::string_view kConfigPath = "/ilink/bot/getconfig";

 private:
  ServedResponse handle(const ServedRequest& req);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closing_ = false;
  Json qr_;
  std::deque<Json> status_;
  std::deque<Json> updates_;
  int cursor_ = 0;
  std::chrono::milliseconds hold_{300};
  std::deque<ServedResponse> send_answers_;
  std::function<Json(const Json&)> upload_answer_;
  std::string cdn_base_;
  Json config_answer_;
  std::map<std::string, HttpServer::Handler> routes_;
  std::vector<ServedRequest> log_;
  HttpServer server_;
};

// The CDN: downloads of stored blobs, encrypted uploads recorded.
class FakeCdn {
 public:
  FakeCdn();
  ~FakeCdn();
  // The CDN base, with its "/c2c" path.
  std::string base_url() const { return server_.base_url() + "/c2c"; }

  // Stores bytes under a new download parameter and returns it.
  std::string put(std::string bytes);
  // Answers of uploads in order; afterwards 200 with "x-encrypted-param" "download-N".
  void script_upload(std::vector<ServedResponse> answers);
  // Answers downloads of one parameter this way.
  void script_download(std::string param, ServedResponse answer);

  struct Upload {
    std::string param;    // encrypted_query_param
    std::string filekey;
    std::string cipher;   // the body
    std::string answered; // the x-encrypted-param it got
  };
  std::vector<Upload> uploads() const;
  size_t downloads() const;

 private:
  ServedResponse handle(const ServedRequest& req);

  mutable std::mutex mu_;
  std::map<std::string, std::string> blobs_;
  std::map<std::string, ServedResponse> download_answers_;
  std::deque<ServedResponse> upload_answers_;
  std::vector<Upload> uploads_;
  size_t downloads_ = 0;
  int next_ = 0;
  HttpServer server_;
};

}  // namespace kivo::phone::testing
