#pragma once
// The contract between a chat platform adapter and the program that drives it: the platform
// interfaces, one inbound message with its attachments, and the inbound filters every adapter
// applies (duplicates, old messages, the allow list).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.hpp"
#include "support/errors.hpp"

namespace kivo::phone::core {

// The platform's own value that travels with a message and comes back with every answer to
// it. Only the platform that made it looks inside.
struct ReplyContext {
  virtual ~ReplyContext() = default;
};
using ReplyCtx = std::shared_ptr<ReplyContext>;

struct ImageAttachment {
  std::string MimeType;
  std::string Data;
  std::string FileName;
};

struct FileAttachment {
  std::string MimeType;
  std::string Data;
  std::string FileName;
};

struct AudioAttachment {
  std::string MimeType;
  std::string Data;
  std::string Format;
  int64_t Duration = 0;
};

struct Location {
  double Latitude = 0;
  double Longitude = 0;
  double HorizontalAccuracy = 0;
  int64_t LivePeriod = 0;
  int64_t Heading = 0;
  int64_t ProximityAlertRadius = 0;
};

struct Message {
  std::string SessionKey;
  std::string Platform;
  std::string MessageID;
  bool Recalled = false;
  std::string ChannelID;
  std::string UserID;
  std::string UserName;
  std::string ChatName;
  std::string Content;
  std::vector<ImageAttachment> Images;
  std::vector<FileAttachment> Files;
  std::optional<AudioAttachment> Audio;
  std::optional<core::Location> Location;
  std::string ExtraContent;
  std::function<void()> OnAccepted;
  std::string ChannelKey;
  std::string LegacyChannelKey;
  core::ReplyCtx ReplyCtx;
  bool FromVoice = false;
  std::string ModeOverride;
  bool IsPermissionResponse = false;
  int64_t UserMessageTimeMs = 0;
};

class Platform;
using MessageHandler = std::function<void(const std::shared_ptr<Platform>&, const Message&)>;

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::string Name() = 0;
  virtual Status Reply(const ContextPtr& ctx, const ReplyCtx& reply, const std::string& text) = 0;
  virtual Status Send(const ContextPtr& ctx, const ReplyCtx& reply, const std::string& text) = 0;
  virtual Status Start(MessageHandler handler) = 0;
  virtual Status Stop() = 0;
};

class PlatformLifecycleHandler {
 public:
  virtual ~PlatformLifecycleHandler() = default;
  virtual void OnPlatformReady(const std::shared_ptr<Platform>& platform) = 0;
  virtual void OnPlatformUnavailable(const std::shared_ptr<Platform>& platform, const Err& err) = 0;
};

// A platform that connects in the background after Start and reports readiness.
class AsyncRecoverablePlatform : public Platform {
 public:
  virtual void SetLifecycleHandler(std::weak_ptr<PlatformLifecycleHandler> handler) = 0;
};

class ImageSender {
 public:
  virtual ~ImageSender() = default;
  virtual Status SendImage(const ContextPtr& ctx, const ReplyCtx& reply, const ImageAttachment& image) = 0;
};

class FileSender {
 public:
  virtual ~FileSender() = default;
  virtual Status SendFile(const ContextPtr& ctx, const ReplyCtx& reply, const FileAttachment& file) = 0;
};

// Remembers message keys for a time window.
class MessageDedup {
 public:
  // A window that is not positive means 60 seconds.
  MessageDedup(Duration ttl, std::shared_ptr<Clock> clock);
  // True when the key was recorded within the window; otherwise records it. Every call first
  // forgets the keys older than the window. An empty key is never a duplicate.
  bool IsDuplicate(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, MonoTime, std::less<>> seen_;
  Duration ttl_;
  std::shared_ptr<Clock> clock_;
};

// The wall-clock time this process started at.
WallTime process_start_time();
// True when `t` lies before `start` (the process start by default) minus 2 seconds.
bool IsOldMessage(WallTime t, WallTime start = process_start_time());

// Whether `user` may talk to the bot: everyone when the list is blank or "*", otherwise when any
// comma-separated entry, trimmed, equals the id without regard to case.
bool AllowList(std::string_view allow_list, std::string_view user);

}  // namespace kivo::phone::core
