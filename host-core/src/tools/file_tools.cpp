/*
 * Carries out the Read, Write and Edit tools. Each function checks the workspace, then its
 * arguments, then resolves the path against the denylist, works on the file through file_access,
 * and answers with a Json object or a ToolError. The tools are tied together by the tag: a text
 * that was read or written is recorded through ctx.hashline under the target's key, and tool_edit
 * hands the model's tag to apply_edit with the same key. For that to work, a record has to
 * describe what the next reading of the file will give, so it is made after the write has
 * succeeded.
 */
#include "tools/file_tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "file_access.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"
#include "tools/catalog.hpp"
#include "tools/hashline/apply.hpp"
#include "tools/hashline/recording.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/helpers.hpp"
#include "tools/sensitive_paths.hpp"
#include "workspace.hpp"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;
namespace hl = hashline;
using file_access::Fault;

// Entries are lower case and without the dot, as tool_read compares them with a lowered extension.
// The list is a shortcut that saves opening the file; a name such as `libx.so.1` has the extension
// `1`, passes, and is left to the content check.
constexpr std::string_view kBinaryExtensions[] = {
    "7z",  "a",   "bin", "class", "dat", "dll",  "doc", "docx", "dylib", "exe", "gz",
    "ico", "jar", "lib", "o",     "obj", "odp",  "ods", "odt",  "pdf",   "png", "ppt",
    "pptx", "pyc", "pyo", "so",   "tar", "wasm", "war", "webp", "xls",   "xlsx", "zip"};

// Returning std::unexpected lets one helper serve functions with different result types, since it
// converts to any expected that has ToolError as its error.
std::unexpected<ToolError> fail(std::string_view code, std::string message) {
  return std::unexpected(ToolError(std::string(code), std::move(message)));
}

// Gives the `root` field of the answers. The return after the switch covers a value outside the
// three enumerators.
std::string_view place_name(workspace::PathPlace place) {
  switch (place) {
    case workspace::PathPlace::Workspace: return "workspace";
    case workspace::PathPlace::Scratch: return "scratch";
    case workspace::PathPlace::External: return "external";
  }
  return "workspace";
}

// A path argument resolved and checked against the denylist.
struct Target {
  fs::path path;  // real path (plus names that do not exist yet)
  workspace::PathPlace place = workspace::PathPlace::Workspace;
  // The form shown to the model in answers and headers; file operations use `path`.
  std::string display;
  std::string key;  // the line-tag store's key
};

// Both the source of a call and the destination of a move go through here, so the two get the same
// checks.
std::expected<Target, ToolError> resolve_target(const ToolContext& ctx, const fs::path& root, std::string_view arg) {
  auto resolved = workspace::resolve_tool_path_with_external(root, ctx.scratch_dir, fs::path(std::string(arg)),
                                                             ctx.external_path_allowed);
  // Resolution fails with a single string, which serves as both the code and the message.
  if (!resolved) return fail(resolved.error(), resolved.error());
  // The check looks at the resolved path, not at the argument, so a harmless-looking link or a
  // `..` is judged by where it leads. The message names the path as the model gave it.
  if (is_sensitive_path(resolved->path)) return std::unexpected(denied_error(arg));
  Target t;
  t.path = std::move(resolved->path);
  t.place = resolved->place;
  t.display = display_tool_path(t.place, root, t.path);
  // Derived from the resolved path, so different spellings that resolve to the same path share one
  // record.
  t.key = hl::canonical_key(t.path);
  return t;
}

// The caller supplies the error for an argument that yields no string, which is how a missing
// `tag` gets its own code, EDIT_TAG_REQUIRED, instead of INVALID_ARGUMENT.
std::expected<std::string, ToolError> text_arg(const Json& args, std::string_view key, std::string_view code,
                                               std::string_view message) {
  if (auto v = json::string_member(args, key)) return std::move(*v);
  return fail(code, std::string(message));
}

