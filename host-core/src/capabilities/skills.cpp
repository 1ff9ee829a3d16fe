/*
 * Turns the Markdown documents in a level's folder into skill records, and creates, changes, syncs
 * and removes those documents. The folder decides what exists: scan_level parses it, and the
 * lookups build their records through it. The on/off flags live apart in `state_` under the
 * skill's id, so a write that changes the id must also rename the flags, and do so before the next
 * scan. Creating and updating go through a plan that renders the document and settles its id
 * before any document is written; after the write the skill is looked up again, so callers get
 * what the disk really gives.
 */
#include "capabilities/skills.hpp"

#include <sys/stat.h>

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

constexpr std::string_view kSkillKind = "skills";

// A front matter value takes one line; a break inside a name would end it and let the rest pass as
// another key or as the closing dashes. Each break character becomes one space, so with
// `carriage_returns` a CR LF pair gives two.
std::string fold_line_breaks(std::string_view text, bool carriage_returns) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || (carriage_returns && c == '\r')) c = ' ';
  }
  return out;
}

// identify_skill rejects a document with a blank body, so a skill created without text needs some.
std::string default_body(std::string_view name) {
  return fmt::format("# {}\n\nDescribe the steps the agent should follow when this skill applies.\n", name);
}

// A link whose target is gone still counts as existing, since it occupies the name.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// No level means global. A project is required only at the project level, but one that is given is
// returned for the global level too.
std::pair<CapabilityLevel, std::optional<std::string>> level_and_project(const UserSkillInput& input) {
  const CapabilityLevel level = parse_level(input.level.value_or("global"));
  std::optional<std::string> project = project_or_none(input.project_path);
  if (level == CapabilityLevel::project && !project) {
    throw Error("CAPABILITY_INVALID: projectPath is required for project skills");
  }
  return {level, std::move(project)};
}

// The id `notes` gives `notes/SKILL.md` for a package and `notes.md` otherwise.
fs::path skill_document_path(const fs::path& folder, std::string_view id, bool package) {
  return package ? folder / std::string(id) / "SKILL.md" : folder / (std::string(id) + ".md");
}

// The record holds a single timestamp, so both times show it. A missing project path or
// description leaves its key out instead of writing null.
Json UserSkillRecord::to_json() const {
  Json j{{"id", id},
         {"name", name},
         {"level", level_text(level)},
         {"enabled", enabled},
         {"scope", scope.to_json()},
         {"source", "imported"},
         {"path", path},
         {"sizeBytes", size_bytes},
         {"createdAt", created_at},
         {"updatedAt", created_at}};
  if (project_path) j["projectPath"] = *project_path;
  if (description) j["description"] = *description;
  return j;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const record::Record<UserSkillInput>& user_skill_input_record() {
  static const record::Record<UserSkillInput> shape(
      "UserSkillInput", {
                            record::optional_text<&UserSkillInput::id>("id"),
                            record::optional_text<&UserSkillInput::name>("name"),
                            record::optional_text<&UserSkillInput::level>("level"),
                            record::optional_text<&UserSkillInput::project_path>("projectPath"),
                            record::optional_text<&UserSkillInput::description>("description"),
                            record::optional_text<&UserSkillInput::body>("body"),
                            record::optional_flag<&UserSkillInput::enabled>("enabled"),
                            record::optional_nested<&UserSkillInput::scope>("scope", activation_scope_record()),
                            record::optional_text<&UserSkillInput::mode>("mode"),
                            record::optional_text<&UserSkillInput::shape>("shape"),
                        });
  return shape;
}

// The body is trimmed and ends in exactly one line break; a blank description gets no line. The
// name `Notes` with the body ` x ` gives the lines `---`, `name: Notes`, `---` and `x`.
std::string render_skill_document(std::string_view name, const std::optional<std::string>& description,
                                  std::string_view body) {
  std::string out = "---\nname: " + fold_line_breaks(name, false) + "\n";
  if (description && !unicode::is_blank(*description)) out += "description: " + fold_line_breaks(*description, false) + "\n";
  out += "---\n";
  out += unicode::trim_whitespace(body);
  out += '\n';
  return out;
}

// Leading breaks are dropped first, so that exactly one blank line separates the new header from
// the text. `prefix` carries a byte order mark, which has to stay at the very start. `name` must
// already be free of line breaks.
std::string with_fresh_frontmatter(std::string_view prefix, std::string_view document, std::string_view name) {
  while (!document.empty() && (document.front() == '\r' || document.front() == '\n')) document.remove_prefix(1);
  return fmt::format("{}---\nname: {}\n---\n\n{}", prefix, name, document);
}

// Goes through the header line by line and replaces only the name. Other header lines and
// everything from the closing dashes on are copied byte for byte, so keys unknown here survive a
// rename. A document without a complete header gets a new one in front.
std::string rewrite_document_name(std::string_view document, std::string_view name_in) {
  const std::string name = fold_line_breaks(name_in, true);
  std::string_view prefix;
  std::string_view rest = document;
  // The UTF-8 byte order mark is set aside; left in place, it would keep the first line from
  // matching the dashes.
  if (rest.starts_with("\xEF\xBB\xBF")) {
    prefix = rest.substr(0, 3);
    rest.remove_prefix(3);
  }
  // Strips the line ending and outer blanks, so `---` followed by CR LF counts as a delimiter as
  // well.
  auto line_core = [](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return unicode::trim_whitespace(line);
  };
  const size_t first_end = rest.find('\n');
  if (first_end == std::string_view::npos || line_core(rest.substr(0, first_end)) != "---") {
    return with_fresh_frontmatter(prefix, rest, name);
  }
  std::string out(prefix);
  out += "---\n";
  bool named = false;
  size_t pos = first_end + 1;
  while (pos < rest.size()) {
    const size_t end = rest.find('\n', pos);
    const size_t next = end == std::string_view::npos ? rest.size() : end + 1;
    const std::string_view line = rest.substr(pos, next - pos);
    if (line_core(line) == "---") {
      // No name line came before the closing dashes, so one is added as the last header line.
      if (!named) out += "name: " + name + "\n";
      out += rest.substr(pos);
      return out;
    }
    pos = next;
    // An indented line belongs to a nested value; a `name:` in it is not the skill's name and is
    // copied unchanged.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      out += line;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && equals_ignore_ascii_case(unicode::trim_whitespace(line.substr(0, colon)), "name")) {
      // The first name line is replaced where it stands and later ones are dropped, so one
      // remains. The key may be written `Name :`, since it is trimmed and compared ignoring case.
      if (!named) out += "name: " + name + "\n";
      named = true;
      continue;
    }
    out += line;
  }
  // Reached when the header is never closed. What was gathered in `out` is discarded, and the
  // whole text, its opening dashes included, goes below a new header.
  return with_fresh_frontmatter(prefix, rest, name);
}

