#pragma once
// The phone connector: relays between the owner's WeChat chat and the desktop interface. It
// reads commands from one stream and writes events to another, pairs by QR code on request,
// and hands messages and media across through the media root directory.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mervo/core.hpp"
#include "protocol.hpp"
#include "support/confined_dir.hpp"
#include "support/context.hpp"

namespace kivo::phone {

inline constexpr size_t kMaxOpenMessages = 64;
inline constexpr size_t kMaxReplyBytes = 32000;
inline constexpr size_t kMaxMessageText = 16000;

class Connector final : public core::PlatformLifecycleHandler, public std::enable_shared_from_this<Connector> {
 public:
  Connector(ContextPtr run_ctx, std::shared_ptr<EventWriter> writer, std::optional<ConfinedDir> media_root);

  ContextPtr ctx;
  std::shared_ptr<EventWriter> writer;
  // Guards platform, replies, next and incoming.
  std::mutex mu;
  std::shared_ptr<core::Platform> platform;
  // Written once by the pairing task before the platform starts; only read afterwards.
  std::string owner;
  std::map<std::string, core::ReplyCtx> replies;
  uint64_t next = 0;
  std::optional<ConfinedDir> mediaRoot;
  std::map<std::string, std::vector<IncomingFile>> incoming;

  void emit(const Event& event) { writer->emit(event); }
  void emit_type(std::string type);

  // The "reply" command: delivers `text` to the message's chat within 30 seconds.
  void reply(const Command& c);
  // The pairing task's body: log in, build and start the platform, run until the run ends.
  void pair();

  // The platform's message handler.
  void receive(const std::shared_ptr<core::Platform>& platform, const core::Message& message);
  Result<std::vector<IncomingFile>> stageIncoming(const std::string& id, const core::Message& message);
  void releaseIncoming(const std::string& id);

  // The "media" command and the checks of its file.
  void media(const Command& c);
  Result<std::string> mediaBytes(const Command& c);

  void OnPlatformReady(const std::shared_ptr<core::Platform>& platform) override;
  void OnPlatformUnavailable(const std::shared_ptr<core::Platform>&, const Err&) override {}
};

// The connector's whole life over an input and an output descriptor. Reads the media root from
// KIVO_PHONE_MEDIA_ROOT; returns when the input ends or the protocol is broken.
void run(int input_fd, int output_fd, std::shared_ptr<Clock> clock = real_clock());

}  // namespace kivo::phone