// A whole number argument: an integer, or a float without a fraction.
std::optional<int64_t> whole_number(const Json& args, std::string_view key) {
  // Both 20 and 20.0 give 20. A missing member, 20.5 or the string "20" gives nullopt, and the
  // caller falls back on its default without an error.
  const Json* v = json::member(args, key);
  if (!v) return std::nullopt;
  // Tested before is_number_integer, which is true for unsigned values as well. A value above
  // INT64_MAX is held at that maximum; a plain cast would turn it negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bound lies below 2^63 (about 9.22e18), outside which the cast would be undefined.
    // Infinities and NaN are turned away first.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Gives the text with its quotes and escapes, so that it can be copied into a tool call: a"b
// becomes "a\"b". The replace handler matters because a path may hold bytes that are not UTF-8, on
// which the default handler throws.
std::string json_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Joins the step and the cause, as in "read failed: No such file or directory (os error 2)".
std::string failed(std::string_view what, const Fault& f) { return fmt::format("{} failed: {}", what, f.text); }

// A path the system refuses for its length, refused before any folder is made for it: as
// the folder's creation or the write would have failed on it.
std::optional<ToolError> overlong(const fs::path& path) {
  const file_access::TooLong part = file_access::too_long(path);
  if (part == file_access::TooLong::No) return std::nullopt;
  // The message names the step that would have hit the limit, with the same words that failed()
  // gets when that step itself fails.
  const std::string what = part == file_access::TooLong::Folder ? "mkdir" : "write";
  return ToolError("TOOL_FAILED", fmt::format("{} failed: {}", what, os_error(ENAMETOOLONG).message()));
}

// The "256 MiB" is written out by hand beside the formatted number, so it has to follow any change
// of kMaxFileBytes.
ToolError too_large(std::string_view display, uint64_t size) {
  return ToolError("FILE_TOO_LARGE", fmt::format("file too large: {} has {} bytes; Read and Edit take files up to {} "
                                                 "bytes (256 MiB). Grep for what you need instead",
                                                 display, size, hl::kMaxFileBytes));
}

// What a written LF text records when a row carried a carriage return, which the file's next
// reading turns into a line break; nothing when the text records as it is.
std::optional<hl::NormalizedFile> read_back_differs(std::string_view text, std::string_view bytes) {
  // The edited text is searched, not the encoded bytes, because a CRLF file has carriage returns
  // in its bytes by design. With "a\rb\n" the edit counts one line but the next reading counts
  // two, so the tag and the line numbers would no longer fit.
  if (text.find('\r') == std::string_view::npos) return std::nullopt;
  return hl::normalize_file(bytes);
}

}  // namespace

