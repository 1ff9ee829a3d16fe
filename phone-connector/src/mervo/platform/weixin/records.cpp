/*
 * Writes the API requests as JSON and reads answers back into records. The writers add fields
 * through put_string and put_int, whose last argument decides whether an empty value is left out,
 * and message items go through write_item, which calls itself for quoted messages. The readers
 * bind JSON keys to the members of the output record and leave the work to json::decode_fields,
 * returning its status. No reader judges what it read: checking ret, errcode or missing fields is
 * up to the caller.
 */
#include "mervo/platform/weixin/records.hpp"

#include "support/json_writer.hpp"

namespace kivo::phone::weixin {
namespace {

using json::field;
using json::Writer;

// With omit_empty an empty string leaves out the key as well; without it the key is written with
// "" as its value.
void put_string(Writer& w, std::string_view key, const std::string& v, bool omit_empty) {
  if (omit_empty && v.empty()) return;
  w.key(key).string(v);
}

// With omit_zero the receiver cannot tell a zero from a value that was not set, so fields where
// zero matters need false.
void put_int(Writer& w, std::string_view key, int64_t v, bool omit_zero) {
  if (omit_zero && v == 0) return;
  w.key(key).integer(v);
}

// The object itself is written even when the version is empty.
void write_base_info(Writer& w, const baseInfo& b) {
  w.key("base_info").begin_object();
  put_string(w, "channel_version", b.channel_version, true);
  w.end_object();
}

// An absent medium writes nothing, not even its key. A medium that is present but empty writes the
// key with an empty object.
void write_cdn_media(Writer& w, std::string_view key, const std::optional<cdnMedia>& m) {
  if (!m) return;
  w.key(key).begin_object();
  put_string(w, "encrypt_query_param", m->encrypt_query_param, true);
  put_string(w, "aes_key", m->aes_key, true);
  put_int(w, "encrypt_type", m->encrypt_type, true);
  w.end_object();
}

// Writes an item as an object without a key, so the caller must have written a key or opened an
// array, or want it as the whole text. Sub-records are written because they are present, not
// because they match the type, so a caller has to fill just the one that belongs to it.
void write_item(Writer& w, const messageItem& item) {
  w.begin_object();
  put_int(w, "type", item.type, true);
  if (item.text_item) {
    w.key("text_item").begin_object();
    put_string(w, "text", item.text_item->text, true);
    w.end_object();
  }
  if (item.voice_item) {
    w.key("voice_item").begin_object();
    write_cdn_media(w, "media", item.voice_item->media);
    put_string(w, "text", item.voice_item->text, true);
    put_int(w, "encode_type", item.voice_item->encode_type, true);
    w.end_object();
  }
  if (item.image_item) {
    w.key("image_item").begin_object();
    write_cdn_media(w, "media", item.image_item->media);
    write_cdn_media(w, "thumb_media", item.image_item->thumb_media);
    put_string(w, "aeskey", item.image_item->aeskey, true);
    put_int(w, "mid_size", item.image_item->mid_size, true);
    w.end_object();
  }
  if (item.file_item) {
    w.key("file_item").begin_object();
    write_cdn_media(w, "media", item.file_item->media);
    put_string(w, "file_name", item.file_item->file_name, true);
    // Goes out as a JSON string, unlike mid_size and video_size, which are numbers.
    put_string(w, "len", item.file_item->len, true);
    w.end_object();
  }
  if (item.video_item) {
    w.key("video_item").begin_object();
    write_cdn_media(w, "media", item.video_item->media);
    write_cdn_media(w, "thumb_media", item.video_item->thumb_media);
    put_int(w, "video_size", item.video_item->video_size, true);
    w.end_object();
  }
  // The recursion follows the chain of quoted messages to its end, so a chain must not lead back
  // to itself.
  if (item.ref_msg) {
    w.key("ref_msg").begin_object();
    if (item.ref_msg->message_item) {
      // The key comes first because write_item opens the object on its own.
      w.key("message_item");
      write_item(w, *item.ref_msg->message_item);
    }
    put_string(w, "title", item.ref_msg->title, true);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

std::string encode(const getUpdatesReq& r) {
  Writer w;
  w.begin_object();
  // Written even when empty, as on a poll that has no cursor yet.
  put_string(w, "get_updates_buf", r.get_updates_buf, false);
  write_base_info(w, r.base_info);
  w.end_object();
  return w.take();
}

std::string encode(const sendMessageReq& r) {
  Writer w;
  // Two objects are opened here: the outer request and the message inside it under "msg".
  w.begin_object().key("msg").begin_object();
  const weixinOutboundMsg& m = r.msg;
  // The ids, type and state are written even when empty or zero; sendText leaves from_user_id
  // empty, and it goes out as "".
  put_string(w, "from_user_id", m.from_user_id, false);
  put_string(w, "to_user_id", m.to_user_id, false);
  put_string(w, "client_id", m.client_id, false);
  put_int(w, "message_type", m.message_type, false);
  put_int(w, "message_state", m.message_state, false);
  // Without items the key is left out instead of writing an empty array.
  if (!m.item_list.empty()) {
    w.key("item_list").begin_array();
    for (const auto& item : m.item_list) write_item(w, item);
    w.end_array();
  }
  put_string(w, "context_token", m.context_token, true);
  // Closes "msg", so that base_info lands beside the message and not inside it.
  w.end_object();
  write_base_info(w, r.base_info);
  w.end_object();
  return w.take();
}

// Apart from base_info, a field that is empty or zero is left out, so a forgotten value shows up
// as a missing key.
std::string encode(const getUploadURLRequest& r) {
  Writer w;
  w.begin_object();
  put_string(w, "filekey", r.filekey, true);
  put_int(w, "media_type", r.media_type, true);
  put_string(w, "to_user_id", r.to_user_id, true);
  put_int(w, "rawsize", r.rawsize, true);
  put_string(w, "rawfilemd5", r.rawfilemd5, true);
  put_int(w, "filesize", r.filesize, true);
  // Written as true or not at all; false is expressed by the missing key.
  if (r.no_need_thumb) w.key("no_need_thumb").boolean(true);
  put_string(w, "aeskey", r.aeskey, true);
  write_base_info(w, r.base_info);
  w.end_object();
  return w.take();
}

std::string encode(const getConfigReq& r) {
  Writer w;
  w.begin_object();
  // The user id is always written, the context token only when there is one.
  put_string(w, "ilink_user_id", r.ilink_user_id, false);
  put_string(w, "context_token", r.context_token, true);
  write_base_info(w, r.base_info);
  w.end_object();
  return w.take();
}

// Gives one item as a complete JSON text, with no message or base_info around it.
std::string encode(const messageItem& item) {
  Writer w;
  write_item(w, item);
  return w.take();
}

// The last parameter is unused in these readers; the record names passed to decode_fields are
// fixed strings.
Status decode(const json::Value& v, cdnMedia& out, std::string_view) {
  return json::decode_fields(v, "cdnMedia",
                             {field("cdnMedia", "encrypt_query_param", out.encrypt_query_param),
                              field("cdnMedia", "aes_key", out.aes_key), field("cdnMedia", "encrypt_type", out.encrypt_type)});
}

Status decode(const json::Value& v, textItem& out, std::string_view) {
  return json::decode_fields(v, "textItem", {field("textItem", "text", out.text)});
}

// The medium is optional, so a voice that has only a transcript leaves it absent.
Status decode(const json::Value& v, voiceItem& out, std::string_view) {
  return json::decode_fields(v, "voiceItem",
                             {field("voiceItem", "media", out.media), field("voiceItem", "text", out.text),
                              field("voiceItem", "encode_type", out.encode_type)});
}

// The image has a key of its own, "aeskey", apart from the "aes_key" inside each medium; the two
// spellings must not be mixed up.
Status decode(const json::Value& v, imageItem& out, std::string_view) {
  return json::decode_fields(v, "imageItem",
                             {field("imageItem", "media", out.media), field("imageItem", "thumb_media", out.thumb_media),
                              field("imageItem", "aeskey", out.aeskey), field("imageItem", "mid_size", out.mid_size)});
}

Status decode(const json::Value& v, fileItem& out, std::string_view) {
  // The length stays text here and is not checked to be a number.
  return json::decode_fields(v, "fileItem",
                             {field("fileItem", "media", out.media), field("fileItem", "file_name", out.file_name),
                              field("fileItem", "len", out.len)});
}

Status decode(const json::Value& v, videoItem& out, std::string_view) {
  return json::decode_fields(v, "videoItem",
                             {field("videoItem", "media", out.media), field("videoItem", "thumb_media", out.thumb_media),
                              field("videoItem", "video_size", out.video_size)});
}

// A quoted message is itself a messageItem, so reading can nest as deep as the quotes in the
// answer.
Status decode(const json::Value& v, refMessage& out, std::string_view) {
  return json::decode_fields(v, "refMessage",
                             {field("refMessage", "message_item", out.message_item), field("refMessage", "title", out.title)});
}

// The type is kept as a plain integer. A value outside ItemType stays in the record, and the code
// that walks the items passes over it.
Status decode(const json::Value& v, messageItem& out, std::string_view) {
  return json::decode_fields(v, "messageItem",
                             {field("messageItem", "type", out.type), field("messageItem", "text_item", out.text_item),
                              field("messageItem", "voice_item", out.voice_item),
                              field("messageItem", "image_item", out.image_item),
                              field("messageItem", "file_item", out.file_item),
                              field("messageItem", "video_item", out.video_item),
                              field("messageItem", "ref_msg", out.ref_msg)});
}

Status decode(const json::Value& v, weixinMessage& out, std::string_view) {
  // The local name only shortens the field list, since each field repeats the record's name.
  constexpr std::string_view r = "weixinMessage";
  return json::decode_fields(
      v, r,
      {field(r, "seq", out.seq), field(r, "message_id", out.message_id), field(r, "from_user_id", out.from_user_id),
       field(r, "to_user_id", out.to_user_id), field(r, "client_id", out.client_id),
       field(r, "create_time_ms", out.create_time_ms), field(r, "session_id", out.session_id),
       field(r, "message_type", out.message_type), field(r, "message_state", out.message_state),
       field(r, "item_list", out.item_list), field(r, "context_token", out.context_token)});
}

// A non-zero ret or errcode is still a successful read, and apiClient::getUpdates returns it as
// such.
Status decode(const json::Value& v, getUpdatesResp& out, std::string_view) {
  constexpr std::string_view r = "getUpdatesResp";
  return json::decode_fields(v, r,
                             {field(r, "ret", out.ret), field(r, "errcode", out.errcode), field(r, "errmsg", out.errmsg),
                              field(r, "msgs", out.msgs), field(r, "get_updates_buf", out.get_updates_buf),
                              field(r, "longpolling_timeout_ms", out.longpolling_timeout_ms)});
}

Status decode(const json::Value& v, sendMessageResp& out, std::string_view) {
  constexpr std::string_view r = "sendMessageResp";
  return json::decode_fields(v, r, {field(r, "ret", out.ret), field(r, "errcode", out.errcode), field(r, "errmsg", out.errmsg)});
}

// None of the three is demanded here; apiClient::getUploadURL rejects an answer with neither
// upload_param nor upload_full_url.
Status decode(const json::Value& v, getUploadURLResponse& out, std::string_view) {
  constexpr std::string_view r = "getUploadURLResponse";
  return json::decode_fields(v, r,
                             {field(r, "upload_param", out.upload_param), field(r, "thumb_upload_param", out.thumb_upload_param),
                              field(r, "upload_full_url", out.upload_full_url)});
}

Status decode(const json::Value& v, getConfigResp& out, std::string_view) {
  constexpr std::string_view r = "getConfigResp";
  return json::decode_fields(v, r,
                             {field(r, "ret", out.ret), field(r, "errcode", out.errcode), field(r, "errmsg", out.errmsg),
                              field(r, "typing_ticket", out.typing_ticket)});
}

}  // namespace kivo::phone::weixin
