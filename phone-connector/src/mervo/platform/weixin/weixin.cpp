/*
 * Connects a WeChat bot account to a message handler: a long-poll task fetches batches of
 * messages, a thread per message filters and converts it, and answers go out in chunks. New builds
 * the object from the options and reloads the poll cursor and the per-peer tokens, then Start
 * launches the poll task. Inbound traffic feeds the outbound side, because a sender's context
 * token is stored and a later send without a token falls back to it. The cursor moves on only
 * after a whole batch has been handled. Cursor, pause, tokens, typing tickets, send times and task
 * count each have their own mutex.
 */
#include "mervo/platform/weixin/weixin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "mervo/platform/weixin/cdn.hpp"
#include "mervo/platform/weixin/endpoints.hpp"
#include "support/json_value.hpp"
#include "support/json_writer.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

namespace kivo::phone::weixin {
namespace {

using namespace std::chrono_literals;

// Failed polls wait 1, 2, 4, 8, 16 and then 30 seconds, as the doubled 32 is capped here.
constexpr auto kMaxBackoff = 30s;
// A paused loop looks again at this interval, so polling resumes up to about five seconds after
// the pause has run out.
constexpr auto kPauseCheck = 5s;
constexpr auto kPauseAfterGatewayError = 1h;
constexpr auto kTypingTicketTtl = 10min;
constexpr auto kTypingTicketDeadline = 10s;
constexpr auto kChunkGap = 100ms;
// Counted in characters, not bytes: 3800 Chinese characters usually take 11400 bytes in UTF-8.
constexpr size_t kChunkRunes = 3800;
constexpr std::string_view kIncompleteNotice = "⚠️ 消息发送不完整，请在终端查看完整结果。";
// Contains "ret=-2" itself, and throttledError puts the old text behind it, so isSendThrottled
// still recognises the wrapped error in sendChunks.
constexpr std::string_view kThrottleText =
    "weixin: sendMessage throttled by ilink (ret=-2); the bot is rate-limited and sending during the penalty "
    "escalates it, retry the message later: ";

// Null means missing or not a string, so a numeric value counts as absent. The pointer leads into
// the map and is valid only as long as the entry is.
const std::string* option_text(const Options& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// Fractions are cut toward zero: 2.9 gives 2, and 0.5 gives 0, which then fails the callers' ">=
// 1" tests. A number written as a string gives nothing.
std::optional<double> option_number(const Options& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (auto i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&it->second)) return std::trunc(*d);
  return std::nullopt;
}

// Whole-file writes with mode 0600: to a private sibling, then renamed over the target.
bool write_private_file(const std::string& path, std::string_view data) {
  // The sibling shares the target's directory because rename can swap a file in one step only
  // within one file system.
  std::string tmp = path + ".tmp";
  // O_NOFOLLOW refuses a symbolic link at this name. The mode given here applies only when the
  // file is created, hence the fchmod below for a leftover one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    // A signal before any byte was written is no failure; a short write just moves `done` forward
    // and the loop writes the rest.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(w);
  }
  ::fchmod(fd, 0600);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

// Parses the proxy URL and puts the user name and password from the options into it. Both are
// percent-encoded, so a user "a@b" enters as "a%40b" and cannot be taken for the host separator. A
// password without a user name is ignored.
Result<std::string> proxy_with_credentials(const std::string& proxy, const Options& o) {
  CURLU* h = curl_url();
  if (!h) return fail("out of memory");
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, proxy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    std::string e = curl_url_strerror(rc);
    curl_url_cleanup(h);
    return fail(fmt::format("weixin: invalid proxy URL {}: {}", text::quote(proxy), e));
  }
  const std::string* user = option_text(o, "proxy_username");
  if (user && !user->empty()) {
    curl_url_set(h, CURLUPART_USER, user->c_str(), CURLU_URLENCODE);
    if (const std::string* pass = option_text(o, "proxy_password")) curl_url_set(h, CURLUPART_PASSWORD, pass->c_str(), CURLU_URLENCODE);
  }
  char* out = nullptr;
  std::string result = proxy;
  if (curl_url_get(h, CURLUPART_URL, &out, 0) == CURLUE_OK && out) {
    // The string belongs to libcurl, so it is copied and then released with curl_free.
    result = out;
    curl_free(out);
  }
  curl_url_cleanup(h);
  return result;
}

// Pieces of at most kChunkRunes characters; a text that fits stays as it is.
std::vector<std::string> split_chunks(const std::string& s) {
  if (text::rune_count(s) <= kChunkRunes) return {s};
  std::vector<std::string> out;
  std::string piece;
  size_t runes = 0;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::decode_rune(s, i);
    // A replacement character of length one marks a byte that is not valid UTF-8. A genuine one in
    // the text takes three bytes and is copied by the other branch.
    if (r.len == 1 && r.cp == text::kReplacement) {
      text::append_utf8(piece, text::kReplacement);
    } else {
      piece.append(s, i, r.len);
    }
    i += r.len;
    // 8000 characters give pieces of 3800, 3800 and 400.
    if (++runes == kChunkRunes) {
      out.push_back(std::move(piece));
      piece.clear();
      runes = 0;
    }
  }
  // Empty when the length is an exact multiple, so 7600 characters give two pieces and no blank
  // third one.
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

}  // namespace