std::optional<SkillIdentity> identify_skill(std::string_view text, const fs::path& path) {
  return identify_skill(parse_front_matter(text), path);
}

// The one rule for name, id and description: scans, imports and plans all use it, so a plan can
// tell in advance what a scan will find. Gives nothing for a blank body, an empty name or an
// invalid id.
std::optional<SkillIdentity> identify_skill(const FrontMatter& fm, const fs::path& path) {
  if (unicode::is_blank(fm.body)) return std::nullopt;
  const std::string* fm_name = fm.find("name");
  // The file stem is used only when the header has no name key; a name that clips to nothing is
  // not replaced by the stem and makes the document no skill.
  std::string name = clip(fm_name ? std::string_view(*fm_name) : std::string_view(path_stem_for_id(path)), kSkillNameMax);
  if (name.empty()) return std::nullopt;
  std::string id = capability_id(name, path, kSkillIdMax);
  if (!valid_capability_id(id, kSkillIdMax)) return std::nullopt;
  std::optional<std::string> description;
  if (const std::string* d = fm.find("description")) {
    std::string clipped = clip(*d, kSkillDescriptionMax);
    if (!clipped.empty()) description = std::move(clipped);
  }
  return SkillIdentity{std::move(name), std::move(id), std::move(description)};
}

