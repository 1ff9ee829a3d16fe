// Bringing skills into a level: import from anywhere on disk (copy or link, file or folder),
// and transfer of an existing skill to another level or project.
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "capabilities/capability_files.hpp"
#include "capabilities/skills.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"

namespace kivo::capabilities {

namespace fs = std::filesystem;

namespace {

// Serves both as the folder name given to capability_dir and as the key of the on/off state.
constexpr std::string_view kSkillTransferKind = "skills";

// A link whose target is gone counts as absent, and so does a path that cannot be examined; the
// file import therefore also asks whether the destination is a link.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The text of a document being imported or moved; not UTF-8 is a read error.
std::string read_text(const fs::path& path) {
  std::string text = with_context(fmt::format("read {}", path.native()), [&] { return files::read_file(path); });
  if (!unicode::is_valid_utf8(text)) {
    throw Error(fmt::format("read {}", path.native()), {"stream did not contain valid UTF-8"});
  }
  return text;
}

// A scan keeps one document per id, so a second one with the same id would stay hidden. Ids are
// compared exactly, names ignoring ASCII case.
void refuse_duplicate(const std::vector<UserSkillRecord>& records, std::string_view id, std::string_view name) {
  for (const auto& r : records) {
    if (r.id == id || equals_ignore_ascii_case(r.name, name)) {
      throw Error("SKILL_INVALID: a skill with this name already exists at this level");
    }
  }
}

// Both texts as project paths, compared ignoring ASCII case.
bool same_document(std::string_view a, std::string_view b) {
  return equals_ignore_ascii_case(normalize_project_path(a), normalize_project_path(b));
}

// The parent is compared as path text and must be the direct one: in the folder F, `F/a` may go,
// but neither F itself nor `F/a/b`.
void remove_tree_in(const fs::path& parent, const fs::path& path) {
  // A recursive delete only ever removes an entry of the folder it means to delete in.
  if (path.parent_path() != parent) {
    throw Error(fmt::format("remove {}: not inside {}", path.native(), parent.native()));
  }
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) throw Error(fmt::format("remove {}: {}", path.native(), ec.message()));
}

}  // namespace

