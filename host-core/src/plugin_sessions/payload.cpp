/*
 * Checks plugin JSON and reshapes it into the records, index texts and origin text that the import
 * code writes. Callers run validate_payload first to bound size and depth; prepare_import does not
 * repeat that and goes straight to the fields of one session. It passes the messages one by one
 * through the record reader and parse_message, which share a MessageChecks object, so they must be
 * parsed in the order sent and with a new object for each session. A failed check throws an Error
 * whose text starts with a code, which failure_result later splits off.
 */
#include "plugin_sessions/payload.hpp"

#include <fmt/format.h>

#include "db/projects.hpp"
#include "support/record_reader.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::plugin_sessions {
namespace {

constexpr size_t kMaxMessages = 2000;
// Bytes of the UTF-8 text, whereas the label limit below counts characters.
constexpr size_t kMaxContentBytes = 512 * 1024;
constexpr size_t kMaxToolValueBytes = 256 * 1024;
constexpr size_t kMaxLabelChars = 200;

// Counts the bytes of compact text and gives up once past the limit.
class SizeProbe : public json::TextSink {
 public:
  struct Over {};
  explicit SizeProbe(size_t max) : max_(max) {}
  void write(std::string_view bytes) override {
    // Only the running total is kept, not the text. A size equal to max_ passes; the first byte
    // beyond it throws Over, which cuts the writer short and is caught in compact_size_exceeds.
    size_ += bytes.size();
    if (size_ > max_) throw Over{};
  }

