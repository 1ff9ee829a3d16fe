/*
 * Runs the bridge between a command stream and the chat platform. run() reads commands one line at
 * a time and handles them on its own thread, except pairing, which gets a detached thread because
 * it blocks until the run ends. That thread logs in, publishes the platform under mu and starts
 * it, after which platform messages enter through receive(). A reply finds its chat through the
 * context that receive() stored under the message id. Cancelling the shared context ends the run.
 */
#include "connector.hpp"

#include <cstdlib>
#include <thread>

#include "login.hpp"
#include "mervo/platform/weixin/endpoints.hpp"
#include "mervo/platform/weixin/weixin.hpp"
#include "support/text.hpp"

namespace kivo::phone {
namespace {

using namespace std::chrono_literals;

// Covers the whole login, including the wait for the user to scan and confirm.
constexpr auto kLoginDeadline = 120s;
constexpr auto kReplyDeadline = 30s;

}  // namespace

Connector::Connector(ContextPtr run_ctx, std::shared_ptr<EventWriter> w, std::optional<ConfinedDir> media_root)
    : ctx(std::move(run_ctx)), writer(std::move(w)), mediaRoot(std::move(media_root)) {}

void Connector::emit_type(std::string type) {
  Event e;
  e.type = std::move(type);
  emit(e);
}

void Connector::reply(const Command& c) {
  // Must come before the lock below, since releaseIncoming() takes mu itself and the mutex is not
  // recursive.
  if (c.final) releaseIncoming(c.id);
  core::ReplyCtx rc;
  std::shared_ptr<core::Platform> p;
  {
    // The context and platform are copied out so that Reply, which may take up to 30 seconds, runs
    // without mu and receive() is not held up.
    std::lock_guard lock(mu);
    if (auto it = replies.find(c.id); it != replies.end()) {
      rc = it->second;
      // Erased before sending: a final reply that fails cannot be repeated under this id. It also
      // frees one of the kMaxOpenMessages places.
      if (c.final) replies.erase(it);
    }
    p = platform;
  }
  // These cases end without an event. A blank final reply is thus a way to close a message without
  // sending anything.
  if (!rc || !p || text::is_blank(c.text) || c.text.size() > kMaxReplyBytes) return;
  auto deadline = Context::with_timeout(ctx, kReplyDeadline);
  auto sent = p->Reply(deadline, rc, c.text);
  deadline->cancel();
  if (!sent && !ctx->done()) emit_type("reply_failed");
}

void Connector::pair() {
  auto login_ctx = Context::with_timeout(ctx, kLoginDeadline);
  http::Client client(login_client_options());
  const std::string base = weixin::builtin_api_base();
  auto result = login(login_ctx, client, base, [this](const Event& e) { emit(e); });
  login_ctx->cancel();
  if (!result) {
    if (!ctx->done()) emit_type("pairing_failed");
    return;
  }
  // The run may have ended during the login; no platform is built then.
  if (ctx->done()) return;
  owner = result->ilink_user_id;
  weixin::Options options{{"token", result->bot_token},
                          {"allow_from", result->ilink_user_id},
                          {"base_url", base},
                          {"account_id", result->ilink_bot_id}};
  auto built = weixin::Platform::New(options, ctx->clock_ptr());
  if (!built) {
    emit_type("pairing_failed");
    return;
  }
  std::shared_ptr<core::Platform> p = *built;
  {
    std::lock_guard lock(mu);
    platform = p;
  }
  // Stops the platform on each return from here on, whether the start failed or the run ended.
  struct StopOnExit {
    std::shared_ptr<core::Platform> p;
    ~StopOnExit() { (void)p->Stop(); }
  } stop{p};
  auto async = std::dynamic_pointer_cast<core::AsyncRecoverablePlatform>(p);
  if (!async) {
    emit_type("pairing_failed");
    return;
  }
  // Set before Start so that no readiness report can come before the handler is in place.
  async->SetLifecycleHandler(weak_from_this());
  emit_type("connecting");
  // The connector holds the platform, so a strong pointer in the platform's callback would form an
  // ownership cycle.
  std::weak_ptr<Connector> self = weak_from_this();
  auto started = async->Start([self](const std::shared_ptr<core::Platform>& from, const core::Message& m) {
    if (auto c = self.lock()) c->receive(from, m);
  });
  if (!started) {
    emit_type("pairing_failed");
    return;
  }
  // Holds this frame open, and with it the StopOnExit guard, until the run is cancelled.
  ctx->wait();
}

void Connector::OnPlatformReady(const std::shared_ptr<core::Platform>& p) {
  Event e;
  e.type = "online";
  e.media = mediaRoot.has_value() && std::dynamic_pointer_cast<core::ImageSender>(p) &&
            std::dynamic_pointer_cast<core::FileSender>(p);
  emit(e);
}

void run(int input_fd, int output_fd, std::shared_ptr<Clock> clock) {
  auto ctx = Context::with_cancel(Context::background(std::move(clock)));
  std::weak_ptr<Context> weak_ctx = ctx;
  auto writer = std::make_shared<EventWriter>(output_fd, [weak_ctx] {
    if (auto c = weak_ctx.lock()) c->cancel();
  });

  std::optional<ConfinedDir> media_root;
  // Unset or empty means a run without media; a value that cannot be opened ends the run at once.
  if (const char* root = std::getenv("KIVO_PHONE_MEDIA_ROOT"); root && *root) {
    auto opened = ConfinedDir::open(root);
    if (!opened) {
      Event e;
      e.type = "protocol_error";
      writer->emit(e);
      ctx->cancel();
      return;
    }
    media_root = std::move(*opened);
  }
  auto connector = std::make_shared<Connector>(ctx, writer, std::move(media_root));

  LineReader reader(input_fd);
  bool pairing = false;
  auto protocol_error = [&] { connector->emit_type("protocol_error"); };
  while (auto line = reader.next()) {
    auto command = decode_command(*line);
    if (!command) {
      protocol_error();
      break;
    }
    const std::string& type = command->type;
    if (type == "pair") {
      // The flag is not reset, so a second "pair" breaks the protocol even after a failed pairing.
      if (pairing) {
        protocol_error();
        break;
      }
      pairing = true;
      std::thread([connector] { connector->pair(); }).detach();
    } else if (type == "media") {
      connector->media(*command);
    } else if (type == "reply") {
      connector->reply(*command);
    } else if (type == "release_incoming") {
      connector->releaseIncoming(command->id);
    } else {
      protocol_error();
      break;
    }
  }
  {
    // Taken so that the directory is not closed while stageIncoming() is writing into it.
    std::lock_guard lock(connector->mu);
    if (connector->mediaRoot) connector->mediaRoot->close();
  }
  ctx->cancel();
}

}  // namespace kivo::phone