// `folder_project` picks the folder and `state_project` the flags, so the two can be given in
// different forms. When `bodies` is set, it receives the text of each listed skill by path.
// Documents that give no skill are passed over without an error.
std::vector<UserSkillRecord> UserSkillRegistry::scan_level(CapabilityLevel level,
                                                           const std::optional<std::string>& folder_project,
                                                           const std::optional<std::string>& state_project,
                                                           std::map<fs::path, std::string>* bodies) {
  const fs::path folder = capability_dir(level, folder_project, kSkillKind);
  std::vector<fs::path> candidates = sorted_files(folder, "md");
  {
    std::error_code ec;
    // A folder that is missing or cannot be opened sets `ec`, and the loop then adds no candidates
    // instead of failing.
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // The entry's own type where the listing gave it; a link is followed.
      std::error_code st;
      // Because links are followed, a package imported as a link is found like a real folder.
      if (!it->is_directory(st)) continue;
      fs::path doc = it->path() / "SKILL.md";
      if (fs::is_regular_file(doc, st)) candidates.push_back(std::move(doc));
    }
  }
  // When two documents give the same id, the first path wins; sorting both kinds of candidate
  // together makes that choice the same on each scan. If `a.md` and `b.md` both give `notes`,
  // `a.md` is listed.
  std::sort(candidates.begin(), candidates.end());

  // Set only at the project level; a project passed along with the global level does not reach the
  // records.
  const std::optional<std::string> record_project =
      level == CapabilityLevel::project ? normalized_project(folder_project) : std::nullopt;
  std::vector<UserSkillRecord> out;
  std::set<std::string> ids;
  for (auto& path : candidates) {
    auto text = read_document(path, kSkillDocumentLimit);
    if (!text) continue;
    FrontMatter fm = parse_front_matter(*text);
    auto identity = identify_skill(fm, path);
    if (!identity || ids.contains(identity->id)) continue;
    // Copied into the set before the id is moved into the record below.
    ids.insert(identity->id);
    UserSkillRecord r;
    r.id = std::move(identity->id);
    r.name = std::move(identity->name);
    r.level = level;
    r.project_path = record_project;
    r.description = std::move(identity->description);
    r.enabled = state_.enabled(kSkillKind, level, r.id, state_project);
    r.scope = record_project ? project_scope(*record_project) : global_scope();
    r.path = path_text(path);
    r.size_bytes = text->size();
    r.created_at = file_timestamp(path);
    // A skill document directly in the level folder is no package, the same rule that transfer
    // uses.
    r.package = is_skill_document_name(path.filename().native()) && path.parent_path() != folder;
    if (bodies) bodies->insert_or_assign(path, std::move(fm.body));
    // Moved last, since the lines above still read the path.
    r.file = std::move(path);
    out.push_back(std::move(r));
  }
  // The state is pruned against the ids just found, so a scan is not a pure read. Code that
  // changes an id has to rename the flags before it scans again.
  state_.prune(kSkillKind, level, folder_project, ids);
  sort_by_name_then_id(out, [](const UserSkillRecord& r) -> const std::string& { return r.name; });
  return out;
}

std::optional<UserSkillRecord> UserSkillRegistry::find(std::string_view id, std::optional<CapabilityLevel> level,
                                                       const std::optional<std::string>& project) {
  // Passes on whatever arguments the level lookup supplies, so the lookup decides which levels are
  // scanned and in what order.
  return find_at_levels(id, level, project, [this](auto... a) { return scan_level(a...); });
}

std::vector<UserSkillRecord> UserSkillRegistry::list(CapabilityLevel level, const std::optional<std::string>& project) {
  // The folder is chosen with the project as given, the flags with its normalized form.
  return scan_level(level, project, normalized_project(project));
}

std::optional<std::pair<UserSkillRecord, std::string>> UserSkillRegistry::read(std::string_view id,
                                                                               std::optional<CapabilityLevel> level,
                                                                               const std::optional<std::string>& project) {
  auto r = find(id, level, project);
  if (!r) return std::nullopt;
  // Read again after the scan, so the size is checked again too: the file may have changed in
  // between. Only the body is returned, without the front matter.
  std::string text = files::read_file(r->file);
  if (text.size() > kSkillDocumentLimit) throw Error("SKILL_INVALID: document exceeds 131072 bytes");
  FrontMatter fm = parse_front_matter(text);
  return std::pair{std::move(*r), std::move(fm.body)};
}

std::vector<UserSkillRecord> UserSkillRegistry::active_for(const std::optional<std::string>& project) {
  return active_at_levels(
      project, [this](auto... a) { return scan_level(a...); },
      [](const UserSkillRecord& r) -> const std::string& { return r.name; });
}

std::optional<UserSkillRecord> UserSkillRegistry::set_enabled(std::string_view id, bool enabled,
                                                              std::optional<CapabilityLevel> level,
                                                              const std::optional<std::string>& project) {
  return set_enabled_at_levels(state_, kSkillKind, id, enabled, level, project,
                               [this](auto... a) { return find(a...); });
}

// A record's scope is worked out from its level and project on each scan, so there is nothing to
// store; the current record is returned.
std::optional<UserSkillRecord> UserSkillRegistry::set_scope(std::string_view id, const ActivationScope&) {
  return find(id, std::nullopt, std::nullopt);
}

