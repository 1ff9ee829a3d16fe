/*
 * Converts the stored records to JSON and back. For writing, ObjectText appends members straight
 * to a string, and the tagged overloads build one line each from it, with "type" first and the
 * other keys ascending; the checkpoint, to_value and write_compact follow a different fixed order.
 * For reading, one static shape per record type ties JSON keys to fields, and the read functions
 * return the record or an error text. Writers and shapes are separate lists, so a new member has
 * to be added to the shape and to each writer of that record.
 */
#include "transcripts/records.hpp"

#include <fmt/format.h>

#include "support/record_reader.hpp"

namespace kivo::transcripts {
namespace {

// Compact object text written member by member, in the order the caller gives.
class ObjectText {
 public:
  // The brace opened here is closed by finish(), so the text is not complete JSON until then.
  ObjectText() { out_ += '{'; }
  void text(std::string_view key, std::string_view value) {
    // Keys are not checked for repeats or order; the caller has to write each one once and in the
    // right place.
    open(key);
    json::write_string(out_, value);
  }
  void value(std::string_view key, const Json& value) {
    open(key);
    json::dump_to(out_, value);
  }
  void integer(std::string_view key, int64_t value) {
    open(key);
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }
  void boolean(std::string_view key, bool value) {
    open(key);
    out_ += value ? "true" : "false";
  }
  // Opens a member whose value the caller writes into raw().
  std::string& raw_member(std::string_view key) {
    open(key);
    // The caller must append exactly one complete JSON value before opening the next member,
    // because open() puts its comma directly behind whatever stands here.
    return out_;
  }
  // Callable on an rvalue only, as it moves the text out and leaves the object spent.
  std::string finish() && {
    out_ += '}';
    return std::move(out_);
  }

 private:
  void open(std::string_view key) {
    // Each member but the first brings its own comma, so text("a", "x") followed by integer("b",
    // 2) and finish() gives {"a":"x","b":2}.
    if (!first_) out_ += ',';
    first_ = false;
    json::write_string(out_, key);
    out_ += ':';
  }

