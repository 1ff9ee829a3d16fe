#pragma once
// The WeChat platform: the bridge core's contract over the bot API. It long-polls for
// messages with a back-off and a pause, filters and converts them for the handler, and sends
// replies in chunks and media through the CDN within a send budget.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mervo/core.hpp"
#include "mervo/platform/weixin/client.hpp"
#include "mervo/platform/weixin/records.hpp"
#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/http.hpp"

namespace kivo::phone::weixin {

using OptionValue = std::variant<std::string, int64_t, double, bool>;
using Options = std::map<std::string, OptionValue, std::less<>>;

// What the platform puts into every message it delivers and expects back with each answer.
struct replyContext final : core::ReplyContext {
  std::string peerUserID;
  std::string contextToken;
};

struct typingTicketEntry {
  std::string ticket;
  MonoTime fetchedAt;
};

// The media of one inbound message.
struct InboundMedia {
  std::vector<core::ImageAttachment> images;
  std::vector<core::FileAttachment> files;
  std::optional<core::AudioAttachment> voice;
};

struct cdnUploadedRef {
  std::string downloadParam;
  std::string aesKey;
  int64_t cipherSize = 0;
  int64_t rawSize = 0;
};

inline constexpr std::string_view kMediaNotice =
    "[收到媒体消息：CDN 下载或解密失败，或未配置 cdn_base_url；请改用文字说明。]";

class Platform final : public core::AsyncRecoverablePlatform,
                       public core::ImageSender,
                       public core::FileSender,
                       public std::enable_shared_from_this<Platform> {
 public:
  static Result<std::shared_ptr<Platform>> New(const Options& options, std::shared_ptr<Clock> clock = real_clock());

  std::string Name() override { return "weixin"; }
  Status Reply(const ContextPtr& ctx, const core::ReplyCtx& reply, const std::string& text) override;
  // Sends like a reply; nothing in this program calls it.
  Status Send(const ContextPtr& ctx, const core::ReplyCtx& reply, const std::string& text) override;
  Status Start(core::MessageHandler handler) override;
  Status Stop() override;
  void SetLifecycleHandler(std::weak_ptr<core::PlatformLifecycleHandler> handler) override;
  Status SendImage(const ContextPtr& ctx, const core::ReplyCtx& reply, const core::ImageAttachment& image) override;
  Status SendFile(const ContextPtr& ctx, const core::ReplyCtx& reply, const core::FileAttachment& file) override;

  // The poll task's body; returns when `ctx` ends.
  void pollLoop(const ContextPtr& ctx);
  bool isPaused();
  void pauseSession(Duration d);

  void setContextToken(const std::string& peer, const std::string& token);
  std::string getContextToken(const std::string& peer);
  std::string getTypingTicket(const ContextPtr& ctx, const std::string& peer, const std::string& token);
  void refreshTypingTicket(const ContextPtr& ctx, const std::string& peer, const std::string& token);

  // Filters and converts one inbound message and calls the handler at most once.
  void dispatchInbound(const ContextPtr& ctx, const weixinMessage& msg, const core::MessageHandler& handler);
  InboundMedia collectInboundMedia(const ContextPtr& ctx, const std::vector<messageItem>& items);
  Result<cdnUploadedRef> uploadToWeixinCDN(const ContextPtr& ctx, const std::string& to, std::string_view data,
                                           int64_t media_type, std::string_view label);

  Status sendChunks(const ContextPtr& ctx, const core::ReplyCtx& reply, const std::string& text, std::string_view path);
  Status sendChunk(const ContextPtr& ctx, const replyContext& reply, const std::string& chunk);
  Status checkSendQuota(const ContextPtr& ctx, std::string_view path);
  Result<std::shared_ptr<replyContext>> resolveReplyContext(const core::ReplyCtx& reply);
  // Sends one uploaded medium; the caller has drawn on the send budget before the upload.
  Status sendSingleItem(const ContextPtr& ctx, const replyContext& reply, messageItem item);

  // Settings, for the callers that need them.
  const std::string& cdnBaseURL() const { return cdnBaseURL_; }
  const std::string& stateDir() const { return stateDir_; }
  const apiClient& api() const { return api_; }
  int64_t longPollMS() const { return longPollMS_; }
  std::string syncBuf();

  // Waits until the poll task and the typing-ticket tasks have ended, for an orderly end of a
  // process that goes on after the platform (the connector simply exits).
  void waitTasks();

 private:
  // Runs `fn` on a task of its own that holds the platform alive and is counted for waitTasks.
  void spawn(std::function<void()> fn);
  explicit Platform(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  void saveSyncBuf(const std::string& buf);
  void saveTokens();
  void loadTokens();

  std::shared_ptr<Clock> clock_;

  std::string token_, baseURL_, cdnBaseURL_, allowFrom_, routeTag_, stateDir_;
  int64_t longPollMS_ = 0;
  std::string accountLabel_;

  std::shared_ptr<http::Client> httpClient_;
  std::shared_ptr<http::Client> cdnHttpClient_;
  apiClient api_;

  std::shared_mutex mu_;
  core::MessageHandler handler_;
  ContextPtr cancel_;
  bool stopping_ = false;
  std::weak_ptr<core::PlatformLifecycleHandler> lifecycleHandler_;

  std::mutex syncBufMu_;
  std::string syncBuf_;
  std::string syncBufPath_;

  bool dedupEnabled_ = true;
  std::unique_ptr<core::MessageDedup> dedup_;

  std::mutex pauseMu_;
  std::optional<MonoTime> pauseUntil_;

  std::shared_mutex tokensMu_;
  std::map<std::string, std::string> tokens_;
  std::string tokensPath_;

  std::shared_mutex typingMu_;
  std::map<std::string, typingTicketEntry> typingTickets_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;

  std::mutex sendQuotaMu_;
  std::vector<MonoTime> sendQuotaTimes_;
  int64_t sendQuotaLimit_ = 4;
  Duration sendQuotaWindow_ = std::chrono::seconds(86400);
};

// n random bytes as 2n lower-case hex digits; the Unix time in nanoseconds if the source fails.
std::string randomHex(size_t n);
// A boolean option: true, non-zero numbers, and "true", "1", "yes", "on" (trimmed, any case).
bool pickBool(const OptionValue* value);
// A path segment: trimmed, "default" when empty, NUL, "/", ":" and "\" replaced by "_".
std::string sanitizePathSegment(std::string_view text);

// The text of an item list: the first text (with its quote) or voice transcript.
std::string bodyFromItemList(const std::vector<messageItem>& items);
// True when an item is a medium that carries no text of its own.
bool mediaOnlyItems(const std::vector<messageItem>& items);
// True for a video by MIME type or by the name's extension.
bool isVideoFile(std::string_view mime, std::string_view data, std::string_view name);
bool isSendThrottled(const Err* err);
// A throttled send's error with the explanation in front.
Err throttledError(const Err& err);

}  // namespace kivo::phone::weixin
