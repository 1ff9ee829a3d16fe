/*
 * Builds the JSON array of tool descriptors from small helpers: prop and integer_prop make one
 * argument schema, descriptor wraps a set of them with a name, text and risk, and
 * builtin_tool_defs appends the results in a fixed order. Limits quoted in the texts are formatted
 * from the constants in catalog.hpp, so changing a constant changes the text too. The argument
 * names written here are the ones the tool functions look up (`path`, `tag` and `ops` in
 * tool_edit, for instance), so a rename has to be made on both sides. Nothing is kept between
 * calls.
 */
#include "tools/catalog.hpp"

#include <fmt/format.h>

namespace kivo::tools {
namespace {

// Without a description the key is left out altogether, not set to null or an empty text:
// prop("boolean") gives just {"type": "boolean"}.
Json prop(std::string_view type, std::optional<std::string> description = std::nullopt) {
  Json p{{"type", std::string(type)}};
  if (description) p["description"] = *description;
  return p;
}

// The minimum is inclusive and is a hint to the model, since the tools still have to cope with
// less: tool_read turns an offset of -5 into 0 and a limit of 0 into the default of 2000 without
// an error.
Json integer_prop(std::string description, int minimum) {
  Json p = prop("integer", std::move(description));
  p["minimum"] = minimum;
  return p;
}

// Makes an object schema from the properties. Nothing here checks that the names in `required` are
// keys of `properties`, or that `risk` is a known word, so the caller has to keep them in step.
Json descriptor(std::string_view name, std::string description, std::string_view risk, Json properties,
                std::initializer_list<std::string_view> required) {
  // Starting from an explicit array keeps an empty `required` list an array; a default Json would
  // stay null until the first push_back.
  Json req = Json::array();
  for (auto r : required) req.push_back(std::string(r));
  return Json{{"name", std::string(name)},
              {"description", std::move(description)},
              {"risk", std::string(risk)},
              {"parameters", Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}}}};
}

// Integer division rounds down: 131072 gives 128 and 98304 gives 96, both exact. A limit that is
// no multiple of 1024 would be quoted lower than it is.
constexpr int kb(int bytes) { return bytes / 1024; }

}  // namespace