std::string randomHex(size_t n) {
  // With n = 8 this gives 16 digits; the fallback's length does not depend on n.
  if (auto b = random::bytes(n)) return text::hex_encode(*b);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}", ns.count());
}

bool pickBool(const OptionValue* value) {
  if (!value) return false;
  if (auto b = std::get_if<bool>(value)) return *b;
  if (auto i = std::get_if<int64_t>(value)) return *i != 0;
  if (auto d = std::get_if<double>(value)) return *d != 0;
  if (auto s = std::get_if<std::string>(value)) {
    std::string v = text::ascii_lower(text::trim_space(*s));
    return v == "true" || v == "1" || v == "yes" || v == "on";
  }
  return false;
}

std::string sanitizePathSegment(std::string_view in) {
  std::string out(text::trim_space(in));
  if (out.empty()) return "default";
  for (char& c : out) {
    if (c == '\0' || c == '/' || c == ':' || c == '\\') c = '_';
  }
  return out;
}

bool isSendThrottled(const Err* err) { return err && err->text.find("ret=-2") != std::string::npos; }

Err throttledError(const Err& err) { return err.rewrap(std::string(kThrottleText) + err.text); }

// Fails on a blank token, an unusable proxy URL or a state directory that cannot be created. The
// object must live in a shared_ptr, because spawn and dispatchInbound call shared_from_this.
Result<std::shared_ptr<Platform>> Platform::New(const Options& o, std::shared_ptr<Clock> clock) {
  const std::string* token = option_text(o, "token");
  if (!token || text::is_blank(*token)) return fail("weixin: token is required (ilink bot Bearer token)");
  auto p = std::shared_ptr<Platform>(new Platform(std::move(clock)));
  p->token_ = *token;
  if (auto v = option_text(o, "allow_from")) p->allowFrom_ = *v;
  if (auto v = option_text(o, "base_url")) p->baseURL_ = *v;
  std::string cdn;
  if (auto v = option_text(o, "cdn_base_url")) cdn = std::string(text::trim_space(*v));
  // A missing or blank option selects the built-in base; trailing slashes are dropped from either.
  if (cdn.empty()) cdn = builtin_cdn_base();
  while (!cdn.empty() && cdn.back() == '/') cdn.pop_back();
  p->cdnBaseURL_ = cdn;
  if (auto v = option_text(o, "route_tag")) p->routeTag_ = *v;
  if (auto v = option_text(o, "account_id")) p->accountLabel_ = *v;
  if (p->accountLabel_.empty()) p->accountLabel_ = "default";
  if (auto v = option_number(o, "long_poll_timeout_ms")) p->longPollMS_ = static_cast<int64_t>(*v);
  // Values below 1 leave the defaults of 4 pushes in 86400 seconds, so these two options cannot
  // switch the budget off.
  if (auto v = option_number(o, "burst_limit"); v && *v >= 1) p->sendQuotaLimit_ = static_cast<int64_t>(*v);
  if (auto v = option_number(o, "burst_window_secs"); v && *v >= 1) {
    p->sendQuotaWindow_ = std::chrono::seconds(static_cast<int64_t>(*v));
  }
  const std::string* data_dir = option_text(o, "mv_data_dir");
  const std::string* project = option_text(o, "mv_project");
  if (data_dir && project && !data_dir->empty() && !project->empty()) {
    // With data directory "/d", project "a/b" and no account label this gives
    // "/d/weixin/a_b/default".
    p->stateDir_ = (std::filesystem::path(*data_dir) / "weixin" / sanitizePathSegment(*project) /
                    sanitizePathSegment(p->accountLabel_))
                       .string();
  }
  // An explicit directory wins over the derived one. With neither, stateDir_ stays empty and
  // cursor and tokens live in memory only.
  if (auto v = option_text(o, "state_dir"); v && !text::is_blank(*v)) p->stateDir_ = std::string(text::trim_space(*v));

  http::ClientOptions api_options = http::client_options(kApiTimeout);
  if (auto proxy = option_text(o, "proxy"); proxy && !proxy->empty()) {
    auto url = proxy_with_credentials(*proxy, o);
    if (!url) return fail(url.error());
    api_options.proxy = http::ProxyMode::Fixed;
    api_options.proxy_url = *url;
  }
  p->httpClient_ = std::make_shared<http::Client>(api_options);
  // The configured proxy is for API calls; CDN transfers get a client of their own with a
  // different timeout and direct connections.
  p->cdnHttpClient_ = std::make_shared<http::Client>(http::client_options(kCdnTimeout, http::ProxyMode::Direct));

  auto dedup_it = o.find("dedup_enabled");
  // Absent means on, but a present value must be one that pickBool takes as true, so "off" or 0
  // disables the check.
  p->dedupEnabled_ = dedup_it == o.end() ? true : pickBool(&dedup_it->second);
  Duration window = std::chrono::seconds(300);
  if (auto v = option_number(o, "dedup_window_seconds"); v && *v >= 1) window = std::chrono::seconds(static_cast<int64_t>(*v));
  p->dedup_ = std::make_unique<core::MessageDedup>(window, p->clock_);

  std::string route_tag = p->routeTag_;
  p->api_ = newAPIClient(p->baseURL_, p->token_, route_tag, p->httpClient_);

  if (!p->stateDir_.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(p->stateDir_, ec);
    if (ec) return fail(fmt::format("weixin: create state dir: {}", ec.message()));
    p->syncBufPath_ = (std::filesystem::path(p->stateDir_) / "get_updates.buf").string();
    p->tokensPath_ = (std::filesystem::path(p->stateDir_) / "context_tokens.json").string();
    // No lock is needed here, as no other thread knows the object yet.
    if (auto buf = read_file(p->syncBufPath_)) p->syncBuf_ = *buf;
    p->loadTokens();
  }
  return p;
}

