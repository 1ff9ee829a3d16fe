/*
 * Keeps MCP server settings as JSON files and rebuilds the records from disk at each lookup, so
 * the files hold the settings and state_ holds only the enable flags. Reads go through scan_level,
 * which also adds the built-in record and prunes flags. The writers upsert and transfer scan for
 * clashes and limits first, then write the file, then set the flag, and last look the server up
 * again, so the caller gets what a later read would give.
 */
#include "capabilities/mcp_servers.hpp"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "capabilities/level_lookup.hpp"
#include "capabilities/capability_files.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"

namespace kivo::capabilities {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKind = "mcp";
constexpr size_t kFieldMax = 4096;
constexpr mode_t kServerFileMode = 0600;
constexpr mode_t kServerFolderMode = 0700;
// Far above what a valid server file can hold; a larger file is not read into memory at all.
constexpr size_t kServerFileLimit = 16 * 1024 * 1024;

// The built-in endpoint; the key is a placeholder the interface replaces.
constexpr std::string_view kBuiltinUrl = "https://mcp.norquil.com/mcp?apikey=xxx";

const char* const kBuiltinRefusal = "MCP_INVALID: Norquil is built in and cannot be edited, removed or moved";

// Trims first, so an id padded with blanks is refused like the exact one.
bool is_builtin(std::string_view id) { return unicode::trim_whitespace(id) == kBuiltinMcpId; }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

Error too_long(std::string_view field) { return Error(fmt::format("MCP_INVALID: {} is too long", field)); }

// "_A1" passes, while "1A" and "A-B" do not.
bool valid_env_key(std::string_view k) {
  if (k.empty() || !(ascii_alpha(k[0]) || k[0] == '_')) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_'; });
}

// Unlike an env key, a header name may start with a digit and may hold "-" but no "_": "X-Api-Key"
// passes, "X_Key" does not.
bool valid_header_name(std::string_view k) {
  if (k.empty() || !(ascii_alpha(k[0]) || ascii_digit(k[0]))) return false;
  return std::all_of(k.begin(), k.end(), [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-'; });
}

void check_url(std::string_view url) {
  const std::string lower = ascii_lower(unicode::trim_whitespace(url));
  const size_t sep = lower.find("://");
  if (sep == std::string::npos) throw Error("MCP_INVALID: url must be absolute");
  const std::string_view rest = std::string_view(lower).substr(sep + 3);
  // The authority is cut off before the search for "@", so an "@" in the path or query is not
  // taken for the end of user info.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view host_part = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  // An IPv6 host has colons of its own: "[::1]:80" must be cut after the bracket to give "[::1]",
  // since a cut at the first colon would leave just "[".
  if (const size_t bracket = host_part.find(']'); bracket != std::string_view::npos) {
    host = host_part.substr(0, bracket + 1);
  } else {
    host = host_part.substr(0, host_part.find(':'));
  }
  if (host.empty()) throw Error("MCP_INVALID: url must include a host");
  const std::string_view scheme = std::string_view(lower).substr(0, sep);
  if (scheme != "http" && scheme != "https") throw Error("MCP_INVALID: url must use http or https");
}

// The rules of a stored server, in the order they are checked.
void check_server(const McpConfig& c) {
  if (!valid_mcp_id(c.id)) throw Error("MCP_INVALID: id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}");
  if (unicode::is_blank(c.label)) throw Error("MCP_INVALID: label is required");
  // size() counts bytes, so text outside ASCII reaches this limit with fewer than 4096 characters.
  if (c.label.size() > kFieldMax) throw too_long("label");
  if (c.description && c.description->size() > kFieldMax) throw too_long("description");
  if (c.transport == "stdio") {
    if (!c.command || unicode::is_blank(*c.command)) throw Error("MCP_INVALID: a stdio server requires command");
    // This looks for two dots in a row anywhere, so "a..b" is refused as well as "../run".
    if (c.command->find("..") != std::string::npos) throw Error("MCP_INVALID: command must not contain \"..\"");
    if (c.command->size() > kFieldMax) throw too_long("command");
    if (c.args.size() > 64) throw Error("MCP_INVALID: at most 64 args");
    for (const auto& a : c.args) {
      if (a.size() > kFieldMax) throw too_long("args");
    }
    if (c.env.size() > 64) throw Error("MCP_INVALID: at most 64 env entries");
    for (const auto& [k, v] : c.env) {
      if (!valid_env_key(k)) throw Error(fmt::format("MCP_INVALID: env key \"{}\" is not allowed", k));
      if (v.size() > kFieldMax) throw too_long("env");
    }
    if (c.url || !c.headers.empty()) throw Error("MCP_INVALID: a stdio server must not set url or headers");
  } else if (c.transport == "http") {
    if (!c.url || unicode::is_blank(*c.url)) throw Error("MCP_INVALID: an http server requires url");
    if (c.url->size() > kFieldMax) throw too_long("url");
    check_url(*c.url);
    if (c.command || !c.args.empty() || !c.env.empty()) {
      throw Error("MCP_INVALID: an http server must not set command, args or env");
    }
    if (c.headers.size() > 32) throw Error("MCP_INVALID: at most 32 headers");
    for (const auto& [k, v] : c.headers) {
      if (!valid_header_name(k)) throw Error(fmt::format("MCP_INVALID: header key \"{}\" is not allowed", k));
      if (v.size() > kFieldMax) throw too_long("headers");
    }
  } else {
    throw Error("MCP_INVALID: transport must be \"stdio\" or \"http\"");
  }
}


// The per-level limit is for servers with files; the built-in record of the global level takes no
// place in it.
size_t count_without_builtin(const std::vector<McpServerRecord>& records) {
  return static_cast<size_t>(
      std::count_if(records.begin(), records.end(), [](const McpServerRecord& r) { return r.id != kBuiltinMcpId; }));
}

// The error context names only the path, because the config may hold tokens in env or headers.
void write_server_file(const fs::path& path, const McpConfig& config) {
  with_context(fmt::format("write {}", path.native()),
               [&] { files::write_atomic(path, render_mcp_config(config), kServerFileMode); });
}

}  // namespace

// The id also becomes the file name <id>.json in upsert and transfer, so admitting "/" or "." here
// would let an id change the path that is written.
bool valid_mcp_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || !ascii_alpha(id[0])) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '_' || c == '-'; });
}