// Writes no document: each rule is checked here and throws, and the caller gets a finished text
// and path.
UserSkillRegistry::DocumentPlan UserSkillRegistry::plan_create(const UserSkillInput& input) {
  const auto [level, project] = level_and_project(input);
  const fs::path folder = capability_dir(level, project, kSkillKind);
  const std::string name = clip(input.name.value_or(""), kSkillNameMax);
  if (name.empty()) throw Error("SKILL_INVALID: name is required");
  // A given id that is not valid is ignored and the name is slugged instead.
  const std::string id =
      input.id && valid_capability_id(*input.id, kSkillIdMax) ? *input.id : slugify(name, kSkillIdMax);
  if (!valid_capability_id(id, kSkillIdMax)) throw Error("SKILL_INVALID: invalid id");

  const auto records = scan_level(level, project, project);
  for (const auto& r : records) {
    if (r.id == id || equals_ignore_ascii_case(r.name, name)) {
      throw Error("SKILL_INVALID: a skill with this name already exists at this level");
    }
  }
  if (records.size() >= kSkillsPerLevel) throw Error("SKILL_INVALID: at most 128 skills");

  const std::string body = input.body && !unicode::is_blank(*input.body) ? *input.body : default_body(name);
  std::optional<std::string> description;
  if (input.description) {
    std::string d = clip(*input.description, kSkillDescriptionMax);
    if (!d.empty()) description = std::move(d);
  }
  std::string document = render_skill_document(name, description, body);
  if (document.size() > kSkillDocumentLimit) throw Error("SKILL_INVALID: document exceeds 131072 bytes");

  const std::string shape = input.shape.value_or("");
  // Any other value, or none, gives a single file.
  const bool package = shape == "directory" || shape == "dir";
  fs::path path = skill_document_path(folder, id, package);
  // A scan names the skill from what is written; an id it would not give is refused before
  // anything is written, so no orphan document is left behind.
  const auto identity = identify_skill(document, path);
  if (!identity) throw Error("SKILL_INVALID: created skill was not found");
  if (identity->id != id) {
    throw Error(fmt::format("SKILL_INVALID: id `{}` does not match the id `{}` that the name gives", id, identity->id));
  }
  // A file of that name that the scan did not take as this skill is the user's: kept.
  if (exists_no_follow(path)) throw Error(fmt::format("SKILL_INVALID: destination already exists: {}", path.native()));
  // The old id is empty because a new skill has no flags to carry over.
  return DocumentPlan{std::move(path), std::move(document), level, project, "", id};
}

UserSkillRecord UserSkillRegistry::create(const UserSkillInput& input) {
  const DocumentPlan plan = plan_create(input);
  std::error_code ec;
  // For a package this makes the skill's own folder, for a single file the level folder.
  fs::create_directories(plan.path.parent_path(), ec);
  if (ec) throw Error(ec.message());
  with_context(fmt::format("write {}", plan.path.native()), [&] { write_document(plan.path, plan.document); });
  // Only an explicit false is stored, and before the lookup, so that the returned record shows it.
  if (input.enabled == false) state_.set_enabled(kSkillKind, plan.level, plan.id, plan.project, false);
  auto created = find(plan.id, plan.level, plan.project);
  if (!created) throw Error("SKILL_INVALID: created skill was not found");
  return std::move(*created);
}

// Fields missing from the input keep their present value. The file keeps its path even when a new
// name changes the id.
UserSkillRegistry::DocumentPlan UserSkillRegistry::plan_update(const UserSkillRecord& record,
                                                               const UserSkillInput& input) {
  const std::string text = files::read_file(record.file);
  const FrontMatter fm = parse_front_matter(text);
  std::string name;
  // A name that clips to nothing counts as not given.
  if (input.name && !clip(*input.name, kSkillNameMax).empty()) {
    name = clip(*input.name, kSkillNameMax);
  } else if (const std::string* current = fm.find("name")) {
    // Taken from the header and not from the record, whose name is clipped, so an update of other
    // fields does not shorten a long name.
    name = *current;
  } else {
    name = record.name;
  }
  std::optional<std::string> description = record.description;
  if (input.description) {
    std::string d = clip(*input.description, kSkillDescriptionMax);
    // A description that is given but empty removes the present one; only a missing field keeps
    // it.
    description = d.empty() ? std::nullopt : std::optional<std::string>(std::move(d));
  }
  // A body that is given but blank is an error, not a request to keep the old one.
  const std::string body = input.body ? *input.body : fm.body;
  if (unicode::is_blank(body)) throw Error("SKILL_INVALID: document is empty");
  std::string document = render_skill_document(name, description, body);
  if (document.size() > kSkillDocumentLimit) throw Error("SKILL_INVALID: document exceeds 131072 bytes");

  // A new name can give the skill a new id; one that another skill of the level holds would
  // hide one of the two, so it is refused before writing.
  const auto identity = identify_skill(document, record.file);
  std::string new_id = identity ? identity->id : record.id;
  if (new_id != record.id) {
    // The skill itself cannot match here, since the scan still reads its old document and so its
    // old id.
    for (const auto& other : scan_level(record.level, record.project_path, record.project_path)) {
      if (other.id == new_id) throw Error("SKILL_INVALID: a skill with this name already exists at this level");
    }
  }
  return DocumentPlan{record.file, std::move(document), record.level, record.project_path, record.id,
                      std::move(new_id)};
}

