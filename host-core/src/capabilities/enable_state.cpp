/*
 * Keeps on/off flags in a sorted map from key text to bool, loads it once in open and writes the
 * map back through save after changes. Lookups build the key text and search for it exactly, while
 * the bulk operations (disabled_ids, prune, forget, rename) walk the map and parse each key back
 * into its fields. Those two directions must agree on field names and level texts, or entries
 * would be stored that the walks cannot match. A load that fails leaves an empty map and a mark
 * that makes the first save move the old file away before writing.
 */
#include "capabilities/enable_state.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/logging.hpp"
#include "support/record_reader.hpp"
#include "support/time.hpp"

namespace kivo::capabilities {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::agent_capabilities";

// The level stays as text and is compared with level_text, so a key with an unknown level still
// parses but matches no capability.
struct StateKey {
  std::string kind;
  std::string level;
  std::string id;
  std::optional<std::string> project_path;
};

const record::Record<StateKey>& key_record() {
  static const record::Record<StateKey> shape("StateKey", {
                                                              record::text<&StateKey::kind>("kind"),
                                                              record::text<&StateKey::level>("level"),
                                                              record::text<&StateKey::id>("id"),
                                                              record::optional_text<&StateKey::project_path>("project_path"),
                                                          });
  return shape;
}

// Callers treat nullopt differently: prune and forget drop such an entry, disabled_ids skips it,
// and rename leaves it in place.
std::optional<StateKey> read_key(std::string_view text) {
  auto key = key_record().from_text(text);
  if (!key) return std::nullopt;
  return std::move(*key);
}

struct StateFile {
  Json values = Json::object();
};

const record::Record<StateFile>& file_record() {
  static const record::Record<StateFile> shape("StateFile", {record::any<&StateFile::values>("values").defaulted()});
  return shape;
}

// The entry of a project-level capability belongs to `project` (an absent project on both
// sides also counts).
bool same_project(const std::optional<std::string>& stored, const std::optional<std::string>& project) {
  // With only one side absent the answer is false, so an entry without a project never matches a
  // named project.
  if (!stored && !project) return true;
  return stored && project && same_path(*stored, *project);
}

// Whether a stored key names the capability `id` of this kind at this place: at the global level
// with any project (its overrides), at the project level for the same project only.
bool names_capability(const StateKey& k, std::string_view kind, CapabilityLevel level, std::string_view id,
                      const std::optional<std::string>& project) {
  if (k.kind != kind || k.level != level_text(level) || k.id != id) return false;
  return level == CapabilityLevel::global || same_project(k.project_path, project);
}

// "2026-01-02T03:04:05.678Z" as "20260102T030405678Z", for a name next to the file.
std::string file_stamp() {
  std::string out;
  for (char c : time::ms_to_ts(time::now_ms())) {
    if (c != '-' && c != ':' && c != '.') out += c;
  }
  return out;
}

}  // namespace

CapabilityState CapabilityState::open(const fs::path& data_dir, std::string_view kind) {
  CapabilityState state;
  state.path_ = data_dir / "agent-capabilities" / (std::string(kind) + ".json");
  std::optional<std::string> text;
  try {
    text = files::read_file_if_exists(state.path_);
  } catch (const Error&) {
    // A read error is kept apart from a missing file: only an existing file that failed to load
    // has to be moved away before the first write.
    state.set_aside_ = true;
    return state;
  }
  if (!text) return state;
  if (auto values = parse(*text)) {
    state.values_ = std::move(*values);
  } else {
    state.set_aside_ = true;
  }
  return state;
}

std::optional<std::map<std::string, bool>> CapabilityState::parse(std::string_view text) {
  auto file = file_record().from_text(text);
  if (!file || !file->values.is_object()) return std::nullopt;
  std::map<std::string, bool> out;
  for (auto& [k, v] : file->values.items()) {
    // One value that is not a boolean rejects the whole document. Skipping just that entry would
    // let the next save write the file without it, whereas nullopt makes open mark the file to be
    // set aside.
    if (!v.is_boolean()) return std::nullopt;
    out.emplace(k, v.get<bool>());
  }
  return out;
}

