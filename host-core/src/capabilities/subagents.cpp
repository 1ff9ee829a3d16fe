/*
 * Keeps the user's sub-agents as Markdown documents in one global folder and holds no list in
 * memory: lookups, edits and removals all start from a fresh scan of that folder. The scan joins
 * each document with its enabled flag, which lives in separate state keyed by id, and prunes flags
 * whose document is gone. Creating and updating check and render everything before the first
 * write, then touch the document, then the flags, and finally scan again to return what is really
 * on disk. That order matters, because a scan between moving a document and moving its flag would
 * prune the flag.
 */
#include "capabilities/subagents.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "capabilities/capability_files.hpp"
#include "capabilities/levels.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"

namespace kivo::capabilities {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSubagentKind = "subagents";
constexpr std::string_view kBuiltinKind = "subagent-builtins";

fs::path subagent_folder() { return capability_dir(CapabilityLevel::global, std::nullopt, kSubagentKind); }

// Used by create when the input has no body. It must not be blank, since render_checked refuses a
// blank body.
std::string default_subagent_body(std::string_view name) {
  return fmt::format(
      "Do the work the task names and report only what the parent needs. Start with the first concrete step for "
      "`{}`.\n",
      name);
}

// Renders and checks the size the way create and update both must.
std::string render_checked(const UserSubagentRecord& record, std::string_view body) {
  // A blank body makes a document the reader skips: refused before anything is written.
  if (unicode::is_blank(body)) throw Error("SUBAGENT_INVALID: body is required");
  std::string document = render_subagent_document(record, body);
  // The limit covers the front matter as well as the body. It is the one scan applies when
  // reading, so a larger document would be written and then not be listed.
  if (document.size() > kSubagentDocumentLimit) throw Error("SUBAGENT_INVALID: document exceeds 32768 bytes");
  return document;
}

// Looks at the entry itself rather than through a link, so a link whose target is missing also
// counts as taken. A path that does not exist passes.
void refuse_existing_file(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    throw Error(fmt::format("SUBAGENT_INVALID: destination already exists: {}", path.native()));
  }
}

// Zero means no limit of its own, the same as absence; larger values are lowered to the cap rather
// than refused.
std::optional<uint32_t> capped_tokens(std::optional<uint32_t> value) {
  if (!value || *value == 0) return std::nullopt;
  return std::min(*value, kSubagentMaxTokens);
}

}  // namespace

// The id doubles as the name, and one file timestamp serves as both createdAt and updatedAt.
// Optional settings that are unset are left out, not sent as null.
Json UserSubagentRecord::to_json() const {
  Json j{{"id", id},
         {"name", id},
         {"level", "global"},
         {"description", description},
         {"enabled", enabled},
         {"scope", global_scope().to_json()},
         {"tools", tools},
         {"path", path},
         {"sizeBytes", size_bytes},
         {"createdAt", created_at},
         {"updatedAt", created_at}};
  if (model) j["model"] = *model;
  if (!fallback_models.empty()) j["fallbackModels"] = fallback_models;
  if (thinking_level) j["thinkingLevel"] = *thinking_level;
  if (max_tokens) j["maxTokens"] = *max_tokens;
  return j;
}

const record::Record<UserSubagentInput>& user_subagent_input_record() {
  static const record::Record<UserSubagentInput> shape(
      "UserSubagentInput",
      {
          record::optional_text<&UserSubagentInput::id>("id"),
          record::optional_text<&UserSubagentInput::name>("name"),
          record::optional_text<&UserSubagentInput::description>("description"),
          record::optional_text<&UserSubagentInput::body>("body"),
          record::optional_text_list<&UserSubagentInput::tools>("tools"),
          record::optional_text<&UserSubagentInput::model>("model"),
          record::optional_text_list<&UserSubagentInput::fallback_models>("fallbackModels"),
          record::optional_text<&UserSubagentInput::thinking_level>("thinkingLevel"),
          record::optional_uint32<&UserSubagentInput::max_tokens>("maxTokens"),
          record::optional_flag<&UserSubagentInput::enabled>("enabled"),
          record::optional_nested<&UserSubagentInput::scope>("scope", activation_scope_record()),
      });
  return shape;
}

