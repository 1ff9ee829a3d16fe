/*
 * Converts messages between the interface's JSON, the UiMessage struct and the record kept in a
 * transcript. Incoming JSON is read through the static shapes; outgoing JSON is built as a value
 * by to_value or written directly to a sink by write_compact. ui_to_record spreads a message over
 * meta and typed blocks, and record_to_ui gathers it again, tolerating stored data that is
 * incomplete. The key names are repeated in each of these places, so a new or renamed field has to
 * be changed in all that carry it.
 */
#include "sessions/messages.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "support/record_reader.hpp"

namespace kivo::sessions {
namespace {

// --- Reader descriptions, fields in declaration order (also the positional order) ---

const record::Record<SkillMention>& mention_shape() {
  // Built on the first call and kept until the program ends, so the reference can be held. The
  // same shape reads mentions inside a message and lists of mentions on their own.
  static const record::Record<SkillMention> shape("SkillMention", {
                                                                      record::uint64<&SkillMention::start>("start"),
                                                                      record::uint64<&SkillMention::end>("end"),
                                                                      record::text<&SkillMention::id>("id"),
                                                                  });
  return shape;
}

const record::Record<MessageAttachment>& attachment_shape() {
  static const record::Record<MessageAttachment> shape(
      "MessageAttachment", {
                               record::text<&MessageAttachment::kind>("kind"),
                               record::text<&MessageAttachment::name>("name"),
                               record::text<&MessageAttachment::ref>("ref"),
                               record::optional_text<&MessageAttachment::mime_type>("mimeType"),
                               record::optional_int64<&MessageAttachment::size>("size"),
                           });
  return shape;
}

const record::Record<MessageUsage>& usage_shape() {
  // A message from the interface must bring the total as well as the input and output counts. The
  // stored form is read less strictly by usage_from_meta, which can work out a missing total.
  static const record::Record<MessageUsage> shape(
      "MessageUsage", {
                          record::int64<&MessageUsage::input_tokens>("inputTokens"),
                          record::int64<&MessageUsage::output_tokens>("outputTokens"),
                          record::optional_int64<&MessageUsage::cache_read_tokens>("cacheReadTokens"),
                          record::optional_int64<&MessageUsage::cache_write_tokens>("cacheWriteTokens"),
                          record::optional_int64<&MessageUsage::reasoning_tokens>("reasoningTokens"),
                          record::int64<&MessageUsage::total_tokens>("totalTokens"),
                      });
  return shape;
}

const record::Record<UiMessage>& message_shape() {
  using M = UiMessage;
  // Positions 3 to 7 and the last may be missing at the end of the positional form.
  static const record::Record<UiMessage> shape(
      "UiMessage", {
                       record::text<&M::id>("id"),
                       record::text<&M::role>("role"),
                       record::text<&M::content>("content"),
                       record::optional_text<&M::command>("command").defaulted(),
                       record::optional_list<&M::skill_mentions>("skillMentions", mention_shape()).defaulted(),
                       record::optional_any<&M::session_message>("sessionMessage").defaulted(),
                       record::optional_list<&M::attachments>("attachments", attachment_shape()).defaulted(),
                       record::optional_flag<&M::steering>("steering").defaulted(),
                       record::text<&M::created_at>("createdAt"),
                       record::optional_text<&M::thinking>("thinking"),
                       record::optional_text<&M::status>("status"),
                       record::optional_text<&M::model_id>("modelId"),
                       record::optional_text<&M::provider_id>("providerId"),
                       record::optional_nested<&M::usage>("usage", usage_shape()),
                       record::optional_int64<&M::response_duration_ms>("responseDurationMs"),
                       record::optional_int64<&M::response_output_tokens>("responseOutputTokens"),
                       record::optional_any<&M::error>("error"),
                       record::optional_text<&M::revision_root_id>("revisionRootId"),
                       record::optional_int64<&M::revision_count>("revisionCount"),
                       record::optional_int64<&M::active_revision>("activeRevision"),
                       record::optional_text<&M::tool_name>("toolName"),
                       record::optional_text<&M::tool_call_id>("toolCallId"),
                       record::optional_text<&M::tool_status>("toolStatus"),
                       record::optional_any<&M::tool_args>("toolArgs"),
                       record::optional_any<&M::tool_result>("toolResult"),
                       record::optional_text<&M::tool_completed_at>("toolCompletedAt"),
                       record::optional_int64<&M::tool_duration_ms>("toolDurationMs"),
                       record::optional_flag<&M::is_error>("isError"),
                       record::optional_text<&M::parent_tool_call_id>("parentToolCallId"),
                       record::optional_text<&M::agent_name>("agentName"),
                       record::optional_any<&M::hosted_search>("hostedSearch").defaulted(),
                   });
  return shape;
}

// --- Compact text in declared order ---

class CompactObject {
 public:
  // Keeps a reference to the sink, which must outlive the object. Writing integer "a" 1, then text
  // "b" "x", then finish gives {"a":1,"b":"x"}.
  explicit CompactObject(json::TextSink& sink) : sink_(sink) {}
  // Writes the opening brace before the first key and a comma before each later one. The caller
  // must write exactly one value next, or the text is not valid JSON.
  void key(std::string_view k) {
    sink_.write(first_ ? "{" : ",");
    first_ = false;
    json::write_string(sink_, k);
    sink_.write(":");
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    json::write_string(sink_, v);
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    // The formatted number is a temporary that lives until the end of this statement, so its
    // characters must be taken during the write.
    sink_.write(fmt::format_int(v).c_str());
  }
  void uinteger(std::string_view k, uint64_t v) {
    key(k);
    sink_.write(fmt::format_int(v).c_str());
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    sink_.write(v ? "true" : "false");
  }
  void value(std::string_view k, const Json& v) {
    key(k);
    json::dump_to(sink_, v);
  }
  // An absent optional leaves out the key altogether instead of writing null; the other opt_
  // methods do the same.
  void opt_text(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  void opt_integer(std::string_view k, const std::optional<int64_t>& v) {
    if (v) integer(k, *v);
  }
  void opt_boolean(std::string_view k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
  }
  // Absent and JSON null differ here: a present value holding null is written as null, with its
  // key.
  void opt_value(std::string_view k, const std::optional<Json>& v) {
    if (v) value(k, *v);
  }
  // Must be the last call, made once. With no key written the opening brace is still missing,
  // hence the full "{}".
  void finish() { sink_.write(first_ ? "{}" : "}"); }
  // For nested values: after key, the caller writes the value to the sink itself, which leaves the
  // comma state of this object untouched.
  json::TextSink& sink() { return sink_; }

 private:
  json::TextSink& sink_;
  bool first_ = true;
};

// The three required counts are written even when they are zero; the optional ones only when
// present.
void write_compact(json::TextSink& sink, const MessageUsage& u) {
  CompactObject o(sink);
  o.integer("inputTokens", u.input_tokens);
  o.integer("outputTokens", u.output_tokens);
  o.opt_integer("cacheReadTokens", u.cache_read_tokens);
  o.opt_integer("cacheWriteTokens", u.cache_write_tokens);
  o.opt_integer("reasoningTokens", u.reasoning_tokens);
  o.integer("totalTokens", u.total_tokens);
  o.finish();
}

void write_compact(json::TextSink& sink, const MessageAttachment& a) {
  CompactObject o(sink);
  o.text("kind", a.kind);
  o.text("name", a.name);
  o.text("ref", a.ref);
  o.opt_text("mimeType", a.mime_type);
  o.opt_integer("size", a.size);
  o.finish();
}

void write_compact(json::TextSink& sink, const SkillMention& m) {
  CompactObject o(sink);
  o.uinteger("start", m.start);
  o.uinteger("end", m.end);
  o.text("id", m.id);
  o.finish();
}

// An absent list writes nothing, while an empty one writes its key with [], so a reader can tell
// them apart.
template <class T>
void write_compact_list(CompactObject& o, std::string_view key, const std::optional<std::vector<T>>& list) {
  if (!list) return;
  o.key(key);
  o.sink().write("[");
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) o.sink().write(",");
    write_compact(o.sink(), (*list)[i]);
  }
  o.sink().write("]");
}

// --- Reading stored blocks and meta ---

std::optional<std::string> optional_string_at(const Json& object, std::string_view key) {
  return json::string_member(object, key);
}

// A block with no "type", or with one that is not a string, matches nothing and is passed over by
// the readers below.
bool has_type(const Json& block, std::string_view type) {
  const Json* t = json::member(block, "type");
  return t && t->is_string() && t->get_ref<const std::string&>() == type;
}

std::optional<MessageAttachment> attachment_from_block(const Json& block) {
  if (!has_type(block, "attachment")) return std::nullopt;
  auto kind = optional_string_at(block, "kind");
  auto name = optional_string_at(block, "name");
  auto ref = optional_string_at(block, "ref");
  // Kind, name and ref are all needed; a block lacking one is skipped and the rest of the message
  // still reads.
  if (!kind || !name || !ref) return std::nullopt;
  MessageAttachment a;
  a.kind = std::move(*kind);
  a.name = std::move(*name);
  a.ref = std::move(*ref);
  a.mime_type = optional_string_at(block, "mimeType");
  a.size = json::i64_member(block, "size");
  return a;
}

std::optional<MessageUsage> usage_from_meta(const Json& meta) {
  const Json* u = json::member(meta, "usage");
  if (!u || !u->is_object()) return std::nullopt;
  auto input = json::i64_member(*u, "inputTokens");
  auto output = json::i64_member(*u, "outputTokens");
  // Usage is taken only when both counts read, so a damaged entry shows as no usage instead of as
  // zeros. With input 10, output 5 and no stored total, the total becomes 15.
  if (!input || !output) return std::nullopt;
  MessageUsage usage;
  usage.input_tokens = *input;
  usage.output_tokens = *output;
  // Wrapping, like any sum of two counters that the store did not check.
  usage.total_tokens = json::i64_member(*u, "totalTokens")
                           .value_or(static_cast<int64_t>(static_cast<uint64_t>(*input) + static_cast<uint64_t>(*output)));
  usage.cache_read_tokens = json::i64_member(*u, "cacheReadTokens");
  usage.cache_write_tokens = json::i64_member(*u, "cacheWriteTokens");
  usage.reasoning_tokens = json::i64_member(*u, "reasoningTokens");
  return usage;
}

// Copies the member whatever its type, for fields such as "error" and "args" whose content is
// passed through without being checked.
std::optional<Json> copy_member(const Json& object, std::string_view key) {
  const Json* v = json::member(object, key);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// Consumes the value. Failure is returned as text and not thrown, so the caller has to test the
// result before using it.
std::expected<UiMessage, std::string> ui_message_from_value(Json value) {
  return message_shape().from_value(std::move(value));
}

std::expected<std::vector<UiMessage>, std::string> ui_messages_from_value(Json value) {
  return message_shape().list_from_value(std::move(value));
}

std::expected<std::vector<SkillMention>, std::string> skill_mentions_from_value(Json value) {
  return mention_shape().list_from_value(std::move(value));
}

Json to_value(const SkillMention& m) {
  Json o = Json::object();
  o["start"] = m.start;
  o["end"] = m.end;
  o["id"] = m.id;
  return o;
}

// ui_to_record also uses this for attachment blocks and adds the "type" itself, so a key named
// "type" must not be introduced here.
Json to_value(const MessageAttachment& a) {
  Json o = Json::object();
  o["kind"] = a.kind;
  o["name"] = a.name;
  o["ref"] = a.ref;
  if (a.mime_type) o["mimeType"] = *a.mime_type;
  if (a.size) o["size"] = *a.size;
  return o;
}

// Leaves absent counts out, unlike the stored form in ui_to_record, which writes them as null.
Json to_value(const MessageUsage& u) {
  Json o = Json::object();
  o["inputTokens"] = u.input_tokens;
  o["outputTokens"] = u.output_tokens;
  if (u.cache_read_tokens) o["cacheReadTokens"] = *u.cache_read_tokens;
  if (u.cache_write_tokens) o["cacheWriteTokens"] = *u.cache_write_tokens;
  if (u.reasoning_tokens) o["reasoningTokens"] = *u.reasoning_tokens;
  o["totalTokens"] = u.total_tokens;
  return o;
}

Json to_value(const UiMessage& m) {
  Json o = Json::object();
  // Tests whether the optional is set, not its value, so a steering of false or a duration of 0 is
  // still written.
  auto put = [&](const char* key, const auto& field) {
    if (field) o[key] = *field;
  };
  o["id"] = m.id;
  o["role"] = m.role;
  o["content"] = m.content;
  put("command", m.command);
  // Mentions, attachments and usage are structs, so they are converted through their own to_value
  // instead of put.
  if (m.skill_mentions) {
    Json list = Json::array();
    for (const auto& s : *m.skill_mentions) list.push_back(to_value(s));
    o["skillMentions"] = std::move(list);
  }
  put("sessionMessage", m.session_message);
  if (m.attachments) {
    Json list = Json::array();
    for (const auto& a : *m.attachments) list.push_back(to_value(a));
    o["attachments"] = std::move(list);
  }
  put("steering", m.steering);
  o["createdAt"] = m.created_at;
  put("thinking", m.thinking);
  put("status", m.status);
  put("modelId", m.model_id);
  put("providerId", m.provider_id);
  if (m.usage) o["usage"] = to_value(*m.usage);
  put("responseDurationMs", m.response_duration_ms);
  put("responseOutputTokens", m.response_output_tokens);
  put("error", m.error);
  put("revisionRootId", m.revision_root_id);
  put("revisionCount", m.revision_count);
  put("activeRevision", m.active_revision);
  put("toolName", m.tool_name);
  put("toolCallId", m.tool_call_id);
  put("toolStatus", m.tool_status);
  put("toolArgs", m.tool_args);
  put("toolResult", m.tool_result);
  put("toolCompletedAt", m.tool_completed_at);
  put("toolDurationMs", m.tool_duration_ms);
  put("isError", m.is_error);
  put("parentToolCallId", m.parent_tool_call_id);
  put("agentName", m.agent_name);
  put("hostedSearch", m.hosted_search);
  return o;
}

// Keeps the order of the messages; no messages give an empty array, not null.
Json to_value(const std::vector<UiMessage>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) list.push_back(to_value(m));
  return list;
}

// Carries the same keys under the same conditions as to_value for a message, but without building
// a JSON tree first and with the order fixed by the calls. The two have to change together.
void write_compact(json::TextSink& sink, const UiMessage& m) {
  CompactObject o(sink);
  o.text("id", m.id);
  o.text("role", m.role);
  o.text("content", m.content);
  o.opt_text("command", m.command);
  write_compact_list(o, "skillMentions", m.skill_mentions);
  o.opt_value("sessionMessage", m.session_message);
  write_compact_list(o, "attachments", m.attachments);
  o.opt_boolean("steering", m.steering);
  o.text("createdAt", m.created_at);
  o.opt_text("thinking", m.thinking);
  o.opt_text("status", m.status);
  o.opt_text("modelId", m.model_id);
  o.opt_text("providerId", m.provider_id);
  if (m.usage) {
    // The nested object goes to the same sink right after its key; anything written in between
    // would break the text.
    o.key("usage");
    write_compact(sink, *m.usage);
  }
  o.opt_integer("responseDurationMs", m.response_duration_ms);
  o.opt_integer("responseOutputTokens", m.response_output_tokens);
  o.opt_value("error", m.error);
  o.opt_text("revisionRootId", m.revision_root_id);
  o.opt_integer("revisionCount", m.revision_count);
  o.opt_integer("activeRevision", m.active_revision);
  o.opt_text("toolName", m.tool_name);
  o.opt_text("toolCallId", m.tool_call_id);
  o.opt_text("toolStatus", m.tool_status);
  o.opt_value("toolArgs", m.tool_args);
  o.opt_value("toolResult", m.tool_result);
  o.opt_text("toolCompletedAt", m.tool_completed_at);
  o.opt_integer("toolDurationMs", m.tool_duration_ms);
  o.opt_boolean("isError", m.is_error);
  o.opt_text("parentToolCallId", m.parent_tool_call_id);
  o.opt_text("agentName", m.agent_name);
  o.opt_value("hostedSearch", m.hosted_search);
  o.finish();
}

// Small attributes go to meta, and what makes up the body goes to blocks. The second result is the
// index text: the content for other roles, even when empty, and none for "tool".
std::pair<MessageRecord, std::optional<std::string>> ui_to_record(const UiMessage& m) {
  Json meta = Json::object();
  auto put = [&](const char* key, const auto& field) {
    if (field) meta[key] = *field;
  };
  put("command", m.command);
  // Kept even when the list is empty, so an empty mention list survives storing and reading back,
  // unlike an empty attachment list.
  if (m.skill_mentions) {
    Json list = Json::array();
    for (const auto& s : *m.skill_mentions) list.push_back(to_value(s));
    meta["skillMentions"] = std::move(list);
  }
  put("sessionMessage", m.session_message);
  put("steering", m.steering);
  put("status", m.status);
  put("modelId", m.model_id);
  put("providerId", m.provider_id);
  if (m.usage) {
    // All six keys, so a stored usage always has the same shape; absent counts are null.
    auto or_null = [](const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); };
    meta["usage"] = Json{{"inputTokens", m.usage->input_tokens},
                         {"outputTokens", m.usage->output_tokens},
                         {"cacheReadTokens", or_null(m.usage->cache_read_tokens)},
                         {"cacheWriteTokens", or_null(m.usage->cache_write_tokens)},
                         {"reasoningTokens", or_null(m.usage->reasoning_tokens)},
                         {"totalTokens", m.usage->total_tokens}};
  }
  put("responseDurationMs", m.response_duration_ms);
  put("responseOutputTokens", m.response_output_tokens);
  put("error", m.error);
  put("revisionRootId", m.revision_root_id);
  put("revisionCount", m.revision_count);
  put("activeRevision", m.active_revision);
  put("parentToolCallId", m.parent_tool_call_id);
  put("agentName", m.agent_name);