  std::string out_;
  bool first_ = true;
};

// Puts "type" ahead of the sorted members so that sniff_line_kind meets it as the first key and
// need not walk through long blocks. The returned object already holds a member, so the next one
// starts with a comma.
ObjectText line_of_kind(std::string_view kind) {
  ObjectText o;
  o.text("type", kind);
  return o;
}

// The members of a message in ascending key order, as a line and a revision list hold them.
void sorted_message_members(ObjectText& o, const MessageRecord& r) {
  o.value("blocks", r.blocks);
  o.text("createdAt", r.created_at);
  o.text("id", r.id);
  // A false flag is left out of the line; message_shape marks the key as defaulted to match.
  if (r.is_error) o.boolean("isError", true);
  // An absent optional leaves no key at all, rather than a null.
  if (r.meta) o.value("meta", *r.meta);
  o.text("role", r.role);
  if (r.tool_name) o.text("toolName", *r.tool_name);
}

// Keys ascend by byte, which puts "throughMessageId" before "tokensBefore"; a new member belongs
// at its sorted place, not at the end.
void sorted_compaction_members(ObjectText& o, const CompactionRecord& r) {
  o.text("createdAt", r.created_at);
  if (r.details) o.value("details", *r.details);
  if (r.first_kept_message_id) o.text("firstKeptMessageId", *r.first_kept_message_id);
  o.text("id", r.id);
  if (r.model_id) o.text("modelId", *r.model_id);
  if (r.provider_id) o.text("providerId", *r.provider_id);
  if (r.retained_tail) o.value("retainedTail", *r.retained_tail);
  o.text("summary", r.summary);
  o.text("throughMessageId", r.through_message_id);
  o.integer("tokensBefore", r.tokens_before);
  if (r.usage) o.value("usage", *r.usage);
}

// --- Reader descriptions ---

const record::Record<MessageRecord>& message_shape() {
  // Built on the first call and kept for the rest of the process. Initialization of a local static
  // runs once even when threads race, and a shape that embeds another gets it fully built by
  // calling its function.
  static const record::Record<MessageRecord> shape(
      "MessageRecord", {
                           record::text<&MessageRecord::id>("id"),
                           record::text<&MessageRecord::role>("role"),
                           record::optional_text<&MessageRecord::tool_name>("toolName"),
                           record::flag<&MessageRecord::is_error>("isError").defaulted(),
                           record::any<&MessageRecord::blocks>("blocks"),
                           record::optional_any<&MessageRecord::meta>("meta"),
                           record::text<&MessageRecord::created_at>("createdAt"),
                       });
  return shape;
}

const record::Record<CompactionRecord>& compaction_shape() {
  // The order of entries here differs from the sorted order in the file, since members are matched
  // by key.
  static const record::Record<CompactionRecord> shape(
      "CompactionRecord", {
                              record::text<&CompactionRecord::id>("id"),
                              record::text<&CompactionRecord::summary>("summary"),
                              record::optional_text<&CompactionRecord::first_kept_message_id>("firstKeptMessageId"),
                              record::text<&CompactionRecord::through_message_id>("throughMessageId"),
                              record::int64<&CompactionRecord::tokens_before>("tokensBefore"),
                              record::optional_any<&CompactionRecord::usage>("usage"),
                              record::optional_any<&CompactionRecord::retained_tail>("retainedTail"),
                              record::optional_any<&CompactionRecord::details>("details"),
                              record::optional_text<&CompactionRecord::provider_id>("providerId"),
                              record::optional_text<&CompactionRecord::model_id>("modelId"),
                              record::text<&CompactionRecord::created_at>("createdAt"),
                          });
  return shape;
}

const record::Record<RevisionRecord>& revision_shape() {
  // Messages inside a revision go through the same shape as message lines, so a change to
  // message_shape changes what both accept.
  static const record::Record<RevisionRecord> shape(
      "RevisionRecord", {
                            record::text<&RevisionRecord::root_user_id>("rootUserId"),
                            record::int64<&RevisionRecord::revision_index>("revisionIndex"),
                            record::text<&RevisionRecord::created_at>("createdAt"),
                            record::list<&RevisionRecord::messages>("messages", message_shape()),
                            record::text_map<&RevisionRecord::turns>("turns").defaulted(),
                        });
  return shape;
}

const record::Record<LiveRevisionRecord>& live_revision_shape() {
  // Holds the root, index and time alone; unlike a full revision it carries no messages or turns.
  static const record::Record<LiveRevisionRecord> shape(
      "LiveRevisionRecord", {
                                record::text<&LiveRevisionRecord::root_user_id>("rootUserId"),
                                record::int64<&LiveRevisionRecord::revision_index>("revisionIndex"),
                                record::text<&LiveRevisionRecord::created_at>("createdAt"),
                            });
  return shape;
}

const record::Record<InflightRecord>& inflight_shape() {
  // The schema is read as a plain number and not judged here; refusing other values is left to the
  // caller.
  static const record::Record<InflightRecord> shape(
      "InflightRecord", {
                            record::int64<&InflightRecord::schema>("schema"),
                            record::text<&InflightRecord::session_id>("sessionId"),
                            record::optional_text<&InflightRecord::turn_id>("turnId"),
                            record::text<&InflightRecord::saved_at>("savedAt"),
                            record::nested<&InflightRecord::message>("message", message_shape()),
                        });
  return shape;
}

// Asks for the id alone, so a search by id does not have to fill a whole MessageRecord for each
// line it passes.
struct Identity {
  std::string id;
};

const record::Record<Identity>& identity_shape() {
  static const record::Record<Identity> shape("Identity", {record::text<&Identity::id>("id")});
  return shape;
}

const record::Record<CallIdentity>& call_identity_shape() {
  // Optional because many blocks have no call id; were it required, one such block would make the
  // whole list unreadable.
  static const record::Record<CallIdentity> shape("CallIdentity",
                                                  {record::optional_text<&CallIdentity::call_id>("callId")});
  return shape;
}

const record::Record<ToolIdentity>& tool_identity_shape() {
  // Blocks must be a list here, while message_shape takes any value for them, so a message can
  // read in full and still fail this probe.
  static const record::Record<ToolIdentity> shape(
      "ToolIdentity", {
                          record::text<&ToolIdentity::role>("role"),
                          record::list<&ToolIdentity::blocks>("blocks", call_identity_shape()),
                      });
  return shape;
}

}  // namespace

// Like the tagged lines, the result has no line feed. Whoever appends it must add one, because
// scan_layout does not count a line until its line feed is there.
std::string header_line(std::string_view session_id, std::string_view created_at) {
  ObjectText o = line_of_kind("session");
  o.text("createdAt", created_at);
  o.integer("schema", 1);
  o.text("sessionId", session_id);
  return std::move(o).finish();
}

std::string tagged(const MessageRecord& record) {
  ObjectText o = line_of_kind("message");
  sorted_message_members(o, record);
  return std::move(o).finish();
}

std::string tagged(const CompactionRecord& record) {
  ObjectText o = line_of_kind("compaction");
  sorted_compaction_members(o, record);
  return std::move(o).finish();
}

std::string tagged(const RevisionRecord& record) {
  ObjectText o = line_of_kind("revision");
  o.text("createdAt", record.created_at);
  // This reference is the object's own text, so the array is written in place and must be closed
  // before the next member is opened.
  std::string& out = o.raw_member("messages");
  out += '[';
  for (size_t i = 0; i < record.messages.size(); ++i) {
    if (i > 0) out += ',';
    // A fresh object per message, with no "type" member: the kind belongs to the line, not to the
    // messages in it. No messages give [], two give [{...},{...}].
    ObjectText m;
    sorted_message_members(m, record.messages[i]);
    out += std::move(m).finish();
  }
  out += ']';
  o.integer("revisionIndex", record.revision_index);
  o.text("rootUserId", record.root_user_id);
  // Turns become an object keyed by message id with the turn id as value; an empty map is still
  // written, as {}.
  ObjectText turns;
  for (const auto& [message_id, turn_id] : record.turns) turns.text(message_id, turn_id);
  o.raw_member("turns") += std::move(turns).finish();
  return std::move(o).finish();
}

std::string tagged(const LiveRevisionRecord& record) {
  ObjectText o = line_of_kind("revision_live");
  o.text("createdAt", record.created_at);
  o.integer("revisionIndex", record.revision_index);
  o.text("rootUserId", record.root_user_id);
  return std::move(o).finish();
}

// The checkpoint is a file of its own and not a transcript line, so it has no "type" member and
// its keys are not sorted.
std::string inflight_text(const InflightRecord& record) {
  ObjectText o;
  o.integer("schema", record.schema);
  o.text("sessionId", record.session_id);
  if (record.turn_id) o.text("turnId", *record.turn_id);
  o.text("savedAt", record.saved_at);
  const MessageRecord& r = record.message;
  // The same members and omissions as sorted_message_members, but in the order that to_value uses;
  // a new message member has to be added in both places.
  ObjectText m;
  m.text("id", r.id);
  m.text("role", r.role);
  if (r.tool_name) m.text("toolName", *r.tool_name);
  if (r.is_error) m.boolean("isError", true);
  m.value("blocks", r.blocks);
  if (r.meta) m.value("meta", *r.meta);
  m.text("createdAt", r.created_at);
  o.raw_member("message") += std::move(m).finish();
  return std::move(o).finish();
}

// Builds a Json tree rather than text, copying blocks and meta, so the record stays usable
// afterwards. Absent optionals and a false isError get no key, as in the stored line.
Json to_value(const MessageRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["role"] = r.role;
  if (r.tool_name) o["toolName"] = *r.tool_name;
  if (r.is_error) o["isError"] = true;
  o["blocks"] = r.blocks;
  if (r.meta) o["meta"] = *r.meta;
  o["createdAt"] = r.created_at;
  return o;
}

// Assigns the members in the order in which write_compact writes them; keep the two in step.
Json to_value(const CompactionRecord& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["summary"] = r.summary;
  if (r.first_kept_message_id) o["firstKeptMessageId"] = *r.first_kept_message_id;
  o["throughMessageId"] = r.through_message_id;
  o["tokensBefore"] = r.tokens_before;
  if (r.usage) o["usage"] = *r.usage;
  if (r.retained_tail) o["retainedTail"] = *r.retained_tail;
  if (r.details) o["details"] = *r.details;
  if (r.provider_id) o["providerId"] = *r.provider_id;
  if (r.model_id) o["modelId"] = *r.model_id;
  o["createdAt"] = r.created_at;
  return o;
}

// Writes the object piece by piece into the sink, without first building a Json tree or one
// complete string as the other writers do.
void write_compact(json::TextSink& sink, const CompactionRecord& r) {
  bool first = true;
  auto key = [&](std::string_view k) {
    // The first key also opens the object. That pairs with the closing brace at the end because
    // "id" is written for every record.
    sink.write(first ? "{" : ",");
    first = false;
    json::write_string(sink, k);
    sink.write(":");
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    json::write_string(sink, v);
  };
  auto value = [&](std::string_view k, const Json& v) {
    key(k);
    json::dump_to(sink, v);
  };
  text("id", r.id);
  text("summary", r.summary);
  if (r.first_kept_message_id) text("firstKeptMessageId", *r.first_kept_message_id);
  text("throughMessageId", r.through_message_id);
  // The number has no helper of its own, so its key and digits are written separately, and nothing
  // may come between them.
  key("tokensBefore");
  sink.write(fmt::format("{}", r.tokens_before));
  if (r.usage) value("usage", *r.usage);
  if (r.retained_tail) value("retainedTail", *r.retained_tail);
  if (r.details) value("details", *r.details);
  if (r.provider_id) text("providerId", *r.provider_id);
  if (r.model_id) text("modelId", *r.model_id);
  text("createdAt", r.created_at);
  sink.write("}");
}

// A failure comes back as text for the caller to act on: parse_line_into logs it and goes on,
// while read_tool_call throws it.
std::expected<MessageRecord, std::string> read_message_record(std::string_view text) {
  return message_shape().from_text(text);
}

std::expected<CompactionRecord, std::string> read_compaction_record(std::string_view text) {
  return compaction_shape().from_text(text);
}

// For a value that is already parsed; it passes the same shape as text does, so both routes apply
// the same rules.
std::expected<CompactionRecord, std::string> compaction_from_value(Json value) {
  return compaction_shape().from_value(std::move(value));
}

std::expected<RevisionRecord, std::string> read_revision_record(std::string_view text) {
  return revision_shape().from_text(text);
}

std::expected<LiveRevisionRecord, std::string> read_live_revision_record(std::string_view text) {
  return live_revision_shape().from_text(text);
}

std::expected<InflightRecord, std::string> read_inflight_record(std::string_view text) {
  return inflight_shape().from_text(text);
}

std::expected<std::string, std::string> read_identity(std::string_view text) {
  auto r = identity_shape().from_text(text);
  // Unwraps the helper struct, so callers see a bare id or the reader's error text.
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->id);
}

std::expected<ToolIdentity, std::string> read_tool_identity(std::string_view text) {
  return tool_identity_shape().from_text(text);
}

}  // namespace kivo::transcripts
