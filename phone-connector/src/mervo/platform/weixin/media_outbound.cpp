// Outbound media: one image, video or file uploaded to the CDN and sent as one message item.
// The send budget is checked before the upload, so a refused send costs no CDN transfer.
#include <fmt/format.h>

#include "mervo/platform/weixin/cdn.hpp"
#include "mervo/platform/weixin/weixin.hpp"
#include "support/mime_types.hpp"
#include "support/text.hpp"

namespace kivo::phone::weixin {
namespace {

// Lower case and without the dot, the form isVideoFile compares against.
constexpr std::string_view kVideoExtensions[] = {"mp4", "mov", "m4v", "mkv", "avi", "mpg", "mpeg", "webm"};

// Shared by image, video and file sends, so the upload's key is put into the API's format in one
// place.
cdnMedia media_of(const cdnUploadedRef& ref) {
  return cdnMedia{ref.downloadParam, formatAesKeyForAPI(ref.aesKey), 1};
}

messageItem buildVideoMessageItem(const cdnUploadedRef& ref) {
  messageItem item;
  item.type = kItemVideo;
  // The size given for a video is that of the encrypted data, and no thumbnail is attached.
  item.video_item = videoItem{media_of(ref), std::nullopt, ref.cipherSize};
  return item;
}

}  // namespace

// The MIME type decides first, then the name's extension; the unnamed data parameter is ignored.
// "Clip.MP4" has the extension ".MP4", which loses its dot and becomes "mp4", a match.
bool isVideoFile(std::string_view mime, std::string_view, std::string_view name) {
  if (text::ascii_lower(text::trim_space(mime)).starts_with("video/")) return true;
  std::string_view ext = mime::extension(name);
  if (ext.empty()) return false;
  std::string lower = text::ascii_lower(ext.substr(1));
  for (std::string_view v : kVideoExtensions) {
    if (lower == v) return true;
  }
  return false;
}

// Turns the generic reply context into this platform's own. A null context or one of another
// platform fails the cast and gives an error.
Result<std::shared_ptr<replyContext>> Platform::resolveReplyContext(const core::ReplyCtx& reply) {
  auto rc = std::dynamic_pointer_cast<replyContext>(reply);
  if (!rc) return fail("weixin: invalid reply context");
  // A missing token is filled from the one stored for the peer. It is written into the shared
  // context, so later sends with the same context find it there.
  if (text::is_blank(rc->contextToken)) rc->contextToken = getContextToken(rc->peerUserID);
  if (text::is_blank(rc->contextToken)) {
    return fail(fmt::format("weixin: missing context_token for peer {}", text::quote(rc->peerUserID)));
  }
  return rc;
}

Status Platform::sendSingleItem(const ContextPtr& ctx, const replyContext& reply, messageItem item) {
  sendMessageReq req;
  req.msg.to_user_id = reply.peerUserID;
  // Each call makes a new client id, so sending the same item twice gives two different ids.
  req.msg.client_id = "mv-" + randomHex(8);
  req.msg.message_type = 2;
  req.msg.message_state = 2;
  req.msg.item_list.push_back(std::move(item));
  req.msg.context_token = reply.contextToken;
  auto sent = api_.sendMessage(ctx, &req);
  // A throttled send is reported through throttledError; other failures pass on unchanged.
  if (!sent && isSendThrottled(&sent.error())) return fail(throttledError(sent.error()));
  return sent;
}

Status Platform::SendImage(const ContextPtr& ctx, const core::ReplyCtx& reply, const core::ImageAttachment& image) {
  auto rc = resolveReplyContext(reply);
  if (!rc) return fail(rc.error());
  if (image.Data.empty()) return fail("weixin: empty image");
  // The cheap checks of context and data come first, so a send that cannot succeed does not reach
  // the quota check.
  if (auto s = checkSendQuota(ctx, "push"); !s) return s;
  auto ref = uploadToWeixinCDN(ctx, (*rc)->peerUserID, image.Data, kUploadImage, "SendImage");
  if (!ref) return fail(ref.error());
  messageItem item;
  item.type = kItemImage;
  imageItem img;
  img.media = media_of(*ref);
  img.mid_size = ref->cipherSize;
  item.image_item = std::move(img);
  return sendSingleItem(ctx, **rc, std::move(item));
}

Status Platform::SendFile(const ContextPtr& ctx, const core::ReplyCtx& reply, const core::FileAttachment& file) {
  auto rc = resolveReplyContext(reply);
  if (!rc) return fail(rc.error());
  if (file.Data.empty()) return fail("weixin: empty file");
  if (auto s = checkSendQuota(ctx, "push"); !s) return s;
  // A video is sent as a video item, which has no field for the file name.
  if (isVideoFile(file.MimeType, file.Data, file.FileName)) {
    auto ref = uploadToWeixinCDN(ctx, (*rc)->peerUserID, file.Data, kUploadVideo, "SendFileVideo");
    if (!ref) return fail(ref.error());
    return sendSingleItem(ctx, **rc, buildVideoMessageItem(*ref));
  }
  auto ref = uploadToWeixinCDN(ctx, (*rc)->peerUserID, file.Data, kUploadFile, "SendFile");
  if (!ref) return fail(ref.error());
  std::string name(text::trim_space(file.FileName));
  if (name.empty()) name = "file.bin";
  messageItem item;
  item.type = kItemFile;
  // Here the size is that of the data before encryption, written as decimal text; image and video
  // items carry the encrypted size as a number.
  item.file_item = fileItem{media_of(*ref), name, fmt::format("{}", ref->rawSize)};
  return sendSingleItem(ctx, **rc, std::move(item));
}

}  // namespace kivo::phone::weixin
