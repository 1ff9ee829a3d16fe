#include "tools/search/glob.hpp"

#include <vector>

namespace kivo::tools::search {
namespace {

void append_literal(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x80 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_')) {
    out.push_back('\\');
  }
  out.push_back(c);
}

void append_class_char(std::string& out, char c) {
  if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') out.push_back('\\');
  out.push_back(c);
}

struct Translator {
  std::string_view p;
  bool braces;
  size_t i = 0;

  // Translates until the end or, inside alternatives, until "," or "}" (left unconsumed).
  std::expected<std::string, std::string> run(bool in_alt) {
    std::string out;
    while (i < p.size()) {
      const char c = p[i];
      if (c == '\\') {
        if (i + 1 >= p.size()) return std::unexpected(std::string("dangling '\\'"));
        append_literal(out, p[i + 1]);
        i += 2;
      } else if (c == '?') {
        out += "[^/]";
        ++i;
      } else if (c == '*') {
        star(out);
      } else if (c == '[') {
        auto cls = char_class();
        if (!cls) return cls;
        out += *cls;
      } else if (braces && c == '{') {
        if (in_alt) return std::unexpected(std::string("nested alternate groups are not allowed"));
        ++i;
        std::vector<std::string> alts;
        for (;;) {
          auto alt = run(true);
          if (!alt) return alt;
          if (!alt->empty()) alts.push_back(std::move(*alt));
          if (i >= p.size()) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
          if (p[i++] == '}') break;
        }
        out += "(?:";
        for (size_t k = 0; k < alts.size(); ++k) {
          if (k) out.push_back('|');
          out += alts[k];
        }
        out.push_back(')');
      } else if (braces && in_alt && (c == ',' || c == '}')) {
        return out;
      } else if (braces && c == '}') {
        return std::unexpected(std::string("unopened alternate group; missing '{'"));
      } else {
        append_literal(out, c);
        ++i;
      }
    }
    return out;
  }

  void star(std::string& out) {
    const bool dbl = i + 1 < p.size() && p[i + 1] == '*';
    if (!dbl) {
      out += "[^/]*";
      ++i;
      return;
    }
    const bool at_start = i == 0 || p[i - 1] == '/';
    const size_t after = i + 2;
    const bool at_end = after >= p.size() || p[after] == '/' || (braces && (p[after] == ',' || p[after] == '}'));
    if (!at_start || !at_end) {
      out += "[^/]*";
      i = after;
      return;
    }
    if (after < p.size() && p[after] == '/') {
      out += "(?:.*/)?";  // "**/": zero or more directories
      i = after + 1;
    } else {
      out += ".*";  // "**" at the end: anything below
      i = after;
    }
  }

  std::expected<std::string, std::string> char_class() {
    size_t j = i + 1;
    std::string out = "[";
    bool negated = false;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
      negated = true;
      out += "^/";
      ++j;
    }
    bool first = true;
    for (;;) {
      if (j >= p.size()) return std::unexpected(std::string("unclosed character class; missing ']'"));
      char c = p[j];
      if (c == ']' && !first) break;
      first = false;
      if (c == '\\' && j + 1 < p.size()) c = p[++j];
      // Ranges pass through: "a-z" stays a range, a "-" at either end is literal.
      if (c == '-' && out.size() > (negated ? 3u : 1u) && j + 1 < p.size() && p[j + 1] != ']') {
        out.push_back('-');
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        out.push_back(c);
      } else {
        append_class_char(out, c);
      }
      ++j;
    }
    out.push_back(']');
    i = j + 1;
    return out;
  }
};

}  // namespace

std::expected<std::string, std::string> glob_to_regex(std::string_view pattern, bool braces) {
  Translator t{pattern, braces};
  return t.run(false);
}

std::expected<Glob, std::string> Glob::compile(std::string_view pattern, bool braces) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected("error parsing glob '" + std::string(pattern) + "': " + std::string(reason));
  };
  auto re = glob_to_regex(pattern, braces);
  if (!re) return fail(re.error());
  auto compiled = Regex::compile(*re, {.anchored = true});
  if (!compiled) return fail(compiled.error());
  Glob g;
  g.pattern_ = std::string(pattern);
  g.regex_ = std::move(*compiled);
  return g;
}

}  // namespace kivo::tools::search