std::optional<UserSkillRecord> UserSkillRegistry::update(std::string_view id, const UserSkillInput& input) {
  std::optional<CapabilityLevel> level;
  if (input.level) level = parse_level(*input.level);
  auto record = find(id, level, input.project_path);
  if (!record) return std::nullopt;
  const DocumentPlan plan = plan_update(*record, input);
  write_document(plan.path, plan.document);
  // The flags follow the skill to its new id.
  state_.rename(kSkillKind, plan.level, plan.old_id, plan.project, plan.id);
  if (input.enabled) state_.set_enabled(kSkillKind, plan.level, plan.id, plan.project, *input.enabled);
  return find(plan.id, level, plan.project);
}

// Adds or updates a skill together with its resources. Resources and document are staged together
// and committed once, so a refused resource stops the document too; the flags change only after
// the commit.
UserSkillRecord UserSkillRegistry::put_synced(const UserSkillInput& input, const std::vector<SkillPackageFile>& files,
                                              const std::function<bool(const SkillPackageFile& local)>& replaceable) {
  check_package_entries(files);
  std::optional<CapabilityLevel> level;
  if (input.level) level = parse_level(*input.level);
  const auto record = find(input.id.value_or(""), level, input.project_path);
  // An existing skill keeps its shape, as plan_update ignores the one in the input; the shape
  // matters only for a new skill.
  const DocumentPlan plan = record ? plan_update(*record, input) : plan_create(input);

  StagedWrites staged;
  if (!files.empty()) {
    // A new package's folder is made by the stage; an existing one must be a real folder.
    const std::optional<fs::path> root = record ? package_root(record->file, record->level, record->project_path)
                                         : is_skill_document_name(plan.path.filename().native())
                                             ? std::optional(plan.path.parent_path())
                                             : std::nullopt;
    if (!root) throw Error("SKILL_INVALID: package resources require a directory-shaped skill");
    stage_package_files(staged, *root, files, replaceable);
  }
  // The document last, so that a scan never finds the skill before its files are in place.
  fs::path target = plan.path;
  mode_t mode = 0644;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    // A linked document stays linked: the write goes to what it points at.
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }
  struct ::stat st {};
  // An existing file keeps its permissions and a new one gets 0644. The mask cuts off the file
  // type bits: a mode of 0100600 becomes 0600.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  const fs::path level_folder = capability_dir(plan.level, plan.project, kSkillKind);
  // A new package's folder may not exist yet, so staging starts from the level folder. An existing
  // document outside that folder's top level, be it in a package or behind a link, is staged from
  // the folder it really lies in.
  const fs::path stage_root = target.parent_path() == level_folder || !record ? level_folder : target.parent_path();
  staged.stage(stage_root, target, plan.document, mode);
  staged.commit();

  // Same order as in update: rename first, then the requested flag, then the lookup that scans.
  if (record) {
    state_.rename(kSkillKind, plan.level, plan.old_id, plan.project, plan.id);
    if (input.enabled) state_.set_enabled(kSkillKind, plan.level, plan.id, plan.project, *input.enabled);
  } else if (input.enabled == false) {
    state_.set_enabled(kSkillKind, plan.level, plan.id, plan.project, false);
  }
  auto written = find(plan.id, plan.level, plan.project);
  if (!written) throw Error("SKILL_INVALID: created skill was not found");
  return std::move(*written);
}

bool UserSkillRegistry::remove(std::string_view id, std::optional<CapabilityLevel> level,
                               const std::optional<std::string>& project) {
  auto record = find(id, level, project);
  if (!record) return false;
  std::error_code ec;
  const fs::path root = record->file.parent_path();
  if (record->package && fs::is_symlink(root, ec)) {
    // A linked package: the link goes, the folder it points to is the user's.
    fs::remove(root, ec);
  } else {
    // If the document is a link, only the link is deleted, not the file behind it.
    fs::remove(record->file, ec);
  }
  // The result is dropped; the lookup is made for its scan, which prunes the flags against the
  // skills that remain.
  find(record->id, record->level, record->project_path);
  return true;
}

}  // namespace kivo::capabilities