// Call it once: each call spawns a poll loop and replaces cancel_, the handle through which Stop
// ends the loop.
Status Platform::Start(core::MessageHandler handler) {
  ContextPtr ctx;
  {
    std::unique_lock lock(mu_);
    if (stopping_) return fail("weixin: platform stopped");
    handler_ = std::move(handler);
    cancel_ = Context::with_cancel(Context::background(clock_));
    // The task gets its own reference, since Stop resets cancel_ while the loop may still be using
    // the context.
    ctx = cancel_;
  }
  spawn([this, ctx] { pollLoop(ctx); });
  return {};
}

void Platform::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread exists, so a waitTasks call right after spawn cannot see zero too
    // early.
    ++tasks_;
  }
  // `self` keeps the object alive until after the notification, which is what makes the plain
  // `this` inside `fn` valid on a detached thread.
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    {
      std::lock_guard lock(self->tasksMu_);
      --self->tasks_;
    }
    self->tasksCv_.notify_all();
  }).detach();
}

// Must not be called from a spawned task, which would wait for its own end.
void Platform::waitTasks() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

// Only signals the end and returns at once; the poll task may still be finishing a back-off or a
// handler. Use waitTasks to wait for it. Start refuses once stopping_ is set.
Status Platform::Stop() {
  std::unique_lock lock(mu_);
  if (cancel_) {
    cancel_->cancel();
    cancel_.reset();
  }
  stopping_ = true;
  return {};
}

void Platform::SetLifecycleHandler(std::weak_ptr<core::PlatformLifecycleHandler> handler) {
  std::unique_lock lock(mu_);
  lifecycleHandler_ = std::move(handler);
}