// Cheap checks come first: arguments, then the kind of file, then the extension, and only then are
// the bytes read and examined. An odd `offset` or `limit` is not an error; it is brought into
// range.
ToolOutcome tool_read(const ToolContext& ctx) {
  auto root = require_workspace(ctx.workspace_root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path_arg = text_arg(ctx.args, "path", "INVALID_ARGUMENT", "path required");
  if (!path_arg) return std::unexpected(std::move(path_arg.error()));
  auto target = resolve_target(ctx, *root, *path_arg);
  if (!target) return std::unexpected(std::move(target.error()));

  const int64_t offset_arg = whole_number(ctx.args, "offset").value_or(0);
  const size_t offset = offset_arg < 0 ? 0 : static_cast<size_t>(offset_arg);
  const int64_t limit_arg = whole_number(ctx.args, "limit").value_or(0);
  // An absent, zero or negative limit gives 2000, and 9000 is held to 4000. A negative offset has
  // become 0 above.
  const size_t limit = limit_arg <= 0 ? kReadDefaultLimit : std::min<size_t>(static_cast<size_t>(limit_arg), kReadMaxLimit);

  // Prepared here because two places need it: the stat below, and the open, which can still meet a
  // folder if the path changed in between.
  const std::string directory_message =
      fmt::format("Read requires a file, but {} is a directory; use Glob with path={} and pattern=\"**/*\" (activate "
                  "Glob first if it is deferred)",
                  *path_arg, json_quoted(*path_arg));
  struct stat st {};
  // A first look that answers for folders and special files without opening them.
  // read_regular_file repeats the checks on the opened descriptor, and its faults are mapped to
  // the same codes.
  if (::stat(target->path.c_str(), &st) != 0) return fail("TOOL_FAILED", "read failed: " + os_error(errno).message());
  if (S_ISDIR(st.st_mode)) return fail("READ_PATH_IS_DIRECTORY", directory_message);
  if (!S_ISREG(st.st_mode)) return fail("INVALID_ARGUMENT", fmt::format("Read requires a regular file: {}", *path_arg));

  const std::string name = target->path.filename().native();  // filename() is a temporary
  // A dot in first place does not start an extension, so a file named `.zip` is not taken for an
  // archive. `a.tar.GZ` gives `gz`, and a name that ends in a dot gives an empty extension, which
  // matches nothing.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    std::string ext = name.substr(dot + 1);
    // Lowers ASCII letters alone, so the result does not depend on the locale.
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view b : kBinaryExtensions) {
      if (ext == b) {
        return fail("TOOL_BINARY_CONTENT", fmt::format("{} is a binary file (.{}) and has no text to read",
                                                       target->display, unicode::to_valid_utf8(ext)));
      }
    }
  }
  // The size and the bytes are those of the file opened, which a link swapped in after the
  // metadata step cannot be: a size taken from that step could be the size of what it leads to.
  auto file = file_access::read_regular_file(target->path, hl::kMaxFileBytes);
  if (!file) {
    const Fault& f = file.error();
    if (f.kind == Fault::Kind::Directory) return fail("READ_PATH_IS_DIRECTORY", directory_message);
    if (f.kind == Fault::Kind::NotRegular) {
      return fail("INVALID_ARGUMENT", fmt::format("Read requires a regular file: {}", *path_arg));
    }
    if (f.kind == Fault::Kind::TooLarge) return std::unexpected(too_large(target->display, f.size));
    return fail("TOOL_FAILED", failed("read", f));
  }
  // The size on disk when the file was opened, before normalising; `totalLines` below counts the
  // normalised text instead.
  const auto file_bytes = static_cast<uint64_t>(file->st.st_size);
  // Catches binary content that the extension did not give away, before it is treated as text.
  if (hl::looks_binary_bytes(file->bytes)) {
    return fail("TOOL_BINARY_CONTENT", fmt::format("{} looks like binary content and was not read as text", target->display));
  }

  const hl::NormalizedFile normalized = hl::normalize_file(file->bytes);
  // Assigning a new string gives the buffer back, where clear() would keep its capacity. The file
  // may be up to 256 MiB and its normalised copy is held as well.
  file->bytes = std::string();
  // Taken over the whole text and not the window, so reads of different parts of an unchanged file
  // return the same tag.
  const std::string tag = hl::tag_of_lf_text(normalized.text);
  const size_t total = hl::count_lines(normalized.text);
  hl::ReadWindow window =
      hl::format_read_window(target->display, normalized.text, tag, offset, limit, kRowCutChars, kReadBudgetBytes);
  const size_t shown = window.shown;
  // The whole text is recorded even when a small window is shown, and window.seen goes along with
  // it. It is moved out here, so the fields used below are the other ones.
  hl::record_read(ctx.hashline, target->key, normalized.text, tag, std::move(window.seen));

  std::vector<std::string> notices;
  // For a 5000-line file read from offset 0 with 2000 lines shown, the notice says that the next
  // offset is 2000. An offset past the end gets this message and not the end-of-file one as well.
  // An empty file read from offset 0 does get the end-of-file notice, since nothing is wrong with
  // the offset.
  if (shown == 0 && offset != 0) notices.push_back(fmt::format("offset {} is past the end of the file ({} lines total)", offset, total));
  if (window.byte_cap_hit) notices.push_back(fmt::format("stopped at the {}KB result budget", kReadBudgetBytes / 1024));
  if (window.more_lines) {
    notices.push_back(fmt::format("{} lines total; next offset is {}", total, offset + shown));
  } else if (shown != 0 || offset == 0) {
    notices.push_back(fmt::format("end of file ({} lines total)", total));
  }
  if (window.clipped > 0) {
    notices.push_back(fmt::format("{} line(s) longer than {} characters were cut", window.clipped, kRowCutChars));
  }

  Json out{{"path", target->display},
           {"root", place_name(target->place)},
           {"content", std::move(window.text)},
           {"tag", tag},
           {"truncated", window.clipped > 0 || window.byte_cap_hit},
           {"offset", offset},
           {"lineCount", shown},
           {"totalLines", total},
           {"fileBytes", file_bytes}};
  if (!notices.empty()) out["notice"] = fmt::format("{}", fmt::join(notices, "; "));
  return out;
}

