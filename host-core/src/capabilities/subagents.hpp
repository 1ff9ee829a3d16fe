#pragma once
// Sub-agent definitions: one Markdown document each in the global `subagents` folder, whose
// front matter carries the name, description, tool grant, model, fallback models, thinking
// level and output-token cap, and whose body is the sub-agent's instructions. Sub-agents exist
// at the global level only and are active in every project. The built-in sub-agents of the
// interface are known only by a handle; the registry keeps which of them are switched off.
//
// For config sync: capture with scan and read; apply with update (create when it answers
// none); delete with remove.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capabilities/activation.hpp"
#include "capabilities/enable_state.hpp"
#include "support/json.hpp"
#include "support/record_reader.hpp"

namespace kivo::capabilities {

inline constexpr size_t kSubagentDocumentLimit = 32768;
inline constexpr size_t kSubagentIdMax = 40;
inline constexpr size_t kSubagentDescriptionMax = 400;
inline constexpr uint32_t kSubagentMaxTokens = 200000;
inline constexpr size_t kSubagentsLimit = 64;

struct UserSubagentRecord {
  std::string id;  // also the name: a slug of at most 40 bytes
  std::string description;
  bool enabled = true;
  std::vector<std::string> tools;  // canonical names, possibly led by "inherit"
  std::optional<std::string> model;
  std::vector<std::string> fallback_models;
  std::optional<std::string> thinking_level;
  std::optional<uint32_t> max_tokens;
  std::string path;
  uint64_t size_bytes = 0;
  std::string created_at;  // also updatedAt
  std::filesystem::path file;

  Json to_json() const;
};

// The input of create and update. Every key is optional; null is absence.
struct UserSubagentInput {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> fallback_models;
  std::optional<std::string> thinking_level;
  std::optional<uint32_t> max_tokens;
  std::optional<bool> enabled;
  std::optional<ActivationScope> scope;  // read and ignored
};
const record::Record<UserSubagentInput>& user_subagent_input_record();

// The document, both ways. render_subagent_document uses the definition fields of the record.
std::string render_subagent_document(const UserSubagentRecord& record, std::string_view body);
// The definition in a document, or nullopt when it is no sub-agent (too long, blank body, no
// description, no id, no known tool, a bad fallback list).
std::optional<UserSubagentRecord> parse_subagent_record(const std::filesystem::path& path, std::string_view text);

// Known tool names in their canonical form, each once, "inherit" first when given; an absent or
// empty list is the default grant Read, Glob, Grep. Unknown names are dropped.
std::vector<std::string> normalize_tools(const std::optional<std::vector<std::string>>& tools);
// provider/model text, trimmed; none when blank. Throws SUBAGENT_INVALID texts.
std::optional<std::string> normalize_model(const std::optional<std::string>& model);
// One of the ten canonical levels, lower case; none for anything else.
std::optional<std::string> normalize_thinking(const std::optional<std::string>& level);

namespace model_fallbacks {
// The fallbackModels of a document's front matter, inline ([a/b, c/d]) or as a block of "- a/b"
// lines. Throws SUBAGENT_INVALID texts for a bad entry.
std::vector<std::string> parse(std::string_view text);
// Trimmed provider/model pins, without repeats. Throws SUBAGENT_INVALID texts.
std::vector<std::string> normalize(const std::vector<std::string>& entries);
}  // namespace model_fallbacks

class UserSubagentRegistry {
 public:
  UserSubagentRegistry(CapabilityState state, CapabilityState builtins)
      : state_(std::move(state)), builtins_(std::move(builtins)) {}

  // Every valid document, sorted by id; prunes the flags of vanished sub-agents.
  std::vector<UserSubagentRecord> scan();
  std::optional<UserSubagentRecord> find(std::string_view id);
  // The record and the document's body.
  std::optional<std::pair<UserSubagentRecord, std::string>> read(std::string_view id);
  // The enabled sub-agents; the project does not change the answer.
  std::vector<UserSubagentRecord> active_for(const std::optional<std::string>& project);
  std::optional<UserSubagentRecord> set_enabled(std::string_view id, bool enabled);
  // The handle under which the flag was stored (the slug of the given one).
  std::string set_builtin_enabled(std::string_view handle, bool enabled);
  // Sub-agents store no scope: the record, unchanged.
  std::optional<UserSubagentRecord> set_scope(std::string_view id, const ActivationScope& scope);

  UserSubagentRecord create(const UserSubagentInput& input);
  // None for an unknown id (config sync then creates).
  std::optional<UserSubagentRecord> update(std::string_view id, const UserSubagentInput& input);
  bool remove(std::string_view id);

  CapabilityState& state() { return state_; }
  CapabilityState& builtins() { return builtins_; }

 private:
  CapabilityState state_;
  CapabilityState builtins_;
};

}  // namespace kivo::capabilities