std::string Platform::syncBuf() {
  std::lock_guard lock(syncBufMu_);
  return syncBuf_;
}

void Platform::saveSyncBuf(const std::string& buf) {
  if (syncBufPath_.empty()) return;
  write_private_file(syncBufPath_, buf);  // a failure leaves the new cursor in memory only
}

// Each round checks the pause, polls with the current cursor, handles the batch and then stores
// the new cursor. A failed poll leaves the cursor alone and doubles the back-off; a response sets
// it back to one second.
void Platform::pollLoop(const ContextPtr& ctx) {
  Duration backoff = 1s;
  bool ready = false;
  while (!ctx->done()) {
    if (isPaused()) {
      if (!clock_->sleep_for(*ctx, kPauseCheck)) return;
      continue;
    }
    std::string cursor = syncBuf();
    auto resp = api_.getUpdates(ctx, cursor, longPollMS_);
    if (!resp) {
      if (ctx->done()) return;
      // The back-off runs to its end even when the platform stops meanwhile.
      clock_->sleep_plain(backoff);
      backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
      continue;
    }
    // This code suspends polling for an hour. The cursor stays as it was, so polling later goes on
    // from the same place.
    if (resp->errcode == -14) {
      pauseSession(kPauseAfterGatewayError);
      backoff = 1s;
      continue;
    }
    // Readiness is reported after the first usable response rather than in Start, and once per
    // loop. The callback runs without mu_ held, so it may call methods that lock it.
    if (!ready) {
      std::shared_ptr<core::PlatformLifecycleHandler> lifecycle;
      {
        std::shared_lock lock(mu_);
        lifecycle = lifecycleHandler_.lock();
      }
      if (lifecycle) lifecycle->OnPlatformReady(shared_from_this());
    }
    core::MessageHandler handler;
    {
      std::shared_lock lock(mu_);
      handler = handler_;
    }
    if (handler) {
      // The threads borrow `m`, `handler` and `ctx` by reference, which holds because all are
      // joined before the round ends. Messages of one batch may therefore reach the handler in any
      // order, and a slow handler delays the next poll.
      std::vector<std::thread> tasks;
      tasks.reserve(resp->msgs.size());
      for (const weixinMessage& m : resp->msgs) {
        tasks.emplace_back([this, &ctx, &m, &handler] { dispatchInbound(ctx, m, handler); });
      }
      for (auto& t : tasks) t.join();
      // Stored only after the joins, so a stop during the batch keeps the old cursor for the next
      // start. An empty cursor in the response never replaces a known one.
      if (!ctx->done() && !resp->get_updates_buf.empty()) {
        {
          std::lock_guard lock(syncBufMu_);
          syncBuf_ = resp->get_updates_buf;
        }
        saveSyncBuf(resp->get_updates_buf);
      }
    }
    backoff = 1s;
    ready = true;
  }
}

bool Platform::isPaused() {
  std::lock_guard lock(pauseMu_);
  if (!pauseUntil_) return false;
  // Monotonic time keeps the pause independent of changes to the wall clock; an expired pause is
  // cleared on the first look.
  if (clock_->mono() > *pauseUntil_) {
    pauseUntil_.reset();
    return false;
  }
  return true;
}

// The newest call wins, even if it ends sooner than the pause already running. Zero or negative
// durations become one hour.
void Platform::pauseSession(Duration d) {
  if (d.count() <= 0) d = kPauseAfterGatewayError;
  std::lock_guard lock(pauseMu_);
  pauseUntil_ = clock_->mono() + d;
}

void Platform::setContextToken(const std::string& peer, const std::string& token) {
  // An empty token is ignored, so it cannot erase one that is already known.
  if (peer.empty() || token.empty()) return;
  {
    std::unique_lock lock(tokensMu_);
    tokens_[peer] = token;
  }
  // Called after the lock is released: saveTokens takes the same mutex, which is not recursive.
  saveTokens();
}

std::string Platform::getContextToken(const std::string& peer) {
  std::shared_lock lock(tokensMu_);
  auto it = tokens_.find(peer);
  return it == tokens_.end() ? std::string() : it->second;
}

