#pragma once
// The user's MCP server settings: one JSON file per server in the `servers` folder of a level,
// plus one built-in record that has no file. The host stores and hands out these settings; it
// never starts or contacts a server. Server files usually carry tokens (env, headers): they
// are written 0600 in 0700 folders, and nothing of a server is ever logged.
//
// For config sync: capture a level with scan_level (skip the built-in record); apply with
// upsert (a record's JSON reads as an input); delete with remove.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/activation.hpp"
#include "capabilities/enable_state.hpp"
#include "capabilities/levels.hpp"
#include "support/json.hpp"
#include "support/record_reader.hpp"

namespace kivo::capabilities {

inline constexpr std::string_view kBuiltinMcpId = "mcp-norquil-default";
inline constexpr size_t kMcpServersPerLevel = 128;

// [a-zA-Z][a-zA-Z0-9_-]{0,63}
bool valid_mcp_id(std::string_view id);

// The content of a server file.
struct McpConfig {
  std::string id;
  std::string label;
  std::optional<std::string> description;
  std::string transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
};
const record::Record<McpConfig>& mcp_config_record();
// All nine keys in their order, two-space indentation, no final newline.
std::string render_mcp_config(const McpConfig& config);

struct McpServerRecord {
  std::string id;
  std::string label;
  CapabilityLevel level = CapabilityLevel::global;
  std::optional<std::string> project_path;  // project level only, normalised
  std::optional<std::string> path;          // file-backed records only
  std::optional<std::string> description;
  std::string transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  ActivationScope scope;
  std::string created_at;  // also updatedAt
  std::filesystem::path file;  // empty for the built-in record

  Json to_json() const;
};

// The input of upsert; `id` is required, everything else optional (null is absence). The keys
// of a record read as an input (path and the times are ignored).
struct McpServerInput {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> level;
  std::optional<std::string> project_path;
  std::optional<std::string> description;
  std::optional<std::string> transport;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> enabled;
  std::optional<ActivationScope> scope;  // read and ignored
};
const record::Record<McpServerInput>& mcp_server_input_record();

namespace norquil {
// The built-in server. Its endpoint carries a placeholder key; no real key is compiled in.
McpServerRecord record(bool enabled);
}  // namespace norquil

class McpServerRegistry {
 public:
  explicit McpServerRegistry(CapabilityState state) : state_(std::move(state)) {}

  // One level (the built-in record included at the global level), sorted by lower-cased label
  // then id; prunes the flags of vanished servers.
  std::vector<McpServerRecord> scan_level(CapabilityLevel level, const std::optional<std::string>& folder_project,
                                          const std::optional<std::string>& state_project);
  std::optional<McpServerRecord> find(std::string_view id, std::optional<CapabilityLevel> level,
                                      const std::optional<std::string>& project);
  std::vector<McpServerRecord> list(CapabilityLevel level, const std::optional<std::string>& project);
  std::vector<McpServerRecord> active_for(const std::optional<std::string>& project);
  std::optional<McpServerRecord> set_enabled(std::string_view id, bool enabled, std::optional<CapabilityLevel> level,
                                             const std::optional<std::string>& project);
  // Servers store no scope: the global record with this id. Refuses the built-in id.
  std::optional<McpServerRecord> set_scope(std::string_view id, const ActivationScope& scope);

  McpServerRecord upsert(const McpServerInput& input);
  bool remove(std::string_view id, std::optional<CapabilityLevel> level, const std::optional<std::string>& project);
  McpServerRecord transfer(std::string_view id, const CapabilityTarget& from, const CapabilityTarget& to);

  CapabilityState& state() { return state_; }

 private:
  CapabilityState state_;
};

}  // namespace kivo::capabilities
