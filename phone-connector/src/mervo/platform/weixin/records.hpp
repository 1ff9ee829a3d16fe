/*
 * Defines the data passed between the callers, the JSON writers and the JSON readers. A message
 * holds a list of items; each names its kind in type, carries the matching optional sub-record and
 * may quote another item through refMessage. Requests carry a baseInfo, which apiClient fills in
 * just before sending, so callers can leave it empty. The numbers start at fixed values and the
 * optionals absent, so a record is well defined before it is read or filled.
 */
#pragma once
// The JSON records of the bot API. Keys that are written only when set are left out when they
// are empty, zero or absent; on reading, a missing key leaves the field empty.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/json_value.hpp"

namespace kivo::phone::weixin {

// Sent as channel_version in the base_info of each apiClient operation.
inline constexpr const char* kChannelVersion = "mervo-weixin/1.0";

struct baseInfo {
  std::string channel_version;
};

// A voice, file or video is downloaded only when both the parameter and the key are filled; see
// keyed in the inbound media code.
struct cdnMedia {
  std::string encrypt_query_param;
  std::string aes_key;
  int64_t encrypt_type = 0;
};

struct textItem {
  std::string text;
};

// A transcript that is not blank makes the voice count as text, and its sound is then not
// downloaded.
struct voiceItem {
  std::optional<cdnMedia> media;
  std::string text;  // the transcript
  int64_t encode_type = 0;
};

struct imageItem {
  std::optional<cdnMedia> media;
  std::optional<cdnMedia> thumb_media;
  std::string aeskey;  // 32 hex characters
  // On sending, the size of the encrypted image.
  int64_t mid_size = 0;
};

struct fileItem {
  std::optional<cdnMedia> media;
  std::string file_name;
  std::string len;  // decimal byte count
};

struct videoItem {
  std::optional<cdnMedia> media;
  std::optional<cdnMedia> thumb_media;
  int64_t video_size = 0;
};

// refMessage and messageItem contain each other. The forward declaration is enough for a
// shared_ptr, while holding the item by value would need the complete type.
struct messageItem;

// A quoted message.
struct refMessage {
  // Null when the quote names no message; it may then still have a title.
  std::shared_ptr<messageItem> message_item;
  std::string title;
};

// The values are those of the "type" key, and their order matters: bodyFromItemList treats the
// range from kItemImage to kItemVideo as media.
enum ItemType : int64_t { kItemText = 1, kItemImage = 2, kItemVoice = 3, kItemFile = 4, kItemVideo = 5 };

// Nothing ties type to the sub-records, so readers must test both: an answer may name a kind and
// leave its record out.
struct messageItem {
  int64_t type = 0;
  std::optional<textItem> text_item;
  std::optional<voiceItem> voice_item;
  std::optional<imageItem> image_item;
  std::optional<fileItem> file_item;
  std::optional<videoItem> video_item;
  std::optional<refMessage> ref_msg;
};

struct weixinMessage {
  int64_t seq = 0;
  int64_t message_id = 0;
  std::string from_user_id;
  std::string to_user_id;
  std::string client_id;
  int64_t create_time_ms = 0;
  std::string session_id;
  int64_t message_type = 0;
  int64_t message_state = 0;
  std::vector<messageItem> item_list;
  std::string context_token;
};

// Holds only what a send needs; sequence, message id, time and session exist only in the inbound
// weixinMessage.
struct weixinOutboundMsg {
  std::string from_user_id;
  std::string to_user_id;
  std::string client_id;
  int64_t message_type = 2;
  int64_t message_state = 2;
  std::vector<messageItem> item_list;
  std::string context_token;
};

struct getUpdatesReq {
  std::string get_updates_buf;
  baseInfo base_info;
};

struct getUpdatesResp {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::vector<weixinMessage> msgs;
  // The cursor to pass to the next poll; after an expired poll it is the one that was sent.
  std::string get_updates_buf;
  int64_t longpolling_timeout_ms = 0;
};

struct sendMessageReq {
  weixinOutboundMsg msg;
  baseInfo base_info;
};

struct sendMessageResp {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
};

// Numbered differently from ItemType: a video is 2 here and 5 there, so the two must not be
// interchanged.
enum UploadMediaType : int64_t { kUploadImage = 1, kUploadVideo = 2, kUploadFile = 3 };

struct getUploadURLRequest {
  std::string filekey;
  int64_t media_type = 0;
  std::string to_user_id;
  int64_t rawsize = 0;
  std::string rawfilemd5;
  int64_t filesize = 0;
  bool no_need_thumb = false;
  std::string aeskey;
  baseInfo base_info;
};

// Usable when upload_param or upload_full_url is filled; getUploadURL guarantees one of them on
// success.
struct getUploadURLResponse {
  std::string upload_param;
  std::string thumb_upload_param;
  std::string upload_full_url;
};

struct getConfigReq {
  std::string ilink_user_id;
  std::string context_token;
  baseInfo base_info;
};

// getConfig returns this only when both ret and errcode are zero.
struct getConfigResp {
  int64_t ret = 0;
  int64_t errcode = 0;
  std::string errmsg;
  std::string typing_ticket;
};

// Writers, in field order.
std::string encode(const getUpdatesReq& r);
std::string encode(const sendMessageReq& r);
std::string encode(const getUploadURLRequest& r);
std::string encode(const getConfigReq& r);
// For an item on its own; inside a message the items are written by the sendMessageReq overload.
std::string encode(const messageItem& item);

// Readers.
Status decode(const json::Value& v, cdnMedia& out, std::string_view where);
Status decode(const json::Value& v, textItem& out, std::string_view where);
Status decode(const json::Value& v, voiceItem& out, std::string_view where);
Status decode(const json::Value& v, imageItem& out, std::string_view where);
Status decode(const json::Value& v, fileItem& out, std::string_view where);
Status decode(const json::Value& v, videoItem& out, std::string_view where);
Status decode(const json::Value& v, refMessage& out, std::string_view where);
Status decode(const json::Value& v, messageItem& out, std::string_view where);
Status decode(const json::Value& v, weixinMessage& out, std::string_view where);
Status decode(const json::Value& v, getUpdatesResp& out, std::string_view where);
Status decode(const json::Value& v, sendMessageResp& out, std::string_view where);
Status decode(const json::Value& v, getUploadURLResponse& out, std::string_view where);
Status decode(const json::Value& v, getConfigResp& out, std::string_view where);

}  // namespace kivo::phone::weixin