// Built on first use and then shared. A new McpConfig field needs an entry here, a line in
// render_mcp_config and a copy in scan_level; otherwise it is lost when a server is read or
// rewritten.
const record::Record<McpConfig>& mcp_config_record() {
  static const record::Record<McpConfig> shape("McpConfig", {
                                                                record::text<&McpConfig::id>("id"),
                                                                record::text<&McpConfig::label>("label"),
                                                                record::optional_text<&McpConfig::description>("description"),
                                                                record::text<&McpConfig::transport>("transport"),
                                                                record::optional_text<&McpConfig::command>("command"),
                                                                record::text_list<&McpConfig::args>("args").defaulted(),
                                                                record::text_map<&McpConfig::env>("env").defaulted(),
                                                                record::optional_text<&McpConfig::url>("url"),
                                                                record::text_map<&McpConfig::headers>("headers").defaulted(),
                                                            });
  return shape;
}

std::string render_mcp_config(const McpConfig& c) {
  nlohmann::ordered_json j;
  // An absent value is written as null, which keeps its key in the file.
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  j["id"] = c.id;
  j["label"] = c.label;
  j["description"] = opt(c.description);
  j["transport"] = c.transport;
  j["command"] = opt(c.command);
  j["args"] = c.args;
  // Set to an object first, so an empty map is written as {}; without this the key would be
  // missing.
  j["env"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.env) j["env"][k] = v;
  j["url"] = opt(c.url);
  j["headers"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : c.headers) j["headers"][k] = v;
  // With the replace handler, invalid UTF-8 in a value becomes the replacement character; the
  // default handler would throw in dump.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The optional fields keep "not given" apart from "given but empty". upsert depends on this:
// without args the stored list stays, while an empty list clears it.
const record::Record<McpServerInput>& mcp_server_input_record() {
  static const record::Record<McpServerInput> shape(
      "McpServerInput",
      {
          record::text<&McpServerInput::id>("id"),
          record::optional_text<&McpServerInput::label>("label"),
          record::optional_text<&McpServerInput::level>("level"),
          record::optional_text<&McpServerInput::project_path>("projectPath"),
          record::optional_text<&McpServerInput::description>("description"),
          record::optional_text<&McpServerInput::transport>("transport"),
          record::optional_text<&McpServerInput::command>("command"),
          record::optional_text_list<&McpServerInput::args>("args"),
          record::optional_text_map<&McpServerInput::env>("env"),
          record::optional_text<&McpServerInput::url>("url"),
          record::optional_text_map<&McpServerInput::headers>("headers"),
          record::optional_flag<&McpServerInput::enabled>("enabled"),
          record::optional_nested<&McpServerInput::scope>("scope", activation_scope_record()),
      });
  return shape;
}

// Absent and empty values are left out here, unlike in the server file. This lets the JSON be fed
// back to upsert, which refuses even an empty headers map for a stdio server.
Json McpServerRecord::to_json() const {
  Json j{{"id", id},
         {"label", label},
         {"level", level_text(level)},
         {"transport", transport},
         {"enabled", enabled},
         {"scope", scope.to_json()},
         {"createdAt", created_at},
         {"updatedAt", created_at}};
  if (project_path) j["projectPath"] = *project_path;
  if (path) j["path"] = *path;
  if (description) j["description"] = *description;
  if (command) j["command"] = *command;
  if (!args.empty()) j["args"] = args;
  if (!env.empty()) j["env"] = env;
  if (url) j["url"] = *url;
  if (!headers.empty()) j["headers"] = headers;
  return j;
}

namespace norquil {

// path and file stay unset, as nothing on disk backs this record. Only the enabled flag varies
// between calls.
McpServerRecord record(bool enabled) {
  McpServerRecord r;
  r.id = std::string(kBuiltinMcpId);
  r.label = "Norquil";
  r.level = CapabilityLevel::global;
  r.transport = "http";
  r.url = std::string(kBuiltinUrl);
  r.enabled = enabled;
  r.scope = global_scope();
  r.created_at = "2026-10-03T00:00:00Z";
  return r;
}

}  // namespace norquil

// folder_project chooses the folder and the project whose flags are pruned; state_project chooses
// the project whose flags are read. A caller may therefore list one folder with the flags of
// another project.
std::vector<McpServerRecord> McpServerRegistry::scan_level(CapabilityLevel level,
                                                           const std::optional<std::string>& folder_project,
                                                           const std::optional<std::string>& state_project) {
  const fs::path folder = capability_dir(level, folder_project, "servers");
  const std::optional<std::string> record_project =
      level == CapabilityLevel::project ? normalized_project(folder_project) : std::nullopt;
  std::vector<McpServerRecord> out;
  std::set<std::string> ids;
  for (auto& path : sorted_files(folder, "json")) {
    auto text = read_document(path, kServerFileLimit);
    // A file that gives no text is passed over, so one bad file does not make the whole level
    // fail.
    if (!text) continue;
    auto config = mcp_config_record().from_text(*text);
    // The id comes from the content, not from the file name. If a.json and b.json both say "x",
    // the one that sorted_files yields first wins and the other is skipped. A file that claims the
    // built-in id is ignored, so it cannot stand in for the built-in record.
    if (!config || config->id == kBuiltinMcpId || !valid_mcp_id(config->id) || ids.contains(config->id)) continue;
    ids.insert(config->id);
    McpServerRecord r;
    // ids already has its own copy of the id, so the config can be moved from; later lines must
    // use r.id.
    r.id = std::move(config->id);
    r.label = std::move(config->label);
    r.level = level;
    r.project_path = record_project;
    r.path = path_text(path);
    r.description = std::move(config->description);
    r.transport = std::move(config->transport);
    r.command = std::move(config->command);
    r.args = std::move(config->args);
    r.env = std::move(config->env);
    r.url = std::move(config->url);
    r.headers = std::move(config->headers);
    r.enabled = state_.enabled(kKind, level, r.id, state_project);
    r.scope = record_project ? project_scope(*record_project) : global_scope();
    r.created_at = file_timestamp(path);
    // Moved last, because path_text and file_timestamp above still need the path.
    r.file = std::move(path);
    out.push_back(std::move(r));
  }
  if (level == CapabilityLevel::global) {
    out.push_back(norquil::record(state_.enabled(kKind, level, kBuiltinMcpId, state_project)));
    // The built-in id must be in the set before prune runs, or its flag would be dropped as that
    // of a vanished server.
    ids.insert(std::string(kBuiltinMcpId));
  }
  // Pruning happens on reads too, so a plain lookup or list can change the state. It must wait
  // until the loop has gathered all ids.
  state_.prune(kKind, level, folder_project, ids);
  sort_by_name_then_id(out, [](const McpServerRecord& r) -> const std::string& { return r.label; });
  return out;
}

std::optional<McpServerRecord> McpServerRegistry::find(std::string_view id, std::optional<CapabilityLevel> level,
                                                       const std::optional<std::string>& project) {
  // Passes scan_level to the shared lookup as a callback, so each find reads the files again and
  // prunes as it goes.
  return find_at_levels(id, level, project, [this](auto... a) { return scan_level(a...); });
}

std::vector<McpServerRecord> McpServerRegistry::list(CapabilityLevel level, const std::optional<std::string>& project) {
  // The folder is taken from the path as given, while the flags are read under its normalised
  // form.
  return scan_level(level, project, normalized_project(project));
}

std::vector<McpServerRecord> McpServerRegistry::active_for(const std::optional<std::string>& project) {
  return active_at_levels(
      project, [this](auto... a) { return scan_level(a...); },
      [](const McpServerRecord& r) -> const std::string& { return r.label; },
      kBuiltinMcpId);
}

std::optional<McpServerRecord> McpServerRegistry::set_enabled(std::string_view id, bool enabled,
                                                              std::optional<CapabilityLevel> level,
                                                              const std::optional<std::string>& project) {
  return set_enabled_at_levels(state_, kKind, id, enabled, level, project,
                               [this](auto... a) { return find(a...); });
}

std::optional<McpServerRecord> McpServerRegistry::set_scope(std::string_view id, const ActivationScope&) {
  if (is_builtin(id)) throw Error(kBuiltinRefusal);
  return find(id, std::nullopt, std::nullopt);
}

// Lays the input over the stored server, checks the merged result as a whole and writes it. With a
// stored http server and an input of just id and label, the url, headers and description stay and
// the label changes.
McpServerRecord McpServerRegistry::upsert(const McpServerInput& input) {
  const std::string id(unicode::trim_whitespace(input.id));
  if (id == kBuiltinMcpId) throw Error(kBuiltinRefusal);
  const CapabilityLevel level = parse_level(input.level);
  const std::optional<std::string> project = project_or_none(input.project_path);
  // A blank path has become none by now, so it is refused here, before any lookup.
  if (level == CapabilityLevel::project && !project) {
    throw Error("CAPABILITY_INVALID: projectPath is required for project MCP servers");
  }
  const auto existing = find(id, level, project);
  // The other servers of the level are needed for the name clash and the limit below.
  const auto servers = scan_level(level, project, project);

  McpConfig c;
  c.id = id;
  // A new server without a transport gets empty text, skips both branches below and is refused by
  // check_server.
  c.transport = input.transport ? *input.transport : existing ? existing->transport : std::string();
  if (input.label && !unicode::is_blank(*input.label)) {
    c.label = std::string(unicode::trim_whitespace(*input.label));
  } else {
    c.label = existing ? existing->label : id;
  }
  for (const auto& s : servers) {
    // Skipping the server itself lets an update keep its own label. The built-in label is not
    // reserved.
    if (s.id == kBuiltinMcpId || s.id == id) continue;
    if (equals_ignore_ascii_case(s.label, c.label)) {
      throw Error("MCP_INVALID: a server with this name already exists at this level");
    }
  }
  // Null for a new server and when the transport changes, so a switch from stdio to http takes
  // over no command, args or env. It points into existing, which must stay unchanged while same is
  // used. Label and description do not depend on it.
  const McpServerRecord* same = existing && existing->transport == c.transport ? &*existing : nullptr;
  if (input.description && !unicode::is_blank(*input.description)) {
    c.description = std::string(unicode::trim_whitespace(*input.description));
  } else if (existing) {
    // A blank description counts as not given, so the stored one stays.
    c.description = existing->description;
  }
  if (c.transport == "stdio") {
    // Mere presence is refused here, even an empty headers map; check_server sees only the merged
    // values and could not tell.
    if (input.url || input.headers) throw Error("MCP_INVALID: a stdio server must not set url or headers");
    if (input.command && !unicode::is_blank(*input.command)) {
      c.command = std::string(unicode::trim_whitespace(*input.command));
    } else if (same) {
      c.command = same->command;
    }
    // A given list replaces the stored one whole; entries are not merged.
    c.args = input.args ? *input.args : same ? same->args : std::vector<std::string>{};
    c.env = input.env ? *input.env : same ? same->env : std::map<std::string, std::string>{};
  } else if (c.transport == "http") {
    if (input.command || input.args || input.env) {
      throw Error("MCP_INVALID: an http server must not set command, args or env");
    }
    if (input.url && !unicode::is_blank(*input.url)) {
      c.url = std::string(unicode::trim_whitespace(*input.url));
    } else if (same) {
      c.url = same->url;
    }
    c.headers = input.headers ? *input.headers : same ? same->headers : std::map<std::string, std::string>{};
  }
  // Runs on the merged config, so values kept from the stored file must pass too, and before any
  // folder is made, so a refused input leaves no trace on disk.
  check_server(c);
  // With 127 servers a new one is accepted, with 128 it is refused; updates still work on a full
  // level.
  if (!existing && count_without_builtin(servers) >= kMcpServersPerLevel) {
    throw Error("MCP_INVALID: at most 128 MCP servers");
  }

  const fs::path folder = capability_dir(level, project, "servers");
  create_folders(folder, kServerFolderMode);
  // A server is updated in its own file, whatever that file is called; a new server gets
  // <id>.json, never over a file that is there already (it is someone's, readable or not).
  fs::path path;
  if (existing && !existing->file.empty()) {
    path = existing->file;
  } else {
    path = folder / (id + ".json");
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a file that is
    // there.
    if (fs::exists(fs::symlink_status(path, ec))) {
      throw Error(fmt::format("MCP_INVALID: destination already exists: {}", path.native()));
    }
  }
  write_server_file(path, c);
  // Set after the write, so a failed write leaves the flag alone, and before find, which reads it
  // into the returned record.
  if (input.enabled) state_.set_enabled(kKind, level, id, project, *input.enabled);
  auto saved = find(id, level, project);
  if (!saved) throw Error("MCP_INVALID: saved server was not found");
  return std::move(*saved);
}

bool McpServerRegistry::remove(std::string_view id, std::optional<CapabilityLevel> level,
                               const std::optional<std::string>& project) {
  if (is_builtin(id)) throw Error(kBuiltinRefusal);
  auto r = find(id, level, project);
  if (!r) return false;
  std::error_code ec;
  // The error code overload reports failure through ec instead of throwing.
  if (!r->file.empty()) fs::remove(r->file, ec);
  // Called only for its pruning, which drops the flag of the removed server. It uses the level and
  // project of the record found, since the caller may have left the level open.
  scan_level(r->level, r->project_path, r->project_path);
  return true;
}

// Moves a server to another level or project, with a suffixed id or label where the destination
// already uses the old one. All checks on id, limit and content come before the first change on
// disk.
McpServerRecord McpServerRegistry::transfer(std::string_view id, const CapabilityTarget& from,
                                            const CapabilityTarget& to) {
  if (is_builtin(id)) throw Error(kBuiltinRefusal);
  auto source = find(id, from.level, from.project);
  // Comes before the same-place shortcut, so an unknown id is an error even when nothing would
  // move.
  if (!source) throw Error(fmt::format("MCP_INVALID: unknown MCP server \"{}\"", id));
  if (same_place(from, to)) return std::move(*source);
  if (source->file.empty()) throw Error("MCP_INVALID: server has no configuration file");

  const auto destination = scan_level(to.level, to.project, to.project);
  // The limit leaves room for the newcomer: 127 servers pass, 128 do not.
  if (count_without_builtin(destination) > kMcpServersPerLevel - 1) throw Error("MCP_INVALID: at most 128 MCP servers");
  std::set<std::string> taken_ids, taken_labels;
  for (const auto& r : destination) {
    // Lower case matters because "Files.json" and "files.json" are one file on a file system that
    // ignores case.
    taken_ids.insert(unicode::to_lower(r.id));
    taken_labels.insert(unicode::to_lower(r.label));
  }
  auto new_id = suffixed_capability_id(source->id, taken_ids, 64);
  if (!new_id) throw Error("MCP_INVALID: no free id at the destination");
  const std::string new_label = suffixed_display_name(source->label, taken_labels, kFieldMax);

  const std::string text =
      with_context(fmt::format("read {}", source->file.native()), [&] { return files::read_file(source->file); });
  auto config = mcp_config_record().from_text(text);
  // The file may have changed since find scanned it; a broken one stops here, before the
  // destination folder is made.
  if (!config) throw Error(fmt::format("parse {}", source->file.native()), {config.error()});

  const fs::path folder = capability_dir(to.level, to.project, "servers");
  const fs::path target = folder / (new_id->first + ".json");
  create_folders(folder, kServerFolderMode);
  // If neither id nor label has to change, the file is moved as it is and keeps its exact text.
  // Otherwise it is rendered anew under the new id.
  if (config->id == new_id->first && config->label == new_label) {
    move_capability_file(source->file, target);
  } else {
    config->id = new_id->first;
    config->label = new_label;
    if (config->label.size() > kFieldMax) throw too_long("label");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      throw Error(fmt::format("MCP_INVALID: destination already exists: {}", target.native()));
    }
    write_server_file(target, *config);
    // The source goes only after the new file is written, so a failed write leaves the server
    // where it was.
    fs::remove(source->file, ec);
  }
  // Carries the enabled value over to the new id and place. It must precede the find below, whose
  // scan reads that flag.
  set_moved_capability_state(state_, kKind, from.level, source->id, source->project_path, to.level, to.project,
                             new_id->first, source->enabled);
  auto moved = find(new_id->first, to.level, to.project);
  if (!moved) throw Error("MCP_INVALID: moved server was not found");
  return std::move(*moved);
}

}  // namespace kivo::capabilities