// Reads each document in the folder again and gives the records sorted by id. Files that are
// unreadable as sub-agents are skipped without an error. It also writes: flags of ids not met in
// this pass are pruned.
std::vector<UserSubagentRecord> UserSubagentRegistry::scan() {
  std::vector<UserSubagentRecord> out;
  std::set<std::string> ids;
  for (auto& path : sorted_files(subagent_folder(), "md")) {
    auto text = read_document(path, kSubagentDocumentLimit);
    if (!text) continue;
    auto record = parse_subagent_record(path, *text);
    // When two files give the same id, the first in file order holds it and later ones stay
    // hidden. Their order in sorted_files therefore decides which document the user sees.
    if (!record || ids.contains(record->id)) continue;
    ids.insert(record->id);
    record->enabled = state_.enabled(kSubagentKind, CapabilityLevel::global, record->id, std::nullopt);
    record->path = path_text(path);
    record->size_bytes = text->size();
    record->created_at = file_timestamp(path);
    // Moved only now, because the path text and the timestamp above still need `path`.
    record->file = std::move(path);
    out.push_back(std::move(*record));
  }
  state_.prune(kSubagentKind, CapabilityLevel::global, std::nullopt, ids);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

std::optional<UserSubagentRecord> UserSubagentRegistry::find(std::string_view id) {
  for (auto& r : scan()) {
    if (r.id == id) return std::move(r);
  }
  return std::nullopt;
}

// Gives the record with its body, without the front matter. The file is read a second time after
// the scan and may have changed in between, so its size is checked again.
std::optional<std::pair<UserSubagentRecord, std::string>> UserSubagentRegistry::read(std::string_view id) {
  auto r = find(id);
  if (!r) return std::nullopt;
  const std::string text = files::read_file(r->file);
  if (text.size() > kSubagentDocumentLimit) throw Error("SUBAGENT_INVALID: document exceeds 32768 bytes");
  return std::pair{std::move(*r), parse_front_matter(text).body};
}

// The project is ignored: sub-agents exist only at the global level, so the enabled ones are the
// same for every project.
std::vector<UserSubagentRecord> UserSubagentRegistry::active_for(const std::optional<std::string>&) {
  auto all = scan();
  std::erase_if(all, [](const UserSubagentRecord& r) { return !r.enabled; });
  return all;
}

// The lookup comes first so that an unknown id stores no flag; the second one returns the record
// with the new flag applied.
std::optional<UserSubagentRecord> UserSubagentRegistry::set_enabled(std::string_view id, bool enabled) {
  auto r = find(id);
  if (!r) return std::nullopt;
  state_.set_enabled(kSubagentKind, CapabilityLevel::global, r->id, std::nullopt, enabled);
  return find(id);
}

// A built-in needs no document here, so the handle is not looked up, only brought to slug form.
// Its flag goes to `builtins_` under a kind of its own, apart from the flags that scan prunes.
// Returns the key the flag is stored under.
std::string UserSubagentRegistry::set_builtin_enabled(std::string_view handle, bool enabled) {
  std::string key = slugify(handle, kSubagentIdMax);
  if (key.empty()) throw Error("SUBAGENT_INVALID: a builtin handle is required");
  builtins_.set_enabled(kBuiltinKind, CapabilityLevel::global, key, std::nullopt, enabled);
  return key;
}

std::optional<UserSubagentRecord> UserSubagentRegistry::set_scope(std::string_view id, const ActivationScope&) {
  return find(id);
}

// Makes a new document from the input and returns it as a scan finds it. A non-blank id wins over
// the name as the source of the id, and both are slugified. A taken id is an error and never an
// overwrite.
UserSubagentRecord UserSubagentRegistry::create(const UserSubagentInput& input) {
  std::string source;
  if (input.id && !unicode::is_blank(*input.id)) {
    source = *input.id;
  } else if (input.name) {
    source = *input.name;
  }
  UserSubagentRecord record;
  record.id = slugify(source, kSubagentIdMax);
  if (record.id.empty()) throw Error("SUBAGENT_INVALID: name is required");
  record.description = clip(input.description.value_or(""), kSubagentDescriptionMax);
  if (record.description.empty()) throw Error("SUBAGENT_INVALID: description is required");
  // One scan serves both the duplicate check and the count. It also prunes any flag left behind by
  // an earlier sub-agent of this id, so the new one does not inherit it.
  const auto existing = scan();
  for (const auto& r : existing) {
    if (r.id == record.id) {
      throw Error(fmt::format("SUBAGENT_INVALID: a subagent named \"{}\" already exists", record.id));
    }
  }
  if (existing.size() >= kSubagentsLimit) throw Error("SUBAGENT_INVALID: at most 64 subagents");
  record.tools = normalize_tools(input.tools);
  if (record.tools.empty()) throw Error("SUBAGENT_INVALID: grant at least one known tool");
  record.model = normalize_model(input.model);
  record.fallback_models = model_fallbacks::normalize(input.fallback_models.value_or(std::vector<std::string>{}));
  record.thinking_level = normalize_thinking(input.thinking_level);
  record.max_tokens = capped_tokens(input.max_tokens);
  const bool enabled = input.enabled.value_or(true);

  const fs::path folder = subagent_folder();
  const fs::path path = folder / (record.id + ".md");
  const std::string document = render_checked(record, input.body ? *input.body : default_subagent_body(record.id));
  // A file of that name that is not this sub-agent (one the reader skips, or another
  // sub-agent's document under another name) is the user's: kept.
  refuse_existing_file(path);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message());
  with_context(fmt::format("write {}", path.native()), [&] { write_document(path, document); });
  // Stored only after the write, so a failed write leaves no flag behind, and a scan before the
  // file existed would have pruned it.
  if (!enabled) state_.set_enabled(kSubagentKind, CapabilityLevel::global, record.id, std::nullopt, false);
  auto created = find(record.id);
  if (!created) throw Error("SUBAGENT_INVALID: created subagent was not found");
  return std::move(*created);
}