std::string CapabilityState::render(const std::map<std::string, bool>& values) {
  Json doc = Json::object();
  // Set explicitly so that an empty map is written as an empty object, which parse accepts.
  doc["values"] = Json::object();
  for (const auto& [k, v] : values) doc["values"][k] = v;
  // The replace handler substitutes invalid UTF-8 in a key, where the default handler would throw
  // and make the save fail.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Written by hand because the map compares keys as plain text: the field order and the absence of
// spaces are part of the identity. Kind "k" and id "a" without a project give
// {"kind":"k","level":...,"id":"a"}, and a project adds project_path at the end. An empty project
// path therefore makes a different key from no project.
std::string CapabilityState::key(std::string_view kind, CapabilityLevel level, std::string_view id,
                                 const std::optional<std::string>& project) {
  std::string out = "{\"kind\":";
  json::write_string(out, kind);
  out += ",\"level\":";
  json::write_string(out, level_text(level));
  out += ",\"id\":";
  json::write_string(out, id);
  if (project) {
    out += ",\"project_path\":";
    json::write_string(out, normalize_project_path(*project));
  }
  out += '}';
  return out;
}

std::optional<bool> CapabilityState::get(std::string_view kind, CapabilityLevel level, std::string_view id,
                                         const std::optional<std::string>& project) const {
  auto it = values_.find(key(kind, level, id, project));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// A project-level capability never falls back to a global entry. For a global one with a plain
// flag of false and an override of true for project P, P gets true and every project without an
// override gets false.
bool CapabilityState::enabled(std::string_view kind, CapabilityLevel level, std::string_view id,
                              const std::optional<std::string>& project) const {
  if (level == CapabilityLevel::project) return get(kind, level, id, project).value_or(true);
  if (project) {
    if (auto override_flag = get(kind, level, id, project)) return *override_flag;
  }
  return get(kind, level, id, std::nullopt).value_or(true);
}

void CapabilityState::set_enabled(std::string_view kind, CapabilityLevel level, std::string_view id,
                                  const std::optional<std::string>& project, bool enabled_flag) {
  const std::string k = key(kind, level, id, project);
  // These entries have true as their default, so switching on means erasing and only false is
  // stored.
  if (level == CapabilityLevel::project || !project) {
    if (enabled_flag) {
      values_.erase(k);
    } else {
      values_[k] = false;
    }
  } else if (enabled_flag == enabled(kind, CapabilityLevel::global, id, std::nullopt)) {
    // An override equal to the global flag is redundant. With the global flag false, setting P to
    // true stores true, and setting P back to false erases the entry, so P follows the global flag
    // again. Changing the global flag itself leaves stored overrides untouched.
    values_.erase(k);
  } else {
    values_[k] = enabled_flag;
  }
  save();
}

std::vector<std::string> CapabilityState::disabled_ids(std::string_view kind, CapabilityLevel level) const {
  std::vector<std::string> out;
  for (const auto& [text, value] : values_) {
    if (value) continue;
    auto k = read_key(text);
    // Entries with a project path are left out, so a global capability that is off only in one
    // project is not listed.
    if (!k || k->kind != kind || k->level != level_text(level) || k->project_path) continue;
    out.push_back(std::move(k->id));
  }
  // Map order is the order of the key texts, which can differ from that of the ids: "a b" comes
  // before "a" there, because a space sorts before the closing quote.
  std::sort(out.begin(), out.end());
  return out;
}

void CapabilityState::prune(std::string_view kind, CapabilityLevel level, const std::optional<std::string>& project,
                            const std::set<std::string>& existing) {
  const std::optional<std::string> normalized =
      project ? std::optional<std::string>(normalize_project_path(*project)) : std::nullopt;
  bool removed = false;
  for (auto it = values_.begin(); it != values_.end();) {
    const auto k = read_key(it->first);
    bool drop;
    if (!k) {
      // A key that does not parse belongs to no capability, so it goes whatever kind and level are
      // being pruned.
      drop = true;
    } else if (k->kind != kind || k->level != level_text(level) || existing.contains(k->id)) {
      drop = false;
    } else if (level == CapabilityLevel::global) {
      drop = true;  // a vanished global capability takes its overrides along
    } else {
      // Without a given project, the entries of every project count, so `existing` must then cover
      // all projects. With one, other projects' entries stay, but an entry lacking a path goes
      // too.
      drop = !k->project_path || !normalized || same_path(*k->project_path, *normalized);
    }
    if (drop) {
      it = values_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) save();
}

void CapabilityState::forget(std::string_view kind, CapabilityLevel level, std::string_view id,
                             const std::optional<std::string>& project) {
  bool removed = false;
  for (auto it = values_.begin(); it != values_.end();) {
    const auto k = read_key(it->first);
    // At the global level names_capability ignores the project, so this takes the plain flag and
    // all overrides together. Unparsable keys are dropped along the way.
    if (!k || names_capability(*k, kind, level, id, project)) {
      it = values_.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) save();
}

void CapabilityState::rename(std::string_view kind, CapabilityLevel level, std::string_view old_id,
                             const std::optional<std::string>& project, std::string_view new_id) {
  if (old_id == new_id) return;
  std::vector<std::pair<std::string, bool>> moved;
  for (auto it = values_.begin(); it != values_.end();) {
    const auto k = read_key(it->first);
    if (k && names_capability(*k, kind, level, old_id, project)) {
      // The new key uses the entry's own project path, not the argument, so each override stays
      // with its project. Entries are added after the loop, so the walk never meets one it has
      // just inserted.
      moved.emplace_back(key(kind, level, new_id, k->project_path), it->second);
      it = values_.erase(it);
    } else {
      ++it;
    }
  }
  if (moved.empty()) return;
  // A flag already stored under the new id for the same project is overwritten by the moved one.
  for (auto& [k, v] : moved) values_[std::move(k)] = v;
  save();
}

void CapabilityState::save() {
  const fs::path dir = path_.parent_path();
  if (auto ec = files::create_private_dirs(dir)) throw Error(ec.message());
  if (set_aside_) {
    fs::path aside = path_;
    aside += ".unreadable-" + file_stamp();
    // rename would silently replace an existing file, so a free name is sought first, with -2, -3
    // and so on appended. symlink_status does not follow links, so a dangling link also counts as
    // taken.
    for (int n = 2; fs::exists(fs::symlink_status(aside)); ++n) {
      aside = path_;
      aside += fmt::format(".unreadable-{}-{}", file_stamp(), n);
    }
    // ENOENT means the file has vanished since it was loaded, which leaves nothing to preserve,
    // and the save goes on.
    if (::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      // Copied at once, because building the message could change errno.
      const int err = errno;
      throw os_error(err, fmt::format("failed to set aside unreadable {}", path_.native()));
    }
    log::warn(kLogTarget, "set aside an unreadable enable-state file",
              {{"path", path_text(path_)}, {"moved_to", path_text(aside)}});
    // Cleared only after the move, so a failed one throws with the mark still set and the next
    // save tries again before writing over the file.
    set_aside_ = false;
  }
  files::write_atomic(path_, render(values_));
}

void set_moved_capability_state(CapabilityState& state, std::string_view kind, CapabilityLevel source_level,
                                std::string_view source_id, const std::optional<std::string>& source_project,
                                CapabilityLevel destination_level,
                                const std::optional<std::string>& destination_project,
                                std::string_view destination_id, bool enabled) {
  // Forgetting comes first: if source and destination share a key, the reverse order would erase
  // the flag just set. Both steps can save, so the file may be written twice.
  state.forget(kind, source_level, source_id, source_project);
  // Dropping the project for a global destination sets the plain global flag; passing it on would
  // create an override for that project alone.
  state.set_enabled(kind, destination_level, destination_id,
                    destination_level == CapabilityLevel::project ? destination_project : std::nullopt, enabled);
}

}  // namespace kivo::capabilities
