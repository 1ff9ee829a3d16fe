// Owner messages into "message" events, with their media staged as files in the media root.
#include <fmt/format.h>

#include "connector.hpp"
#include "media.hpp"
#include "mervo/platform/weixin/weixin.hpp"
#include "support/hash.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

namespace kivo::phone {
namespace {

// Borrows its bytes from the message, so an entry must not outlive the call that received it.
struct Staged {
  std::string mime;
  const std::string* data;
};

}  // namespace

void Connector::receive(const std::shared_ptr<core::Platform>&, const core::Message& m) {
  // Only messages from the paired owner's direct chat go further; the others are dropped without
  // an event.
  if (m.Recalled || m.UserID != owner || m.SessionKey != "weixin:dm:" + owner || !m.ChannelID.empty()) return;
  std::string id;
  {
    std::unique_lock lock(mu);
    // An entry leaves when a final reply names it. With 64 open, the next message is turned away
    // and uses up no id.
    if (replies.size() >= kMaxOpenMessages) {
      lock.unlock();
      emit_type("unavailable");
      return;
    }
    ++next;
    id = fmt::format("{}", next);
    // Stored before the event goes out, so a reply that names this id can already find its
    // context.
    replies[id] = m.ReplyCtx;
  }
  // Stays true unless staging succeeds. An unsupported message is still announced under its id,
  // without text or attachments, and can be answered.
  bool unsupported = true;
  std::vector<IncomingFile> attachments;
  if (!m.Location && m.Content.size() <= kMaxMessageText && m.Content != weixin::kMediaNotice) {
    if (auto staged = stageIncoming(id, m)) {
      attachments = std::move(*staged);
      unsupported = false;
    }
  }
  if (unsupported) {
    // Deletes the files that a staging which failed halfway had already written.
    releaseIncoming(id);
    attachments.clear();
  }
  Event e;
  e.type = "message";
  e.id = id;
  if (!unsupported) e.text = m.Content;
  e.attachments = std::move(attachments);
  e.unsupported = unsupported;
  emit(e);
}

Result<std::vector<IncomingFile>> Connector::stageIncoming(const std::string& id, const core::Message& m) {
  // Plain text leaves before the media checks, so it works without a media root and while another
  // message's files are held.
  if (!m.Audio && m.Images.empty() && m.Files.empty()) return std::vector<IncomingFile>{};
  std::lock_guard lock(mu);
  // Only one message may hold staged media at a time; later media is refused until that entry is
  // released.
  if (!mediaRoot || !incoming.empty() || m.Images.size() + m.Files.size() > kMaxIncomingItems) {
    return fail("incoming media unavailable");
  }
  std::vector<Staged> entries;
  for (const auto& image : m.Images) entries.push_back({image.MimeType, &image.Data});
  for (const auto& file : m.Files) {
    if (file.MimeType != "video/mp4") return fail("unsupported incoming file");
    entries.push_back({file.MimeType, &file.Data});
  }
  if (m.Audio) {
    // A voice clip must be the only attachment.
    if (!entries.empty() || m.Audio->MimeType != "audio/silk" || m.Audio->Format != "silk") {
      return fail("unsupported incoming voice");
    }
    entries.push_back({m.Audio->MimeType, &m.Audio->Data});
  }
  int64_t total = 0;
  // All entries are checked before the first file is written, so a bad third item leaves nothing
  // on disk.
  for (const Staged& s : entries) {
    auto kind = media_kind(s.mime);
    const auto size = static_cast<int64_t>(s.data->size());
    total += size;
    if (!kind || size <= 0 || size > kind->inbound_limit || total > kMaxIncomingTotal || !incomingSignature(*s.data, s.mime)) {
      return fail("invalid incoming media");
    }
  }
  // The entry exists before any file does, so releaseIncoming() can find whatever a later failure
  // leaves behind.
  auto& list = incoming[id];
  for (const Staged& s : entries) {
    auto random_part = random::bytes(16);
    if (!random_part) return fail("random source failed");
    std::string name = "incoming-" + text::hex_encode(*random_part) + "." + std::string(media_kind(s.mime)->extension);
    bool created = false;
    auto written = mediaRoot->create_exclusive(name, *s.data, created);
    // Creation is tracked apart from success: a file that was made but not fully written is listed
    // too, and so gets deleted.
    if (created) {
      list.push_back(IncomingFile{name, s.mime, static_cast<int64_t>(s.data->size()), hash::sha256_hex(*s.data)});
    }
    if (!written) return fail(written.error());
  }
  return list;
}

void Connector::releaseIncoming(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = incoming.find(id);
  if (it == incoming.end()) return;
  // A file that cannot be deleted is reported, but the entry goes all the same: kept, it would
  // block the media of every later message for the rest of the run.
  bool failed = false;
  if (mediaRoot) {
    // remove() stands first in the expression so that it runs for each file; the other way round,
    // one failure would skip the rest.
    for (const IncomingFile& f : it->second) failed = !mediaRoot->remove(f.file) || failed;
  }
  incoming.erase(it);
  if (failed) emit_type("protocol_error");
}

}  // namespace kivo::phone