  // The order is fixed: thinking, hosted search, then either the one tool call or the text
  // followed by its attachments.
  Json blocks = Json::array();
  if (m.thinking) blocks.push_back(Json{{"type", "thinking"}, {"text", *m.thinking}});
  if (m.hosted_search) {
    Json block = Json::object();
    // A value that is not an object has no members to copy and leaves a block with just its type,
    // which reads back as an empty object.
    if (m.hosted_search->is_object()) {
      for (auto it = m.hosted_search->begin(); it != m.hosted_search->end(); ++it) {
        // The block's own "type" is needed to find it again, so one in the data is dropped:
        // {"type":"x","query":"a"} is stored with type "hostedSearch" and reads back as
        // {"query":"a"}.
        if (it.key() != "type") block[it.key()] = it.value();
      }
    }
    block["type"] = "hostedSearch";
    blocks.push_back(std::move(block));
  }
  std::optional<std::string> index_text;
  // Everything about a tool call goes into one block, including its text; attachments are written
  // only in the other branch.
  if (m.role == "tool") {
    Json call = Json::object();
    call["type"] = "tool_call";
    if (m.tool_call_id) call["callId"] = *m.tool_call_id;
    if (m.tool_name) call["name"] = *m.tool_name;
    if (m.tool_args) call["args"] = *m.tool_args;
    if (m.tool_result) call["result"] = *m.tool_result;
    if (m.tool_completed_at) call["completedAt"] = *m.tool_completed_at;
    if (m.tool_duration_ms) call["durationMs"] = *m.tool_duration_ms;
    if (m.tool_status) call["status"] = *m.tool_status;
    // Only true is written. An explicit false is therefore the same as an absent flag once stored.
    if (m.is_error.value_or(false)) call["isError"] = true;
    // Empty content leaves out the key, and record_to_ui turns the missing key back into an empty
    // string.
    if (!m.content.empty()) call["text"] = m.content;
    blocks.push_back(std::move(call));
  } else {
    // Written even for empty content, so a message that is not a tool call has a text block
    // whatever else it holds.
    blocks.push_back(Json{{"type", "text"}, {"text", m.content}});
    if (m.attachments) {
      for (const auto& a : *m.attachments) {
        Json block = to_value(a);
        // The tag that attachment_from_block looks for; without it the attachment would not be
        // found on reading.
        block["type"] = "attachment";
        blocks.push_back(std::move(block));
      }
    }
    index_text = m.content;
  }