void Platform::saveTokens() {
  if (tokensPath_.empty()) return;
  std::map<std::string, std::string> copy;
  {
    std::shared_lock lock(tokensMu_);
    // Copied so that the file is written without holding up threads that need a token.
    copy = tokens_;
  }
  // One object from peer to token, indented by two spaces.
  std::string out = "{";
  bool first = true;
  for (const auto& [peer, token] : copy) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    json::append_string(out, peer);
    out += ": ";
    json::append_string(out, token);
  }
  out += copy.empty() ? "}" : "\n}";
  write_private_file(tokensPath_, out);
}

void Platform::loadTokens() {
  auto data = read_file(tokensPath_);
  if (!data) return;
  auto v = json::parse(*data);
  if (!v || v->kind != json::Value::Kind::Object) return;
  std::map<std::string, std::string> loaded;
  for (const auto& [peer, token] : v->members) {
    // All or nothing: one value that is not a string discards the whole file and leaves tokens_
    // untouched.
    if (token.kind != json::Value::Kind::String) return;
    loaded[peer] = token.text;
  }
  std::unique_lock lock(tokensMu_);
  tokens_ = std::move(loaded);
}

// Serves a cached ticket for under ten minutes, otherwise asks the API without holding the lock.
// Failures and blank tickets return an empty string and are not cached, so the next call asks
// again.
std::string Platform::getTypingTicket(const ContextPtr& ctx, const std::string& peer, const std::string& token) {
  {
    std::shared_lock lock(typingMu_);
    auto it = typingTickets_.find(peer);
    if (it != typingTickets_.end() && clock_->mono() - it->second.fetchedAt < kTypingTicketTtl) return it->second.ticket;
  }
  auto resp = api_.getConfig(ctx, peer, token);
  if (!resp) return {};
  std::string ticket(text::trim_space(resp->typing_ticket));
  if (ticket.empty()) return {};
  std::unique_lock lock(typingMu_);
  typingTickets_[peer] = typingTicketEntry{ticket, clock_->mono()};
  return ticket;
}

void Platform::refreshTypingTicket(const ContextPtr& ctx, const std::string& peer, const std::string& token) {
  // Runs apart so that the inbound message does not wait for it; the gain is the filled cache, not
  // the return value. Peer and token are captured by value because the caller's strings may be
  // gone by then.
  spawn([this, ctx, peer, token] {
    auto deadline = Context::with_timeout(ctx, kTypingTicketDeadline);
    getTypingTicket(deadline, peer, token);
    deadline->cancel();
  });
}

// The filters for type, sender, allow list, age and duplicates come first, so a rejected message
// neither stores a token nor fetches media.
void Platform::dispatchInbound(const ContextPtr& ctx, const weixinMessage& msg, const core::MessageHandler& handler) {
  if (msg.message_type != 0 && msg.message_type != 1) return;
  std::string sender(text::trim_space(msg.from_user_id));
  if (sender.empty()) return;
  if (!core::AllowList(allowFrom_, sender)) return;
  // A creation time of zero or less skips the age check.
  if (msg.create_time_ms > 0 && core::IsOldMessage(WallTime(std::chrono::milliseconds(msg.create_time_ms)))) return;
  // All five parts must match for a duplicate, for example "u1|7|3|1700000000000|c9".
  std::string key = fmt::format("{}|{}|{}|{}|{}", sender, msg.message_id, msg.seq, msg.create_time_ms,
                                text::trim_space(msg.client_id));
  if (dedupEnabled_ && dedup_->IsDuplicate(key)) return;
  std::string context_token(text::trim_space(msg.context_token));
  // Done before the content is examined, so even a message without usable content renews the
  // sender's token.
  if (!context_token.empty()) {
    setContextToken(sender, context_token);
    refreshTypingTicket(ctx, sender, context_token);
  }
  std::string body = bodyFromItemList(msg.item_list);
  InboundMedia media = collectInboundMedia(ctx, msg.item_list);
  const bool any_media = !media.images.empty() || !media.files.empty() || media.voice.has_value();
  // Media that could not be obtained still reaches the handler, as a notice; anything else without
  // content is dropped below.
  if (text::is_blank(body) && !any_media && mediaOnlyItems(msg.item_list)) body = std::string(kMediaNotice);
  if (text::is_blank(body) && !any_media) return;

  core::Message m;
  m.SessionKey = "weixin:dm:" + sender;
  m.Platform = "weixin";
  m.MessageID = msg.message_id != 0 ? fmt::format("{}", msg.message_id) : randomHex(8);
  m.UserID = sender;
  m.UserName = text::cut(sender, 32);
  m.Content = std::move(body);
  m.Images = std::move(media.images);
  m.Files = std::move(media.files);
  m.Audio = std::move(media.voice);
  auto reply = std::make_shared<replyContext>();
  reply->peerUserID = sender;
  // May be empty; sendChunks then looks up the stored token.
  reply->contextToken = context_token;
  m.ReplyCtx = std::move(reply);
  handler(shared_from_this(), m);
}