// Changes only what the input carries; absent fields keep their present value and a blank name
// keeps the id. The `id` inside the input is not used. Answers none for an unknown id.
std::optional<UserSubagentRecord> UserSubagentRegistry::update(std::string_view id, const UserSubagentInput& input) {
  auto current = find(id);
  if (!current) return std::nullopt;
  std::string new_name = current->id;
  if (input.name && !unicode::is_blank(*input.name)) {
    new_name = slugify(*input.name, kSubagentIdMax);
    if (new_name.empty()) throw Error("SUBAGENT_INVALID: name is required");
  }
  // Compared only on a real change of id, as the scan would otherwise find the sub-agent itself
  // and call it a duplicate.
  if (new_name != current->id) {
    for (const auto& r : scan()) {
      if (r.id == new_name) {
        throw Error(fmt::format("SUBAGENT_INVALID: a subagent named \"{}\" already exists", new_name));
      }
    }
  }
  UserSubagentRecord record = *current;
  record.id = new_name;
  record.description = input.description ? clip(*input.description, kSubagentDescriptionMax) : current->description;
  if (record.description.empty()) throw Error("SUBAGENT_INVALID: description is required");
  // An absent list keeps the current tools, but a present and empty one brings back the defaults,
  // as normalize_tools does.
  record.tools = normalize_tools(input.tools ? input.tools : std::optional<std::vector<std::string>>(current->tools));
  if (record.tools.empty()) throw Error("SUBAGENT_INVALID: grant at least one known tool");
  // Must be read before the write below, which usually replaces this same file; the old body is
  // carried over when the input has none.
  const std::string text = files::read_file(current->file);
  const std::string body = input.body ? *input.body : parse_front_matter(text).body;
  // Absent keeps the model, blank clears it, and anything else must be a valid provider/model.
  if (input.model) record.model = unicode::is_blank(*input.model) ? std::nullopt : normalize_model(input.model);
  if (input.fallback_models) record.fallback_models = model_fallbacks::normalize(*input.fallback_models);
  if (input.thinking_level) {
    // An unknown level ends like a blank one: the setting is cleared.
    record.thinking_level =
        unicode::is_blank(*input.thinking_level) ? std::nullopt : normalize_thinking(input.thinking_level);
  }
  if (input.max_tokens) record.max_tokens = capped_tokens(input.max_tokens);
  const bool enabled = input.enabled.value_or(current->enabled);

  // Without a change of id the document stays in its own file, even when that file is not named
  // after the id.
  fs::path path = current->file;
  if (new_name != current->id) {
    path = subagent_folder() / (new_name + ".md");
    // The target can be the current file: `x.md` with `name: y`, renamed to x, ends up at `x.md`
    // again. Refusing existing files there would block a valid rename.
    if (path != current->file) refuse_existing_file(path);
  }
  const std::string document = render_checked(record, body);
  write_document(path, document);
  // The old file goes only after the new one is written, so a write that throws leaves the
  // original document in place.
  if (path != current->file) {
    std::error_code ec;
    fs::remove(current->file, ec);
    // A renamed sub-agent keeps the flag the user gave it.
    state_.rename(kSubagentKind, CapabilityLevel::global, current->id, std::nullopt, new_name);
  }
  if (enabled != current->enabled) state_.set_enabled(kSubagentKind, CapabilityLevel::global, new_name, std::nullopt, enabled);
  return find(new_name);
}

bool UserSubagentRegistry::remove(std::string_view id) {
  auto current = find(id);
  if (!current) return false;
  std::error_code ec;
  fs::remove(current->file, ec);
  // Run for its pruning alone: with the document gone, its flag goes too. If another file gives
  // the same id, that one now shows and the flag stays.
  scan();
  return true;
}

}  // namespace kivo::capabilities