 private:
  size_t max_;
  size_t size_ = 0;
};

// Both are prefix tests and case-sensitive: "__kivoX" is reserved, while "kivoDesktop" without the
// dot is not.
bool is_reserved_key(std::string_view key) { return key.starts_with("__kivo") || key.starts_with("kivoDesktop."); }

const record::Record<PluginMessageInput>& message_shape() {
  using M = PluginMessageInput;
  // Built once, on the first call. The order of the fields matters because a message may also be
  // sent as ten values by position; moving an entry would change what such a message means. The
  // name appears in the reader's error texts.
  static const record::Record<PluginMessageInput> shape(
      "PluginMessageInput", {
                                record::text<&M::role>("role"),
                                record::text<&M::content>("content"),
                                record::text<&M::created_at>("createdAt"),
                                record::optional_text<&M::model_id>("modelId"),
                                record::optional_text<&M::provider_id>("providerId"),
                                record::optional_text<&M::tool_name>("toolName"),
                                record::optional_text<&M::tool_call_id>("toolCallId"),
                                record::optional_text<&M::tool_status>("toolStatus"),
                                record::optional_any<&M::tool_args>("toolArgs"),
                                record::optional_any<&M::tool_result>("toolResult"),
                            });
  return shape;
}

// A member used only when it is a string; any other value counts as absent.
std::optional<std::string> string_or_none(const Json& object, std::string_view key) {
  return json::string_member(object, key);
}

// Keeps the key in the origin text with a null, so that the object has the same three keys for
// every import.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Error invalid(std::string_view message) { return code_error("INVALID_PARAMS", message); }
Error limit(std::string_view message) { return code_error("LIMIT_EXCEEDED", message); }
Error not_found(std::string_view message) { return code_error("NOT_FOUND", message); }
Error code_error(std::string_view code, std::string_view message) {
  // The separator must stay ": ", since failure_result looks for its first occurrence to tell the
  // code from the message.
  return Error(fmt::format("{}: {}", code, message));
}

bool compact_size_exceeds(const Json& value, size_t max) {
  SizeProbe probe(max);
  try {
    json::dump_to(probe, value);
  } catch (const SizeProbe::Over&) {
    return true;
  }
  return false;
}

size_t json_depth(const Json& value, size_t cap) {
  if (!value.is_structured() || value.empty()) return 1;
  // A filled container with no levels left is already too deep, so 2 stands for "cap + 1" without
  // looking inside. This also stops the recursion after cap levels.
  if (cap <= 1) return 2;
  size_t deepest = 0;
  for (const auto& member : value) {
    deepest = std::max(deepest, json_depth(member, cap - 1));
    // A member that reaches cap makes this value cap + 1 deep, and the other members cannot change
    // that. With cap 2, [[[1]]] asks its member with cap 1, gets 2, stops and returns 3.
    if (deepest >= cap) break;
  }
  return deepest + 1;
}

void validate_payload(const Json& value) {
  if (compact_size_exceeds(value, kMaxPayloadBytes)) throw limit("payload exceeds 32 MiB");
  // Depth is counted from the params object. In a batch a session sits two levels down, inside the
  // params and the "sessions" array, so it may be at most 6 deep itself, against 8 when imported
  // alone.
  if (json_depth(value, kMaxPayloadDepth) > kMaxPayloadDepth) throw limit("JSON depth exceeds 8");
}

std::string required_text(const Json* value, std::string_view name, size_t max_chars) {
  std::string_view trimmed;
  // A missing value, a value of another type and a blank string all leave trimmed empty and so
  // share one message. The length is taken after trimming, so outer white space does not count
  // towards it.
  if (value && value->is_string()) trimmed = unicode::trim_whitespace(value->get_ref<const std::string&>());
  if (trimmed.empty()) throw invalid(fmt::format("{} must not be empty", name));
  if (unicode::char_count(trimmed) > max_chars) throw limit(fmt::format("{} exceeds {} characters", name, max_chars));
  return std::string(trimmed);
}

std::optional<std::string> optional_text(std::optional<std::string> text, std::string_view name,
                                         size_t max_chars) {
  // Only the length is checked: unlike required_text this neither trims nor refuses an empty
  // string.
  if (text && unicode::char_count(*text) > max_chars)
    throw limit(fmt::format("{} exceeds {} characters", name, max_chars));
  return text;
}

Timestamp strict_timestamp(std::string_view text, std::string_view name) {
  std::optional<int64_t> ms;
  // Trimming must leave the length unchanged: "2024-01-01T00:00:00Z " has 21 characters and trims
  // to 20, so it is refused before parsing.
  if (!text.empty() && unicode::trim_whitespace(text).size() == text.size()) ms = time::parse_rfc3339_ms(text);
  if (!ms) throw invalid(fmt::format("{} must be RFC3339", name));
  // The text is kept beside the number because the transcript carries the time as sent, while
  // comparisons and table rows use the milliseconds.
  return {std::string(text), *ms};
}

std::optional<std::string> parse_source_label(const Json& params) {
  const Json* v = json::member(params, "sourceLabel");
  if (!v) return std::nullopt;
  if (!v->is_string()) throw invalid("sourceLabel must be a string");
  return optional_text(v->get<std::string>(), "sourceLabel", kMaxLabelChars);
}

void scrub_host_reserved(Json& value) {
  if (value.is_array()) {
    for (auto& item : value) scrub_host_reserved(item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (is_reserved_key(it.key())) {
        // erase returns the next member, so the iterator moves on only when a member is kept. A
        // reserved member goes with everything below it.
        it = value.erase(it);
      } else {
        scrub_host_reserved(it.value());
        ++it;
      }
    }
  }
}

Json validate_json_value(const Json& value, std::string_view name) {
  Json copy = value;
  // Scrubbed before it is measured, so reserved members do not count towards the limit. The
  // plugin's own value stays unchanged.
  scrub_host_reserved(copy);
  if (compact_size_exceeds(copy, kMaxToolValueBytes)) throw limit(fmt::format("{} exceeds 256 KiB", name));
  return copy;
}

std::expected<PluginMessageInput, std::string> read_message_input(Json value) {
  return message_shape().from_value(std::move(value));
}

sessions::UiMessage parse_message(PluginMessageInput input, MessageChecks& checks) {
  // A view into input.role, which must therefore not be moved from before m.role is built from the
  // view at the end.
  const std::string_view role = unicode::trim_whitespace(input.role);
  if (role != "user" && role != "assistant" && role != "tool")
    throw invalid("unknown message role " + quoted(role));
  if (input.content.size() > kMaxContentBytes) throw limit("message content exceeds 512 KiB");
  const Timestamp created = strict_timestamp(input.created_at, "message.createdAt");
  // Equal times are accepted; only a step back is refused. The comparison uses milliseconds, so
  // times with different offsets compare correctly.
  if (checks.previous_ms && created.ms < *checks.previous_ms) throw invalid("message timestamps must be monotonic");
  checks.previous_ms = created.ms;

  sessions::UiMessage m;
  m.model_id = optional_text(std::move(input.model_id), "message.modelId", 256);
  m.provider_id = optional_text(std::move(input.provider_id), "message.providerId", 256);
  if (role == "tool") {
    // required_text takes a JSON value, so an absent name is passed as null and refused with the
    // same message as a blank one.
    const Json name = input.tool_name ? Json(*input.tool_name) : Json();
    m.tool_name = required_text(&name, "message.toolName", 256);
    const Json call = input.tool_call_id ? Json(*input.tool_call_id) : Json();
    std::string sent_call_id = required_text(&call, "message.toolCallId", 256);
    // The first use of a sent id creates a host id and later uses get the same one, so two
    // messages that both send "call-1" stay tied to one call. The map lasts for one session:
    // "call-1" in another session gets a different host id.
    auto [slot, fresh] = checks.tool_call_ids.try_emplace(std::move(sent_call_id));
    if (fresh) slot->second = uuid::new_v4();
    m.tool_call_id = slot->second;
    // An absent status differs from both texts and is refused here too. Unlike the role, the
    // status is not trimmed.
    if (input.tool_status != "success" && input.tool_status != "error")
      throw invalid("message.toolStatus must be success or error");
    m.tool_status = std::move(input.tool_status);
    if (input.tool_args) m.tool_args = validate_json_value(*input.tool_args, "message.toolArgs");
    if (input.tool_result) m.tool_result = validate_json_value(*input.tool_result, "message.toolResult");
  } else if (input.tool_name || input.tool_call_id || input.tool_status || input.tool_args || input.tool_result) {
    throw invalid("tool fields are only valid for tool messages");
  }
  m.id = uuid::new_v4();
  m.role = std::string(role);
  m.content = std::move(input.content);
  m.created_at = std::move(input.created_at);
  return m;
}

PreparedImport prepare_import(db::Database& db, const Json& session, std::string session_id,
                              const std::optional<std::string>& source_label) {
  if (!session.is_object()) throw invalid("session must be an object");
  PreparedImport out;
  out.session_id = std::move(session_id);
  out.external_id = required_text(json::member(session, "externalId"), "externalId", 256);
  out.title = required_text(json::member(session, "title"), "title", 200);

  // Absent or not a string is reported as required; a string that does not parse is reported by
  // strict_timestamp as not RFC3339.
  auto created_text = string_or_none(session, "createdAt");
  if (!created_text) throw invalid("createdAt is required");
  auto updated_text = string_or_none(session, "updatedAt");
  if (!updated_text) throw invalid("updatedAt is required");
  Timestamp created = strict_timestamp(*created_text, "createdAt");
  const Timestamp updated = strict_timestamp(*updated_text, "updatedAt");
  // Equal times pass. Message times are checked against each other only, not against this range.
  if (updated.ms < created.ms) throw invalid("createdAt must be at or before updatedAt");

  const Json* messages = json::member(session, "messages");
  if (!messages || !messages->is_array()) throw invalid("messages must be an array");
  if (messages->size() > kMaxMessages) throw limit("messages exceed 2000");

  MessageChecks checks;
  out.records.reserve(messages->size());
  out.index_texts.reserve(messages->size());
  for (const auto& element : *messages) {
    auto input = read_message_input(element);
    if (!input) throw invalid(input.error());
    // Both parts are appended together, which keeps records and index_texts the same length, as
    // insert_rows needs.
    auto [record, text] = sessions::ui_to_record(parse_message(std::move(*input), checks));
    out.records.push_back(std::move(record));
    out.index_texts.push_back(std::move(text));
  }

  auto project_path = optional_text(string_or_none(session, "projectPath"), "projectPath", 4096);
  // A null projectId counts as absent and leaves the session without a project; 0 and negative
  // numbers are refused before the lookup.
  if (const Json* project = json::member(session, "projectId"); project && !project->is_null()) {
    auto id = json::as_i64(*project);
    if (!id || *id < 1) throw invalid("projectId must be a positive integer");
    if (!db::project_path(db.conn(), *id)) throw not_found("project not found");
    out.project_id = *id;
  }
  auto model_id = optional_text(string_or_none(session, "modelId"), "modelId", 256);
  auto provider_id = optional_text(string_or_none(session, "providerId"), "providerId", 256);
  // The model, provider and project path are kept only in this text: insert_rows leaves the
  // session's own model and provider NULL, and the path does not select a project.
  out.origin_json = json::dump(
      Json{{"modelId", text_or_null(model_id)}, {"projectPath", text_or_null(project_path)},
           {"providerId", text_or_null(provider_id)}});

  // The label arrives as an argument, and import_one can be called with one that did not go
  // through parse_source_label, so the limit is applied here as well.
  if (source_label && unicode::char_count(*source_label) > kMaxLabelChars)
    throw limit("sourceLabel exceeds 200 characters");
  out.created_at = std::move(created.text);
  out.created_ms = created.ms;
  out.updated_ms = updated.ms;
  return out;
}

}  // namespace kivo::plugin_sessions