  MessageRecord r;
  r.id = m.id;
  r.role = m.role;
  // Kept for any role, though record_to_ui hands it back only for "tool".
  r.tool_name = m.tool_name;
  r.is_error = m.is_error.value_or(false);
  r.blocks = std::move(blocks);
  // A message without any of these attributes gets no meta at all instead of an empty object.
  if (!meta.empty()) r.meta = std::move(meta);
  r.created_at = m.created_at;
  return {std::move(r), std::move(index_text)};
}

// The reverse of ui_to_record, written so that a missing or mistyped part costs only that part and
// not the whole message.
UiMessage record_to_ui(const MessageRecord& record) {
  // Static, so the references below have something lasting to point to. Meta that is no object and
  // blocks that are no array then read as empty, with no further checks and no copy.
  static const Json kEmptyObject = Json::object();
  static const Json kEmptyArray = Json::array();
  const Json& meta = record.meta && record.meta->is_object() ? *record.meta : kEmptyObject;
  const Json& blocks = record.blocks.is_array() ? record.blocks : kEmptyArray;

  UiMessage m;
  m.id = record.id;
  m.role = record.role;
  m.created_at = record.created_at;

  m.command = optional_string_at(meta, "command");
  m.status = optional_string_at(meta, "status");
  m.model_id = optional_string_at(meta, "modelId");
  m.provider_id = optional_string_at(meta, "providerId");
  m.revision_root_id = optional_string_at(meta, "revisionRootId");
  m.parent_tool_call_id = optional_string_at(meta, "parentToolCallId");
  m.agent_name = optional_string_at(meta, "agentName");
  m.steering = json::bool_member(meta, "steering");
  m.response_duration_ms = json::i64_member(meta, "responseDurationMs");
  m.response_output_tokens = json::i64_member(meta, "responseOutputTokens");
  m.revision_count = json::i64_member(meta, "revisionCount");
  m.active_revision = json::i64_member(meta, "activeRevision");
  // Taken over as stored, with no check of its shape; the typed fields above go through readers
  // for their type.
  m.session_message = copy_member(meta, "sessionMessage");
  m.error = copy_member(meta, "error");
  if (const Json* mentions = json::member(meta, "skillMentions")) {
    // A list that does not read is dropped; the stored message stays readable.
    if (auto list = skill_mentions_from_value(*mentions)) m.skill_mentions = std::move(*list);
  }
  m.usage = usage_from_meta(meta);

  std::string thinking;
  // Separates no thinking at all from thinking that is an empty string. Several thinking blocks
  // are joined without a separator.
  bool any_thinking = false;
  for (const Json& b : blocks) {
    if (!has_type(b, "thinking")) continue;
    if (auto t = optional_string_at(b, "text")) {
      thinking += *t;
      any_thinking = true;
    }
  }
  if (any_thinking) m.thinking = std::move(thinking);

  for (const Json& b : blocks) {
    if (!has_type(b, "hostedSearch")) continue;
    // A copy, because the record is const and the "type" added for storage has to come off again.
    // Only the first such block is used.
    Json copy = b;
    if (copy.is_object()) copy.erase("type");
    m.hosted_search = std::move(copy);
    break;
  }

  if (record.role == "tool") {
    // Points into the blocks of the record, which do not change while it is used. Later
    // "tool_call" blocks are ignored.
    const Json* call = nullptr;
    for (const Json& b : blocks) {
      if (has_type(b, "tool_call")) {
        call = &b;
        break;
      }
    }
    // Without a call block the message still comes back, with empty content and no call details;
    // its name comes from the record.
    if (call) {
      m.content = optional_string_at(*call, "text").value_or("");
      m.tool_call_id = optional_string_at(*call, "callId");
      m.tool_status = optional_string_at(*call, "status");
      m.tool_completed_at = optional_string_at(*call, "completedAt");
      m.tool_args = copy_member(*call, "args");
      m.tool_result = copy_member(*call, "result");
      m.tool_duration_ms = json::i64_member(*call, "durationMs");
    }
    m.tool_name = record.tool_name;
  } else {
    // Joins text blocks as record_index_text does: "Hel" and "lo" give "Hello". Content and index
    // text would drift apart if only one of them changed.
    for (const Json& b : blocks) {
      if (!has_type(b, "text")) continue;
      if (const Json* t = json::member(b, "text"); t && t->is_string()) m.content += t->get_ref<const std::string&>();
    }
    std::vector<MessageAttachment> attachments;
    for (const Json& b : blocks) {
      if (auto a = attachment_from_block(b)) attachments.push_back(std::move(*a));
    }
    // No attachment found leaves the field absent, so an empty list that was sent does not come
    // back as one.
    if (!attachments.empty()) m.attachments = std::move(attachments);
  }

  // The flag comes from the record, not from the copy in the call block, and is set only when
  // true.
  if (record.is_error) m.is_error = true;
  return m;
}

// The last record with an id wins but takes the place of the first, so a later version does not
// move in the conversation: a1, b1, a2 gives a2, b1.
std::vector<MessageRecord> dedupe_records(std::vector<MessageRecord> records) {
  std::vector<MessageRecord> out;
  out.reserve(records.size());
  std::unordered_map<std::string, size_t> position;
  for (auto& r : records) {
    // The current size is the index the record will get if its id is new; for a known id it is
    // ignored and the iterator gives the earlier place. The map copies the id, so the record can
    // be moved afterwards.
    auto [it, inserted] = position.try_emplace(r.id, out.size());
    if (inserted) {
      out.push_back(std::move(r));
    } else {
      out[it->second] = std::move(r);
    }
  }
  return out;
}

}  // namespace kivo::sessions