// The path length is checked before any folder is created, and the parent folders are made before
// replace_file, which needs the folder to exist.
ToolOutcome tool_write(const ToolContext& ctx) {
  auto root = require_workspace(ctx.workspace_root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path_arg = text_arg(ctx.args, "path", "INVALID_ARGUMENT", "path required");
  if (!path_arg) return std::unexpected(std::move(path_arg.error()));
  auto content = text_arg(ctx.args, "content", "INVALID_ARGUMENT", "content required");
  if (!content) return std::unexpected(std::move(content.error()));
  // Content copied from a Read answer may carry its header and `N:` prefixes, which must not end
  // up in the file. The `bytes` in the answer count this cleaned text, so they can be fewer than
  // the model sent.
  const std::string cleaned = hl::strip_write_markup(*content);
  auto target = resolve_target(ctx, *root, *path_arg);
  if (!target) return std::unexpected(std::move(target.error()));

  if (auto refused = overlong(target->path)) return std::unexpected(std::move(*refused));
  auto made = file_access::make_parent_dirs(target->path);
  if (!made) return fail("TOOL_FAILED", failed("mkdir", made.error()));
  if (auto written = file_access::replace_file(target->path, cleaned); !written) {
    return fail("TOOL_FAILED", failed("write", written.error()));
  }
  made->keep();
  // The tag comes from the file as it now stands, not from `cleaned`, so that it equals the one a
  // following Read would give. By this point the file has been replaced: an error here does not
  // mean that nothing was written.
  auto back = file_access::read_regular_file(target->path, hl::kMaxFileBytes);
  if (!back) return fail("TOOL_FAILED", failed("read back", back.error()));
  const hl::NormalizedFile normalized = hl::normalize_file(back->bytes);
  const std::string tag = hl::tag_of_lf_text(normalized.text);
  // Recorded under the same key that tool_edit looks up, which lets an Edit follow with the
  // returned tag and no Read in between.
  hl::record_post_write(ctx.hashline, target->key, normalized.text, tag);
  return Json{{"path", target->display},
              {"root", place_name(target->place)},
              {"bytes", cleaned.size()},
              {"tag", tag},
              {"header", hl::section_header(target->display, tag)}};
}

// The file is read whole and the edit is worked out in memory; until apply_edit has succeeded
// nothing on disk has changed. The result then takes one of three ways: the file is deleted,
// written to a new path, or replaced in place.
ToolOutcome tool_edit(const ToolContext& ctx) {
  auto root = require_workspace(ctx.workspace_root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto path_arg = text_arg(ctx.args, "path", "INVALID_ARGUMENT", "path required");
  if (!path_arg) return std::unexpected(std::move(path_arg.error()));
  auto tag_arg = text_arg(ctx.args, "tag", "EDIT_TAG_REQUIRED",
                          "tag required; pass the 4-hex tag from the latest Read, Grep, Write, or Edit");
  if (!tag_arg) return std::unexpected(std::move(tag_arg.error()));
  auto ops_arg = text_arg(ctx.args, "ops", "INVALID_ARGUMENT", "ops required");
  if (!ops_arg) return std::unexpected(std::move(ops_arg.error()));
  auto target = resolve_target(ctx, *root, *path_arg);
  if (!target) return std::unexpected(std::move(target.error()));

  auto file = file_access::read_regular_file(target->path, hl::kMaxFileBytes);
  if (!file) {
    const Fault& f = file.error();
    if (f.kind == Fault::Kind::NotRegular) {
      return fail("INVALID_ARGUMENT", fmt::format("Edit requires a regular file: {}", *path_arg));
    }
    if (f.kind == Fault::Kind::TooLarge) return std::unexpected(too_large(target->display, f.size));
    return fail("TOOL_FAILED", failed("read", f));
  }
  // A lossy decode would rewrite every undecodable byte of the file, not just the edited lines.
  std::string_view body = file->bytes;
  // Just the view is shortened for the check. The mark stays in file->bytes, and edit.bom later
  // tells whether to write it again. `body` points into those bytes, so it must not be used once
  // they are moved into apply_edit.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!unicode::is_valid_utf8(body)) {
    return fail("EDIT_NOT_UTF8", fmt::format("{} is not valid UTF-8 text; Edit would replace its undecodable bytes "
                                             "throughout the file, so it leaves the file alone (Write replaces a file "
                                             "whole)",
                                             target->display));
  }

  // Gets the model's tag together with the bytes just read, so the edit is judged against the
  // current file. Its error is passed on unchanged, with its own code.
  auto applied =
      hl::apply_edit(target->display, target->key, *tag_arg, *ops_arg, std::move(file->bytes), ctx.hashline);
  if (!applied) return std::unexpected(std::move(applied.error()));
  file->bytes = std::string();
  hl::EditSuccess& edit = *applied;
  Json ops = edit.ops;
  Json warnings = edit.warnings;

  if (edit.removed) {
    // The record is dropped after the deletion has succeeded; if the deletion fails, the file is
    // still there and so is its record.
    if (auto removed = file_access::remove_file(target->path); !removed) {
      return fail("TOOL_FAILED", failed("delete", removed.error()));
    }
    if (ctx.hashline && ctx.hashline->store) ctx.hashline->store->invalidate_path(ctx.hashline->session_id, target->key);
    return Json{{"path", target->display},
                {"root", place_name(target->place)},
                {"deleted", true},
                {"ops", std::move(ops)},
                {"warnings", std::move(warnings)}};
  }

  // An LF file without a mark is written from the edited text itself, not from a copy.
  const bool restyle = edit.crlf || edit.bom;
  // `bytes` is a view of either `encoded` or edit.text, so both have to stay alive and unchanged
  // until the write is done.
  const std::string encoded = restyle ? hl::encode_bytes(edit.text, edit.crlf, edit.bom) : std::string();
  const std::string_view bytes = restyle ? std::string_view(encoded) : std::string_view(edit.text);
  std::string_view text = edit.text;
  std::string tag = edit.tag;
  const std::optional<hl::NormalizedFile> again = read_back_differs(edit.text, bytes);
  // From here `text` points into `again`, which has to outlive the record made after the write.
  // Without this step the answer would carry a tag that the next Read does not confirm.
  if (again) {
    text = again->text;
    tag = hl::tag_of_lf_text(again->text);
  }

  // The destination is written before the source is removed, so a failure between the two leaves
  // both files and not neither. A regular file already at the destination is replaced.
  if (edit.moved_to) {
    auto dest = resolve_target(ctx, *root, *edit.moved_to);
    if (!dest) return std::unexpected(std::move(dest.error()));
    if (auto refused = overlong(dest->path)) return std::unexpected(std::move(*refused));
    auto made = file_access::make_parent_dirs(dest->path);
    if (!made) return fail("TOOL_FAILED", failed("mkdir", made.error()));
    auto written = file_access::replace_file(dest->path, bytes);
    if (!written) return fail("TOOL_FAILED", failed("write", written.error()));
    made->keep();
    // A destination that names the source itself (the same path, or another spelling of it)
    // now holds the edited file: removing the source would lose it.
    const auto source_now = file_access::entry_stat(target->path);
    // The source is looked up after the write, as before it the numbers would be those of the old
    // file. On a file system that ignores case, moving `Readme.md` to `README.md` gives two
    // different paths, yet both now lead to the inode just written, so the source is kept.
    const bool same_file = dest->path == target->path ||
                           (source_now && source_now->st_dev == written->st_dev && source_now->st_ino == written->st_ino);
    if (!same_file) {
      if (auto removed = file_access::remove_file(target->path); !removed) {
        // The destination already holds the edited text when this is reported; what failed is the
        // removal of the source.
        return fail("TOOL_FAILED", failed("move", removed.error()));
      }
    }
    // Dropping the source's record has to come first. When the move names the source itself, both
    // keys can be the same, and the opposite order would wipe out the record just made.
    if (ctx.hashline && ctx.hashline->store) ctx.hashline->store->invalidate_path(ctx.hashline->session_id, target->key);
    hl::record_post_write(ctx.hashline, dest->key, text, tag);
    return Json{{"path", dest->display},
                {"root", place_name(dest->place)},
                {"tag", tag},
                {"header", hl::section_header(dest->display, tag)},
                {"movedFrom", target->display},
                {"ops", std::move(ops)},
                {"warnings", std::move(warnings)}};
  }

  if (auto written = file_access::replace_file(target->path, bytes); !written) {
    return fail("TOOL_FAILED", failed("write", written.error()));
  }
  // Made after the write, so that a failed write leaves the earlier record, which still fits the
  // untouched file. `text` and `tag` are the re-read forms where a stray carriage return made them
  // differ.
  hl::record_post_write(ctx.hashline, target->key, text, tag);
  return Json{{"path", target->display},
              {"root", place_name(target->place)},
              {"tag", tag},
              {"header", hl::section_header(target->display, tag)},
              {"ops", std::move(ops)},
              {"warnings", std::move(warnings)}};
}

}  // namespace kivo::tools