// Settles mode and shape, then checks the source, the name and the id. The id is worked out from
// the text and the future path just as a scan does it, so a skill that could not be found again is
// refused before it is linked or copied.
UserSkillRecord UserSkillRegistry::import(const fs::path& source_in, const UserSkillInput& input) {
  const std::string mode(unicode::trim_whitespace(input.mode.value_or("")));
  bool link;
  // A missing or blank mode means copy.
  if (mode.empty() || mode == "copy") {
    link = false;
  } else if (mode == "link" || mode == "symlink") {
    link = true;
  } else {
    throw Error(fmt::format("SKILL_INVALID: unknown import mode `{}`", mode));
  }
  bool folder_shape;
  std::error_code ec;
  // A given shape wins over what is on disk, and the branch for that shape then checks that the
  // source fits it. Without one, the source decides, links followed.
  if (input.shape) {
    const std::string shape(unicode::trim_whitespace(*input.shape));
    if (shape == "file") {
      folder_shape = false;
    } else if (shape == "directory" || shape == "dir") {
      folder_shape = true;
    } else {
      throw Error(fmt::format("SKILL_INVALID: unknown import shape `{}`", shape));
    }
  } else if (fs::is_directory(source_in, ec)) {
    folder_shape = true;
  } else if (fs::is_regular_file(source_in, ec)) {
    folder_shape = false;
  } else {
    throw Error("SKILL_INVALID: import source does not exist");
  }

  const auto [level, project] = level_and_project(input);
  const auto records = scan_level(level, project, project);
  // Refused once the level is full, as the import would add one more.
  if (records.size() >= kSkillsPerLevel) throw Error("SKILL_INVALID: at most 128 skills");
  const fs::path folder = capability_dir(level, project, kSkillTransferKind);
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message());

  std::string id;
  fs::path destination;
  fs::path source;
  if (folder_shape) {
    if (!fs::is_directory(source_in, ec)) throw Error("SKILL_INVALID: import directory source does not exist");
    // Resolved first, so a relative source or a link to a folder never gives a broken link.
    source = fs::canonical(source_in, ec);
    if (ec) throw Error("SKILL_INVALID: import directory source does not exist");
    // Nothing is followed: links inside the folder are refused, and the folder must fit the
    // limits of a package.
    try {
      // Run only for its checks; the list is dropped. Sizes are enough for the limits, so no
      // resource is loaded.
      collect_package_files(source, false);
    } catch (const Error& e) {
      // Only the prefix changes: `SKILL_LIMIT_EXCEEDED: skill package is too large` becomes
      // `SKILL_INVALID: skill package is too large`. Other errors pass unchanged.
      if (e.message().starts_with("SKILL_LIMIT_EXCEEDED: ")) {
        throw Error("SKILL_INVALID: " + e.message().substr(std::string_view("SKILL_LIMIT_EXCEEDED: ").size()));
      }
      throw;
    }
    const fs::path document = source / "SKILL.md";
    if (!fs::is_regular_file(fs::symlink_status(document, ec))) {
      throw Error("SKILL_INVALID: directory import needs a SKILL.md at the root");
    }
    const std::string text = read_text(document);
    if (text.size() > kSkillDocumentLimit) throw Error("SKILL_INVALID: SKILL.md exceeds 131072 bytes");
    const FrontMatter fm = parse_front_matter(text);
    if (unicode::is_blank(fm.body)) throw Error("SKILL_INVALID: SKILL.md is empty");
    // The folder name stands in when the front matter has no name. It comes from the resolved
    // path, so importing `.` gives the real folder name. One that is not UTF-8 is cleared and
    // leads to the missing name error.
    std::string own_name = source.filename().native();
    if (!unicode::is_valid_utf8(own_name)) own_name.clear();
    const std::string* fm_name = fm.find("name");
    const std::string name = clip(fm_name ? *fm_name : own_name, kSkillNameMax);
    if (name.empty()) throw Error("SKILL_INVALID: SKILL.md needs a name");
    // A given id that is not valid is ignored, not refused; the id then comes from the name.
    id = input.id && valid_capability_id(*input.id, kSkillIdMax) ? *input.id
                                                                  : capability_id(name, source / name, kSkillIdMax);
    if (!valid_capability_id(id, kSkillIdMax)) throw Error("SKILL_INVALID: the directory needs a name or a valid id");
    refuse_duplicate(records, id, name);
    destination = folder / id;
    if (exists_following(destination)) {
      throw Error(fmt::format("SKILL_INVALID: destination already exists: {}", destination.native()));
    }
    const auto identity = identify_skill(text, destination / "SKILL.md");
    if (!identity || identity->id != id) throw Error("SKILL_INVALID: imported skill was not found");
    if (link) {
      // The skill stays where it is and the level holds only a link; scan_level follows it, and
      // remove deletes the link alone.
      fs::create_directory_symlink(source, destination, ec);
      if (ec) {
        throw Error(fmt::format("symlink {} -> {}", source.native(), destination.native()), {ec.message()});
      }
    } else {
      copy_directory_tree(source, destination, false);
    }
  } else {
    if (!fs::is_regular_file(source_in, ec)) throw Error("SKILL_INVALID: import file source does not exist");
    source = fs::canonical(source_in, ec);
    if (ec) throw Error("SKILL_INVALID: import file source does not exist");
    const std::string text = read_text(source);
    if (text.size() > kSkillDocumentLimit) throw Error("SKILL_INVALID: document exceeds 131072 bytes");
    const FrontMatter fm = parse_front_matter(text);
    if (unicode::is_blank(fm.body)) throw Error("SKILL_INVALID: document is empty");
    const std::string* fm_name = fm.find("name");
    // The fallback is the stem of the resolved file, so a source that is a link gives the name of
    // its target.
    const std::string name = clip(fm_name ? *fm_name : path_stem_for_id(source), kSkillNameMax);
    if (name.empty()) throw Error("SKILL_INVALID: the file needs a name");
    id = input.id && valid_capability_id(*input.id, kSkillIdMax) ? *input.id
                                                                  : capability_id(name, source, kSkillIdMax);
    if (!valid_capability_id(id, kSkillIdMax)) throw Error("SKILL_INVALID: the file needs a name or a valid id");
    refuse_duplicate(records, id, name);
    destination = folder / (id + ".md");
    // The second test catches a link whose target is gone, which the first reports as absent.
    if (exists_following(destination) || fs::is_symlink(destination, ec)) {
      throw Error(fmt::format("SKILL_INVALID: destination already exists: {}", destination.native()));
    }
    const auto identity = identify_skill(text, destination);
    if (!identity || identity->id != id) throw Error("SKILL_INVALID: imported skill was not found");
    if (link) {
      fs::create_symlink(source, destination, ec);
      if (ec) {
        throw Error(fmt::format("symlink {} -> {}", source.native(), destination.native()), {ec.message()});
      }
    } else {
      // Without an overwrite option copy_file fails when the destination exists, so a file that
      // appeared since the test above is kept.
      fs::copy_file(source, destination, ec);
      if (ec) {
        throw Error(fmt::format("copy {} to {}", source.native(), destination.native()), {ec.message()});
      }
    }
  }
  // Only an explicit false is stored; a missing flag or true writes nothing. It comes before the
  // lookup, so that the returned record already shows the skill as disabled.
  if (input.enabled == false) state_.set_enabled(kSkillTransferKind, level, id, project, false);
  auto imported = find(id, level, project);
  if (!imported) throw Error("SKILL_INVALID: imported skill was not found");
  return std::move(*imported);
}

