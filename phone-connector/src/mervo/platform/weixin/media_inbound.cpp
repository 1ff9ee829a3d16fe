// The media of one inbound message, downloaded from the CDN and decrypted.
#include <set>

#include <fmt/format.h>

#include "mervo/platform/weixin/cdn.hpp"
#include "mervo/platform/weixin/weixin.hpp"
#include "support/mime_types.hpp"
#include "support/text.hpp"

namespace kivo::phone::weixin {
namespace {

// One budget for all media of a message together, not for each download.
constexpr std::chrono::seconds kInboundMediaDeadline{120};

struct Material {
  std::string param;
  std::string key;
};

// The trimmed parameter and key of a medium; none unless both are there.
std::optional<Material> keyed(const std::optional<cdnMedia>& media) {
  if (!media) return std::nullopt;
  std::string param(text::trim_space(media->encrypt_query_param));
  std::string key(text::trim_space(media->aes_key));
  if (param.empty() || key.empty()) return std::nullopt;
  return Material{std::move(param), std::move(key)};
}

}  // namespace

// Sorts the media into images, one voice and files. A medium that is incomplete, repeated or fails
// to download is skipped without an error, and the rest are still tried, so the result may hold
// less than the message did. No items or a blank CDN base gives an empty result.
InboundMedia Platform::collectInboundMedia(const ContextPtr& ctx, const std::vector<messageItem>& items) {
  InboundMedia out;
  if (items.empty() || text::is_blank(cdnBaseURL_)) return out;
  auto deadline = Context::with_timeout(ctx, kInboundMediaDeadline);
  // The CDN client is preferred when one is set; otherwise the platform's general client does the
  // downloads.
  const http::Client* client = cdnHttpClient_ ? cdnHttpClient_.get() : httpClient_.get();
  // Download parameters already tried in this message, shared by images and the other kinds. They
  // are entered before the download, so a repeated medium is neither fetched twice nor retried
  // after a failure.
  std::set<std::string> taken;
  int extra_voices = 0;
  // A medium with both its parameter and key, not taken yet for this message, downloaded and
  // decrypted; none when any of that is missing or the download fails.
  auto fetch_keyed = [&](const std::optional<cdnMedia>& media, std::string_view label) -> std::optional<std::string> {
    auto m = keyed(media);
    if (!m || taken.contains(m->param)) return std::nullopt;
    taken.insert(m->param);
    auto bytes = downloadAndDecryptCDN(deadline, client, cdnBaseURL_, m->param, m->key, label);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  for (const messageItem& item : items) {
    switch (item.type) {
      case kItemImage: {
        auto material = imageDecryptMaterial(item.image_item);
        if (!material || taken.contains(material->param)) break;
        taken.insert(material->param);
        // An image may come without a key and is then fetched as plain bytes. Voice, file and
        // video go through fetch_keyed, which skips a medium without a key.
        auto bytes = material->key_found
                         ? downloadAndDecryptCDN(deadline, client, cdnBaseURL_, material->param, material->key_text,
                                                 "weixin inbound image")
                         : downloadPlainCDN(deadline, client, cdnBaseURL_, material->param, "weixin inbound image-plain");
        if (!bytes) break;
        // The type is read from the bytes themselves and must be found before they are moved into
        // the attachment.
        std::string mime = detectImageMime(*bytes);
        out.images.push_back(core::ImageAttachment{std::move(mime), std::move(*bytes), {}});
        break;
      }
      case kItemVoice: {
        // A voice with a transcript is not downloaded, since bodyFromItemList already delivers it
        // as text.
        if (!item.voice_item || !text::is_blank(item.voice_item->text)) break;
        auto bytes = fetch_keyed(item.voice_item->media, "weixin inbound voice");
        if (!bytes) break;
        if (!out.voice) {
          out.voice = core::AudioAttachment{"audio/silk", std::move(*bytes), "silk", 0};
        } else {
          // The result has room for one voice, so later ones become files. The counter rises
          // before use: the second voice of a message is "voice_1.silk", the third "voice_2.silk".
          out.files.push_back(core::FileAttachment{"audio/silk", std::move(*bytes), fmt::format("voice_{}.silk", ++extra_voices)});
        }
        break;
      }
      case kItemFile: {
        if (!item.file_item) break;
        auto bytes = fetch_keyed(item.file_item->media, "weixin inbound file");
        if (!bytes) break;
        std::string name(text::trim_space(item.file_item->file_name));
        if (name.empty()) name = "attachment.bin";
        // The type comes from the name's extension, not from the content. The fallback name is set
        // first, so a nameless file is looked up as ".bin".
        std::string mime = mime::type_by_extension(mime::extension(name));
        if (mime.empty()) mime = "application/octet-stream";
        out.files.push_back(core::FileAttachment{std::move(mime), std::move(*bytes), std::move(name)});
        break;
      }
      case kItemVideo: {
        if (!item.video_item) break;
        auto bytes = fetch_keyed(item.video_item->media, "weixin inbound video");
        if (!bytes) break;
        out.files.push_back(core::FileAttachment{"video/mp4", std::move(*bytes), "video.mp4"});
        break;
      }
      default:
        break;
    }
  }
  // Ends the derived context as soon as the work is done, without waiting for the rest of the 120
  // seconds.
  deadline->cancel();
  return out;
}

}  // namespace kivo::phone::weixin