Json builtin_tool_defs() {
  Json out = Json::array();

  // Renders as 2000 lines, 128KB and 16384 characters; the format arguments must stay in the order
  // of the placeholders. What is said of `truncated` matches tool_read, which sets it for a
  // clipped line or a spent budget: the first 2000 short lines of a 5000-line file come back with
  // `truncated` false and `totalLines` 5000.
  out.push_back(descriptor(
      "Read",
      fmt::format(
          "Read a window of an existing regular text file inside the workspace or the session scratch directory. "
          "Read never accepts a directory; activate and use Glob when a directory must be listed or the file name is "
          "uncertain. Returns at most {} lines ({}KB) starting at `offset`; lines longer than {} characters are cut. "
          "`content` is line-numbered (`N:`) under a `[path#TAG]` header; `tag` is the whole-file 4-hex Edit anchor. "
          "`totalLines` is always reported so you know the file scale upfront. `truncated` is true only when this "
          "window was cut short (budget or a clipped line), not merely because the file continues. For files beyond "
          "the default window, Grep to locate the target, then Read the range with offset/limit. Prefer this over "
          "`cat`/`sed`/`head` in Bash.",
          kReadDefaultLimit, kb(kReadBudgetBytes), kRowCutChars),
      "low",
      Json{{"path", prop("string", "Existing regular file only, never a directory; workspace-relative or absolute "
                                   "inside the scratch directory")},
           {"offset", integer_prop("0-based line to start at (default 0)", 0)},
           {"limit", integer_prop(fmt::format("Lines to read (default {}, max {})", kReadDefaultLimit, kReadMaxLimit), 1)}},
      {"path"}));

  // The default of 100 and the maximum of 1000 appear twice, in the usage text and in the `limit`
  // property, both from the same constants. Arguments missing from the required list state their
  // default in their own description.
  out.push_back(descriptor(
      "Glob",
      fmt::format("List files by glob pattern, newest first. Returns at most `limit` entries (default {}, max {}). "
                  "The pattern matches either the path relative to the search root or the bare file name, so both "
                  "`src/**/*.ts` and `*.ts` work. Prefer this over `find`/`ls` in Bash.",
                  kGlobDefaultLimit, kGlobMaxLimit),
      "low",
      Json{{"pattern", prop("string", "Glob pattern, e.g. `**/*.rs`")},
           {"path", prop("string", "Directory to search in; defaults to the workspace root. Pass it explicitly to "
                                   "search inside a git-ignored tree such as node_modules or dist")},
           {"limit", integer_prop(fmt::format("Max entries (default {}, max {})", kGlobDefaultLimit, kGlobMaxLimit), 1)}},
      {"pattern"}));

  // Built ahead of the descriptor because prop has no parameter for an enum. The three values
  // stand both in this text and in the enum below, and have to be changed together.
  Json output_mode = prop("string", "content (default): matching lines; filesWithMatches: matching file paths; count: "
                                    "per-file match counts");
  output_mode["enum"] = Json::array({"content", "filesWithMatches", "count"});
  // The brace example for `include` sits in a plain literal; inside the fmt::format call its
  // braces would be read as a placeholder and would have to be doubled. output_mode is moved into
  // the properties here, so it must not be used afterwards.
  out.push_back(descriptor(
      "Grep",
      fmt::format("Search file contents by regex, results ordered by file modification time (newest first). Uses the "
                  "system's `rg` when installed, otherwise an in-process searcher; the result shape is the same. `path` "
                  "may name one file or a directory tree. Returns at most `headLimit` matches (default {}, hard budget "
                  "{}KB) and cuts matching lines at {} characters. Scope with `path` and `include` rather than "
                  "filtering shell `grep`/`rg` output; use `outputMode: \"filesWithMatches\"` or `\"count\"` when you "
                  "only need the file list or tallies.",
                  kGrepDefaultHeadLimit, kb(kGrepBudgetBytes), kRowCutChars),
      "low",
      Json{{"pattern", prop("string", "A PCRE2 regex, matched on each line")},
           {"path", prop("string", "File or directory to search; defaults to the workspace root. Pass it explicitly to "
                                   "search inside a git-ignored tree such as node_modules or dist")},
           {"include", prop("string", "Glob filter on file path or name, e.g. `*.{ts,tsx}`")},
           {"outputMode", std::move(output_mode)},
           {"headLimit",
            integer_prop(fmt::format("Max matches (content) or files (other modes); default {}", kGrepDefaultHeadLimit), 1)},
           {"caseInsensitive", prop("boolean")}},
      {"pattern"}));

  // The text quotes no limits and so is not formatted. Its promises rest on tool_write, which runs
  // the content through strip_write_markup and answers with the tag of the file as read back.
  out.push_back(descriptor(
      "Write",
      "Create or overwrite a file inside the workspace or the session scratch directory. Strips a pasted `[path#TAG]` "
      "header and `N:` line prefixes. Returns the post-write `tag` so a following Edit needs no extra Read.",
      "high", Json{{"path", prop("string")}, {"content", prop("string")}}, {"path", "content"}));

  out.push_back(descriptor(
      "Edit",
      "Replace, insert, or delete lines in an existing file. Names positions and supplies new content only \u2014 never "
      "old_string. Required args: path, tag (4 hex from the latest Read/Grep/Write/Edit), ops. Ops: `PUT N.=M:` "
      "replace inclusive lines N\u2013M (body rows required); `PUT <N:` insert before N; `PUT >N:` insert after N; "
      "`PUT >$:` append; `CUT N.=M` delete; `REM` delete the file; `MV DEST` rename after other ops. Body rows are `+` "
      "plus the final line text; a bare `+` is an empty line. Every PUT with body rows must include the trailing "
      "colon, for example `PUT 48.=48:` followed by a `+replacement` row; `PUT 48.=48` followed by `+` rows is "
      "invalid. A colonless PUT is only for a register paste such as `PUT <1 @name`. No `-old` or context rows. Ranges "
      "name only the lines being changed \u2014 a pure insert uses a gap locator, not a widened PUT that restates "
      "survivors. All line numbers refer to the tagged snapshot and are 1-indexed. Re-ground on the tag returned by "
      "every successful write. After one failed Edit, classify the error: Read the live file for a stale tag or unseen "
      "lines (or retry unchanged on a complete EDIT_LINES_UNSEEN reveal), but correct syntax or range errors directly; "
      "do not guess.",
      "high",
      Json{{"path", prop("string")},
           {"tag", prop("string", "4 uppercase hex from the latest Read, Grep, Write, or Edit for this path")},
           {"ops", prop("string", "One or more operation headers with + body rows, newline separated")}},
      {"path", "tag", "ops"}));

  // Both streams take the same constant, 96KB, which is why it is passed twice: the first
  // placeholder is for the head of stdout, the second for the tail of stderr.
  out.push_back(descriptor(
      "Bash",
      fmt::format("Run a non-interactive shell command in the workspace. stdout keeps its first {}KB, stderr its last "
                  "{}KB, and anything over budget is spilled to a file named in the truncation marker. Use "
                  "Read/Glob/Grep for reading and searching instead of shell equivalents; when a shell search is "
                  "genuinely needed prefer `rg` and exclude build output.",
                  kb(kBashOutputBytes), kb(kBashOutputBytes)),
      "high", Json{{"command", prop("string")}}, {"command"}));

  return out;
}

}  // namespace kivo::tools