// Finds a free name and id, moves the file or the whole package folder, looks the skill up at its
// new path and only then moves its on/off state. If the lookup fails, the move is undone. A target
// equal to the source returns the record untouched.
UserSkillRecord UserSkillRegistry::transfer(std::string_view id, const CapabilityTarget& from,
                                            const CapabilityTarget& to) {
  auto record = find(id, from.level, from.project);
  if (!record) throw Error(fmt::format("SKILL_INVALID: unknown skill \"{}\"", id));
  if (same_place(from, to)) return std::move(*record);

  // Kept to the end: a rename starts from this text, and an undone move writes it back.
  const std::string text = read_text(record->file);
  if (text.size() > kSkillDocumentLimit) throw Error("SKILL_INVALID: document exceeds 131072 bytes");
  const auto destination_records = scan_level(to.level, to.project, to.project);
  if (destination_records.size() >= kSkillsPerLevel) throw Error("SKILL_INVALID: at most 128 skills");
  const fs::path source_folder = capability_dir(from.level, from.project, kSkillTransferKind);
  const fs::path destination_folder = capability_dir(to.level, to.project, kSkillTransferKind);
  // A skill document that lies directly in the level folder is a single file; treating it as a
  // package would move the whole level folder.
  const bool package = is_skill_document_name(record->file.filename().native()) &&
                       record->file.parent_path() != source_folder;

  // A free name and id at the destination: the name itself, then "Name (2)", "Name (3)" ...
  std::set<std::string> taken_names, taken_ids;
  // Stored in lower case and looked up in lower case, so names or ids that differ only in case
  // count as taken.
  for (const auto& r : destination_records) {
    taken_names.insert(unicode::to_lower(r.name));
    taken_ids.insert(unicode::to_lower(r.id));
  }
  std::optional<std::pair<std::string, std::string>> placement;
  fs::path destination_document;
  for (uint32_t n = 1; n <= 999 && !placement; ++n) {
    std::string candidate = display_name_candidate(record->name, n, kSkillNameMax);
    if (candidate.empty() || taken_names.contains(unicode::to_lower(candidate))) continue;
    std::string new_id = slugify(candidate, kSkillIdMax);
    // When the name gives no valid slug, the id is built from the record's present one instead,
    // with the taken ids at hand.
    if (!valid_capability_id(new_id, kSkillIdMax)) {
      auto suffixed = suffixed_capability_id(record->id, taken_ids, kSkillIdMax);
      if (!suffixed) throw Error("SKILL_INVALID: no free name at the destination");
      new_id = std::move(suffixed->first);
    }
    fs::path doc = skill_document_path(destination_folder, new_id, package);
    std::error_code ec;
    // Links are not followed, so a link without a target also counts as occupied and the next
    // number is tried.
    if (fs::exists(fs::symlink_status(doc, ec))) continue;
    // `new_id` names the file or folder, but a scan takes the id from name and path together; that
    // derived id is the one that must be valid and free.
    const std::string derived = capability_id(candidate, doc, kSkillIdMax);
    if (!valid_capability_id(derived, kSkillIdMax) || taken_ids.contains(unicode::to_lower(derived))) continue;
    placement.emplace(std::move(candidate), std::move(new_id));
    destination_document = std::move(doc);
  }
  if (!placement) throw Error("SKILL_INVALID: no free name at the destination");

  const fs::path destination_root = package ? destination_document.parent_path() : destination_document;
  const fs::path source_root = package ? record->file.parent_path() : record->file;
  std::error_code ec;
  // A changed name means changed text, so the new document is written first and the source removed
  // last. A failure before the removal leaves the source complete.
  if (placement->first != record->name) {
    const std::string renamed = rewrite_document_name(text, placement->first);
    if (renamed.size() > kSkillDocumentLimit) throw Error("SKILL_INVALID: document exceeds 131072 bytes");
    // The search above looked only for the document, so a folder without one can still stand here;
    // the package would be mixed into it.
    if (package && fs::exists(fs::symlink_status(destination_root, ec))) {
      throw Error(fmt::format("SKILL_INVALID: destination already exists: {}", destination_root.native()));
    }
    fs::create_directories(destination_document.parent_path(), ec);
    if (ec) throw Error(ec.message());
    with_context(fmt::format("write {}", destination_document.native()),
                 [&] { files::write_atomic(destination_document, renamed, 0644); });
    if (package) {
      // The destination folder already holds the renamed document at this point.
      copy_directory_tree(source_root, destination_root, true);
      remove_tree_in(source_folder, source_root);
    } else {
      fs::remove(source_root, ec);
      if (ec) throw Error(fmt::format("remove {}: {}", source_root.native(), ec.message()));
    }
  } else {
    // The text stays as it is, so the file or folder moves whole.
    move_capability_file(source_root, destination_root);
  }

  std::optional<UserSkillRecord> moved;
  // Searched by path and not by id, because the id may have changed with the move.
  for (auto& r : list(to.level, to.project)) {
    if (same_document(r.path, path_text(destination_document))) {
      moved = std::move(r);
      break;
    }
  }
  if (!moved) {
    try {
      move_capability_file(destination_root, source_root);
    } catch (const Error& e) {
      throw Error(fmt::format("SKILL_INVALID: the moved skill was not found and could not be restored to {}: {}",
                              source_root.native(), e.message()));
    }
    // The moved copy may carry the new name in its front matter, so the old text is written again
    // after the move back.
    with_context(fmt::format("restore {}", record->file.native()), [&] { write_document(record->file, text); });
    throw Error("SKILL_INVALID: moved skill was not found");
  }
  // Done only once the skill is confirmed at its new place. The flag comes from the record read
  // before the move, the new id from the scan after it.
  set_moved_capability_state(state_, kSkillTransferKind, from.level, record->id, record->project_path, to.level, to.project,
                             moved->id, record->enabled);
  // Read once more, because `moved` was built before the state was carried over.
  auto result = find(moved->id, to.level, to.project);
  if (!result) throw Error("SKILL_INVALID: moved skill was not found");
  return std::move(*result);
}

}  // namespace kivo::capabilities
