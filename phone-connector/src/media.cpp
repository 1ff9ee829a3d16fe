/*
 * Checks media by declared type, size and telltale bytes, and sends a file from the media
 * directory to a chat. For a send, media() looks up the reply context under the connector's mutex,
 * mediaBytes() validates the command and loads the file, and the platform's image or file sender
 * delivers it. The incoming check builds on the outbound one, adding SILK and a closer look at
 * MP4.
 */
#include "media.hpp"

#include "connector.hpp"
#include "support/hash.hpp"
#include "support/text.hpp"

namespace kivo::phone {
namespace {

using namespace std::chrono_literals;

// SILK has an outbound limit of 0, which makes mediaBytes refuse it before opening a file. The
// other types have one limit for both directions: 20 MiB for images, 50 MiB for video.
constexpr MediaKind kKinds[] = {
    {"audio/silk", 2097152, 0, "silk"},
    {"image/png", 20971520, 20971520, "png"},
    {"image/jpeg", 20971520, 20971520, "jpg"},
    {"image/webp", 20971520, 20971520, "webp"},
    {"video/mp4", 52428800, 52428800, "mp4"},
};

constexpr auto kMediaSendDeadline = 120s;

// The length test comes first because substr throws when the offset lies past the end.
bool at(std::string_view d, size_t off, std::string_view sig) {
  return d.size() >= off + sig.size() && d.substr(off, sig.size()) == sig;
}

}  // namespace

std::optional<MediaKind> media_kind(std::string_view mime) {
  for (const MediaKind& k : kKinds) {
    if (k.mime == mime) return k;
  }
  return std::nullopt;
}

bool mediaSignature(std::string_view d, std::string_view mime) {
  // 24 bytes cover the 8-byte signature, the IHDR chunk's length and name, and the width and
  // height.
  if (mime == "image/png") return d.size() >= 24 && at(d, 0, std::string_view("\x89PNG\r\n\x1A\n", 8)) && at(d, 12, "IHDR");
  if (mime == "image/jpeg") return d.size() >= 4 && at(d, 0, "\xFF\xD8\xFF") && d.find("\xFF\xD9") != std::string_view::npos;
  if (mime == "image/webp") return d.size() >= 16 && at(d, 0, "RIFF") && at(d, 8, "WEBP");
  if (mime == "video/mp4") return d.size() >= 24 && at(d, 4, "ftyp");
  return false;
}

bool incomingSignature(std::string_view d, std::string_view mime) {
  if (mime == "audio/silk") {
    return (d.size() > 9 && at(d, 0, "#!SILK_V3")) || (d.size() > 10 && at(d, 0, "\x02#!SILK_V3"));
  }
  if (!mediaSignature(d, mime)) return false;
  if (mime != "video/mp4") return true;
  auto u = [&](size_t off) {
    return (uint32_t{static_cast<unsigned char>(d[off])} << 24) | (uint32_t{static_cast<unsigned char>(d[off + 1])} << 16) |
           (uint32_t{static_cast<unsigned char>(d[off + 2])} << 8) | uint32_t{static_cast<unsigned char>(d[off + 3])};
  };
  // The box size is big-endian: bytes 00 00 00 20 give 32, so the loop below tests the brands at
  // 16, 20, 24 and 28. The bound by d.size() keeps those reads inside the data. Offset 12 holds
  // the minor version, not a brand, and is skipped.
  const uint32_t box = u(0);
  if (box < 24 || box > 4096 || box > d.size() || box % 4 != 0) return false;
  static constexpr std::string_view kBrands[] = {"isom", "iso2", "iso3", "iso4", "iso5", "iso6",
                                                 "mp41", "mp42", "avc1", "M4V ", "MSNV", "dash"};
  auto known = [&](size_t off) {
    std::string_view brand = d.substr(off, 4);
    for (std::string_view b : kBrands) {
      if (brand == b) return true;
    }
    return false;
  };
  if (known(8)) return true;
  for (size_t off = 16; off + 4 <= box; off += 4) {
    if (known(off)) return true;
  }
  return false;
}

bool is_lower_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<std::string> Connector::mediaBytes(const Command& c) {
  auto kind = media_kind(c.mime);
  // The name must be exactly the transfer id plus the type's extension, so a command can't carry a
  // path or name some other file.
  if (!mediaRoot || !is_lower_uuid(c.transfer) || !kind || kind->outbound_limit == 0 ||
      c.file != c.transfer + "." + std::string(kind->extension) || c.size < 1 || c.size > kind->outbound_limit) {
    return fail("invalid media descriptor");
  }
  std::string digest;
  if (!text::hex_decode(c.sha256, digest) || digest.size() != 32) return fail("invalid media digest");
  auto entry = mediaRoot->lookup(c.file);
  if (!entry || !*entry || !(*entry)->regular) return fail("invalid media file");
  // The read limit is one byte above the announced size, leaving room for a grown file to show up
  // as a length mismatch below.
  auto bytes = mediaRoot->read_checked(c.file, c.size, static_cast<size_t>(c.size) + 1);
  if (!bytes) {
    switch (bytes.error()) {
      case ConfinedDir::ReadFailure::Open: return fail("open " + c.file + ": failed");
      case ConfinedDir::ReadFailure::NotRegularOrSize: return fail("invalid media file");
      case ConfinedDir::ReadFailure::Read: return fail("media changed");
    }
  }
  if (static_cast<int64_t>(bytes->size()) != c.size) return fail("media changed");
  if (hash::sha256_hex(*bytes) != text::hex_encode(digest) || !mediaSignature(*bytes, c.mime)) {
    return fail("invalid media content");
  }
  return std::move(*bytes);
}

void Connector::media(const Command& c) {
  std::string outcome = "media_failed";
  // The destructor reports on every return path, so an early return yields media_failed. It refers
  // to outcome, which must be declared first to outlive it. Nothing is emitted once the
  // connector's context is done.
  struct Report {
    Connector& self;
    const Command& c;
    std::string& outcome;
    ~Report() {
      if (self.ctx->done()) return;
      Event e;
      e.type = outcome;
      e.transfer = c.transfer;
      self.emit(e);
    }
  } report{*this, c, outcome};

  core::ReplyCtx rc;
  std::shared_ptr<core::Platform> p;
  {
    // Both pointers are copied under the lock so that mu isn't held while the file is read and
    // sent.
    std::lock_guard lock(mu);
    if (auto it = replies.find(c.id); it != replies.end()) rc = it->second;
    p = platform;
  }
  if (!rc || !p) return;
  auto bytes = mediaBytes(c);
  if (!bytes) return;
  auto deadline = Context::with_timeout(ctx, kMediaSendDeadline);
  Status sent;
  if (c.mime == "video/mp4") {
    auto sender = std::dynamic_pointer_cast<core::FileSender>(p);
    if (!sender) return;
    sent = sender->SendFile(deadline, rc, core::FileAttachment{"video/mp4", std::move(*bytes), "generated-video.mp4"});
  } else {
    auto sender = std::dynamic_pointer_cast<core::ImageSender>(p);
    if (!sender) return;
    std::string name = "generated-image." + std::string(media_kind(c.mime)->extension);
    sent = sender->SendImage(deadline, rc, core::ImageAttachment{c.mime, std::move(*bytes), std::move(name)});
  }
  deadline->cancel();
  if (sent) outcome = "media_sent";
}

}  // namespace kivo::phone
