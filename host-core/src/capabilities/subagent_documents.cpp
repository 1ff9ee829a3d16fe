// The sub-agent document both ways, and the value rules the reader and the writer share.
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "capabilities/capability_files.hpp"
#include "capabilities/subagents.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::capabilities {

namespace {

using unicode::trim_whitespace;

// Strips from both ends any run of the characters in `chars`, in any mix and without pairing them:
// with the two quote marks, `"a/b'` gives `a/b`. The result is a view into the caller's text, so
// that text has to outlive it.
std::string_view trim_any(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Writes the one-line list form that split_list reads back. Items go in bare, without quotes or
// escapes, so an item holding a comma would come back as two.
std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

bool has_control(std::string_view s) {
  // No increment in the loop header: next_char moves `i` past the character it decodes. Working on
  // code points lets the test catch the range 127 to 159, whose characters take two bytes in
  // UTF-8.
  for (size_t i = 0; i < s.size();) {
    const char32_t c = unicode::next_char(s, i);
    if (c <= 31 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

// "+500" and "500": an unsigned 32-bit number; 0 and anything else none; capped at 200000.
std::optional<uint32_t> parse_max_tokens(std::string_view v) {
  // from_chars accepts no plus sign, so one is dropped here; a second one, as in "++5", still
  // fails.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be the number: "500k" stops at the "k" and gives none, and a value beyond
  // 32 bits sets `ec`.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (n == 0) return std::nullopt;
  return std::min(n, kSubagentMaxTokens);
}

// Splits a front matter list, with or without brackets: "[Read, , Bash]" and "Read, Bash" both
// give Read and Bash. Empty pieces are dropped, so "[]" gives an empty vector.
std::vector<std::string> split_list(std::string_view value) {
  std::vector<std::string> out;
  value = trim_any(value, "[]");
  size_t start = 0;
  for (;;) {
    const size_t comma = value.find(',', start);
    const std::string_view piece =
        trim_whitespace(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Turns tool names into their canonical spelling, each once and in order of first mention, with
// "inherit" in front. Unknown names are dropped silently, so ["bash", "Inherit", "BASH", "foo"]
// gives ["inherit", "Bash"]. A result is empty only when names were given and none is known; both
// the reader and the registry refuse that.
std::vector<std::string> normalize_tools(const std::optional<std::vector<std::string>>& tools) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKnown{{
      {"read", "Read"},
      {"glob", "Glob"},
      {"grep", "Grep"},
      {"bash", "Bash"},
      {"edit", "Edit"},
      {"write", "Write"},
      {"browserpreview", "BrowserPreview"},
  }};
  static const std::vector<std::string> kDefault{"Read", "Glob", "Grep"};
  // A missing list and an empty one both mean the default tools, so `tools: []` grants Read, Glob
  // and Grep rather than nothing.
  const std::vector<std::string>& input = tools && !tools->empty() ? *tools : kDefault;
  bool inherit = false;
  std::vector<std::string> names;
  for (const auto& raw : input) {
    const std::string lower = ascii_lower(trim_whitespace(raw));
    if (lower == "inherit") {
      inherit = true;
      continue;
    }
    for (const auto& [spelling, canonical] : kKnown) {
      if (lower == spelling) {
        if (std::find(names.begin(), names.end(), canonical) == names.end()) names.emplace_back(canonical);
        break;
      }
    }
  }
  if (inherit) names.insert(names.begin(), "inherit");
  return names;
}

// Absent and blank both mean no model; anything else must have text on both sides of its first
// slash. Later slashes are not looked at, so "a/b/c" passes while "/b" and "a/" throw.
std::optional<std::string> normalize_model(const std::optional<std::string>& model) {
  if (!model) return std::nullopt;
  const std::string_view v = trim_whitespace(*model);
  if (v.empty()) return std::nullopt;
  // Written as given into the front matter: a line break there would add a key of its own.
  if (has_control(v)) throw Error("SUBAGENT_INVALID: `model` must not contain control characters");
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) {
    throw Error("SUBAGENT_INVALID: `model` must be written as provider/model");
  }
  return std::string(v);
}

// Matches without regard to case and answers none for an unknown level instead of throwing. "off",
// "none" and "omit" are levels of their own here, not ways to say that nothing is set.
std::optional<std::string> normalize_thinking(const std::optional<std::string>& level) {
  static constexpr std::array<std::string_view, 10> kLevels{"off",  "none", "minimal", "low", "medium",
                                                            "high", "xhigh", "max",    "ultra", "omit"};
  if (!level) return std::nullopt;
  const std::string lower = unicode::to_lower(trim_whitespace(*level));
  for (auto l : kLevels) {
    if (lower == l) return std::string(l);
  }
  return std::nullopt;
}

namespace model_fallbacks {

// Checks each entry and keeps the first of any duplicates, since the order of the list is kept.
// Unlike a blank `model`, a blank entry is an error.
std::vector<std::string> normalize(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& raw : entries) {
    const std::string_view entry = trim_whitespace(raw);
    if (entry.empty() || has_control(entry)) {
      throw Error("SUBAGENT_INVALID: fallbackModels entries must be non-empty provider/model pins");
    }
    // These characters have a meaning in the document: join writes entries bare, split_list cuts
    // at commas and strips brackets, and parse strips quotes. An entry holding one might not read
    // back as it was written.
    if (entry.find_first_of("\"',[]") != std::string_view::npos) {
      throw Error("SUBAGENT_INVALID: fallbackModels contains a frontmatter delimiter");
    }
    // Called only for the errors it throws; its result is not needed because `entry` is already
    // trimmed.
    normalize_model(std::string(entry));
    if (std::find(out.begin(), out.end(), entry) == out.end()) out.emplace_back(entry);
  }
  return out;
}

// Reads the list straight from the document text, because it may be inline or spread over "- "
// lines under the key. It answers an empty list when the first line is not "---" or the key is
// absent, and throws, through normalize, on a bad entry.
std::vector<std::string> parse(std::string_view text) {
  // A byte-order mark does not hide the front matter here either.
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto next_line = [&](size_t& pos) {
    const size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // After the last line `pos` goes one past size(), which is what ends the loop below; a plain
    // size() would still allow one more, empty line.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return trim_whitespace(line);
  };
  size_t pos = 0;
  if (next_line(pos) != "---") return {};
  std::vector<std::string> entries;
  bool in_list = false;
  while (pos <= text.size()) {
    const std::string_view line = next_line(pos);
    if (line.empty()) continue;
    if (line == "---") break;
    if (line.front() == '#') continue;
    if (in_list && line.size() >= 2 && line[0] == '-' && line[1] == ' ') {
      entries.emplace_back(trim_whitespace(trim_any(trim_whitespace(line.substr(2)), "\"'")));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      in_list = false;
      continue;
    }
    std::string key;
    // Case, spaces, tabs, hyphens and underscores do not count in the key: "Fallback-Models" and
    // "fallback_models" both become "fallbackmodels".
    for (char c : ascii_lower(line.substr(0, colon))) {
      if (c != ' ' && c != '\t' && c != '-' && c != '_') key += c;
    }
    if (key != "fallbackmodels") {
      in_list = false;
      continue;
    }
    // When the key appears more than once, the last one replaces what the earlier ones gave.
    entries.clear();
    const std::string_view value = trim_whitespace(line.substr(colon + 1));
    if (value.empty()) {
      in_list = true;
      continue;
    }
    // For `["a/b", c/d]` split_list gives `"a/b"` and `c/d`, and the quotes come off here.
    for (auto& piece : split_list(value)) {
      std::string_view unquoted = trim_whitespace(trim_any(piece, "\"'"));
      if (!unquoted.empty()) entries.emplace_back(unquoted);
    }
    in_list = false;
  }
  return normalize(entries);
}

}  // namespace model_fallbacks

// Builds the document from values the caller has already normalised; nothing is checked here.
// Optional keys are left out when unset, so the reader finds them absent.
std::string render_subagent_document(const UserSubagentRecord& r, std::string_view body) {
  std::string out = "---\nname: " + r.id + "\n";
  std::string description = r.description;
  // A front matter value ends with its line: without this, the second line of a description could
  // be read as a key.
  for (char& c : description) {
    if (c == '\n') c = ' ';
  }
  out += "description: " + description + "\n";
  if (r.tools.size() == 1 && equals_ignore_ascii_case(r.tools[0], "inherit")) {
    out += "tools: inherit\n";
  } else {
    out += "tools: " + join(r.tools) + "\n";
  }
  if (r.model) out += "model: " + *r.model + "\n";
  if (!r.fallback_models.empty()) out += "fallbackModels: " + join(r.fallback_models) + "\n";
  if (r.thinking_level) out += "thinkingLevel: " + *r.thinking_level + "\n";
  if (r.max_tokens) out += fmt::format("maxTokens: {}\n", *r.max_tokens);
  out += "---\n\n";
  // Trimming keeps the body stable over repeated edits; otherwise each rewrite could add to the
  // blank lines around it.
  out += trim_whitespace(body);
  out += '\n';
  return out;
}

// Answers none for a document that cannot serve as a sub-agent: too large, blank body, no
// description, no usable id or no known tool. The fields that depend on the file or the state
// (enabled, path, size, timestamp) are left for the registry's scan to fill.
std::optional<UserSubagentRecord> parse_subagent_record(const std::filesystem::path& path, std::string_view text) {
  if (text.size() > kSubagentDocumentLimit) return std::nullopt;
  const FrontMatter fm = parse_front_matter(text);
  if (unicode::is_blank(fm.body)) return std::nullopt;
  if (!path.has_stem()) return std::nullopt;
  const std::string stem = path.stem().native();
  if (!unicode::is_valid_utf8(stem)) return std::nullopt;
  UserSubagentRecord r;
  const std::string* name = fm.find("name");
  // The name in the front matter decides the id, and the file name only stands in when there is
  // none. A file's name and its id can therefore differ.
  r.id = slugify(name ? *name : stem, kSubagentIdMax);
  const std::string* description = fm.find("description");
  if (!description) return std::nullopt;
  r.description = clip(*description, kSubagentDescriptionMax);
  if (r.id.empty() || r.description.empty()) return std::nullopt;
  std::optional<std::vector<std::string>> tools;
  if (const std::string* t = fm.find("tools")) tools = split_list(*t);
  r.tools = normalize_tools(tools);
  if (r.tools.empty()) return std::nullopt;
  if (const std::string* m = fm.find("maxtokens")) r.max_tokens = parse_max_tokens(*m);
  if (const std::string* m = fm.find("model")) r.model = *m;
  try {
    // Caught here so that one bad fallback list drops only its own document; an escaping error
    // would end the scan of the whole folder.
    r.fallback_models = model_fallbacks::parse(text);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (const std::string* t = fm.find("thinkinglevel")) r.thinking_level = normalize_thinking(*t);
  return r;
}

}  // namespace kivo::capabilities
