/*
 * Wires a platform to a fake bot API, a fake CDN and a fake clock, so a test can script what the
 * servers answer and read back what was sent to them. PlatformTest owns the fakes and remembers
 * the platforms that make() returns, because their tasks have to end before the fakes are
 * destroyed. Recorder sits at the receiving end: platform threads fill it under a mutex while the
 * test reads copies or waits for a count.
 */
#pragma once
// A WeChat platform wired to the fake bot API and CDN, on a fake clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "fake_bot_api.hpp"
#include "fake_clock.hpp"
#include "mervo/platform/weixin/weixin.hpp"

namespace kivo::phone::weixin {

using namespace std::chrono_literals;
using phone::testing::FakeBotApi;
using phone::testing::FakeCdn;
using phone::testing::FakeClock;
using phone::testing::Json;
using phone::testing::ServedRequest;
using phone::testing::ServedResponse;

// Collects what a platform hands to its handler and its lifecycle callbacks.
class Recorder : public core::PlatformLifecycleHandler {
 public:
  // The closure holds a bare `this`, so the recorder has to outlive the last call a platform makes
  // to it.
  core::MessageHandler handler() {
    return [this](const std::shared_ptr<core::Platform>&, const core::Message& m) {
      std::lock_guard l(mu_);
      messages_.push_back(m);
      cv_.notify_all();
    };
  }
  void OnPlatformReady(const std::shared_ptr<core::Platform>&) override {
    std::lock_guard l(mu_);
    ++ready_;
    cv_.notify_all();
  }
  void OnPlatformUnavailable(const std::shared_ptr<core::Platform>&, const Err&) override {}

  std::vector<core::Message> messages() {
    std::lock_guard l(mu_);
    return messages_;
  }
  int ready() {
    std::lock_guard l(mu_);
    return ready_;
  }
  // Messages that arrived before the call count too. The timeout runs in real time, not on the
  // fake clock, and false means that fewer than `n` had come by then.
  bool wait_messages(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return messages_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<core::Message> messages_;
  int ready_ = 0;
};

class PlatformTest : public ::testing::Test {
 protected:
  PlatformTest() { api.set_cdn_base(cdn.base_url()); }
  // Every platform's tasks end before the fakes go, and before the process does.
  void TearDown() override {
    for (auto& p : made_) {
      p->Stop();
      p->waitTasks();
    }
  }

  // A key in `extra` replaces the default of the same name, so {"account_id", ""} gives an empty
  // account, not "bot@im".
  std::shared_ptr<Platform> make(Options extra = {}) {
    Options o{{"token", "bot-token"},
              {"base_url", api.base_url()},
              {"cdn_base_url", cdn.base_url()},
              {"allow_from", "owner@im"},
              {"account_id", "bot@im"}};
    for (auto& [k, v] : extra) o[k] = v;
    auto p = Platform::New(o, clock);
    EXPECT_TRUE(p) << p.error().text;
    // Kept here so that TearDown also stops it when a failed ASSERT leaves the test early.
    made_.push_back(*p);
    return *p;
  }

  ContextPtr context() { return Context::with_cancel(Context::background(clock)); }

  // A reply context as the platform builds it for a message from `peer`.
  static std::shared_ptr<replyContext> reply_to(std::string peer, std::string token) {
    auto rc = std::make_shared<replyContext>();
    rc->peerUserID = std::move(peer);
    rc->contextToken = std::move(token);
    return rc;
  }

  static weixinMessage text_message(std::string from, std::string text, int64_t id) {
    weixinMessage m;
    m.from_user_id = std::move(from);
    m.message_id = id;
    m.message_type = 1;
    m.context_token = "ctx-" + std::to_string(id);
    messageItem item;
    item.type = kItemText;
    item.text_item = textItem{std::move(text)};
    m.item_list.push_back(std::move(item));
    return m;
  }

  FakeBotApi api;
  FakeCdn cdn;
  // Shared with the platforms from make(), so advancing it moves time for them as well.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();

 private:
  // Declared last and so destroyed first: these references go before the clock and the fakes do.
  std::vector<std::shared_ptr<Platform>> made_;
};

}  // namespace kivo::phone::weixin