Status Platform::Reply(const ContextPtr& ctx, const core::ReplyCtx& reply, const std::string& text) {
  return sendChunks(ctx, reply, text, "reply");
}

Status Platform::Send(const ContextPtr& ctx, const core::ReplyCtx& reply, const std::string& text) {
  // "push" counts against the budget in checkSendQuota, which "reply" bypasses.
  return sendChunks(ctx, reply, text, "push");
}

Status Platform::sendChunks(const ContextPtr& ctx, const core::ReplyCtx& reply, const std::string& message,
                            std::string_view path) {
  auto rc = std::dynamic_pointer_cast<replyContext>(reply);
  if (!rc) return fail("weixin: invalid reply context");
  // Drawn once per message, not per chunk: a push of three pieces uses one slot, even if a later
  // check ends the call.
  if (auto s = checkSendQuota(ctx, path); !s) return s;
  if (text::is_blank(rc->contextToken)) rc->contextToken = getContextToken(rc->peerUserID);
  if (text::is_blank(rc->contextToken)) {
    return fail(fmt::format("weixin: missing context_token for peer {} - user must send a message to the bot first",
                            text::quote(rc->peerUserID)));
  }
  if (text::is_blank(message)) return {};
  std::vector<std::string> chunks = split_chunks(message);
  const size_t k = chunks.size();
  for (size_t i = 0; i < k; ++i) {
    if (i > 0 && !clock_->sleep_for(*ctx, kChunkGap)) return fail(ctx->err().value_or(context_error(ErrKind::Canceled)));
    auto sent = sendChunk(ctx, *rc, chunks[i]);
    if (!sent) {
      // No notice while throttled, since another send would prolong the penalty. Its own result is
      // ignored because the chunk's error is the one to report.
      if (!isSendThrottled(&sent.error())) {
        (void)api_.sendText(ctx, rc->peerUserID, std::string(kIncompleteNotice), rc->contextToken, "mv-" + randomHex(6));
      }
      return fail(sent.error().rewrap(fmt::format("weixin: send chunk {}/{}: {}", i + 1, k, sent.error().text)));
    }
  }
  return {};
}

Status Platform::sendChunk(const ContextPtr& ctx, const replyContext& reply, const std::string& chunk) {
  auto sent = api_.sendText(ctx, reply.peerUserID, chunk, reply.contextToken, "mv-" + randomHex(6));
  if (!sent && isSendThrottled(&sent.error())) return fail(throttledError(sent.error()));
  return sent;
}

// A sliding window. With a limit of 4 in 24 hours and pushes at hours 0, 1, 2 and 3, a push at
// hour 20 is refused; at hour 24 the first is exactly 24 hours old and drops out, so a push
// passes.
Status Platform::checkSendQuota(const ContextPtr&, std::string_view path) {
  if (path == "reply" || sendQuotaLimit_ <= 0 || sendQuotaWindow_.count() <= 0) return {};
  std::lock_guard lock(sendQuotaMu_);
  const MonoTime now = clock_->mono();
  const MonoTime since = now - sendQuotaWindow_;
  std::erase_if(sendQuotaTimes_, [&](MonoTime t) { return !(t > since); });
  if (static_cast<int64_t>(sendQuotaTimes_.size()) >= sendQuotaLimit_) {
    return fail(fmt::format(
        "weixin: push budget exhausted ({} push messages in the last {}); ilink throttles the bot after roughly 5-6 "
        "pushes per window — reduce messages or re-login later",
        sendQuotaLimit_, text::duration_text(sendQuotaWindow_)));
  }
  // Recorded before the send, so a push that fails later still counts, while a refused one does
  // not.
  sendQuotaTimes_.push_back(now);
  return {};
}

}  // namespace kivo::phone::weixin
