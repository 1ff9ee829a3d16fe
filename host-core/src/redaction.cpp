#include "redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "support/unicode.hpp"

namespace kivo::audit {
namespace {

// ---- patterns ----

// A compiled pattern, shared read-only by every thread for the life of the process.
class Pattern {
 public:
  explicit Pattern(std::string_view text) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), PCRE2_UTF | PCRE2_UCP, &err,
                          &offset, nullptr);
    if (!code_) {
      // The patterns are constants: a failure here is a programming error.
      std::fprintf(stderr, "audit redaction regex is valid\n");
      std::abort();
    }
    // Compiled to machine code where the library can; matching falls back to the interpreter
    // otherwise, with the same results.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  const pcre2_code* code() const { return code_; }

 private:
  pcre2_code* code_ = nullptr;
};

// One match: the capture groups of the subject.
class Match {
 public:
  Match(std::string_view subject, const PCRE2_SIZE* ov, int count) : subject_(subject), ov_(ov), count_(count) {}
  // The text of group i, or nullopt when the group did not take part.
  std::optional<std::string_view> group(int i) const {
    if (i >= count_ || ov_[2 * i] == PCRE2_UNSET) return std::nullopt;
    return subject_.substr(ov_[2 * i], ov_[2 * i + 1] - ov_[2 * i]);
  }
  std::string_view text(int i) const { return group(i).value_or(std::string_view()); }

 private:
  std::string_view subject_;
  const PCRE2_SIZE* ov_;
  int count_;
};

// Limits that bound the work a hostile text can cause; hitting one masks the whole text.
pcre2_match_context* match_context() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, 10'000'000);
    pcre2_set_depth_limit(c, 1'000'000);
    pcre2_set_heap_limit(c, 64 * 1024);  // KiB
    return c;
  }();
  return ctx;
}

size_t utf8_step(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Replaces every non-overlapping match, leftmost first, by what `replace` appends. nullopt
// when matching failed (a limit was hit). The subject must be valid UTF-8.
template <typename Replace>
std::optional<std::string> replace_all(const Pattern& pattern, std::string_view subject, Replace&& replace) {
  struct MatchData {
    pcre2_match_data* md;
    explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(md); }
  } data(pattern.code());
  if (!data.md) return std::nullopt;

  std::string out;
  size_t copied = 0;
  size_t start = 0;
  bool any = false;
  while (start <= subject.size()) {
    const int rc = pcre2_match(pattern.code(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               PCRE2_NO_UTF_CHECK, data.md, match_context());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    if (!any) {
      out.reserve(subject.size());
      any = true;
    }
    out.append(subject.substr(copied, ov[0] - copied));
    replace(out, Match(subject, ov, rc));
    copied = ov[1];
    if (ov[1] == ov[0]) {
      // An empty match: copy one character and look again after it.
      if (ov[1] >= subject.size()) break;
      const size_t next = utf8_step(subject, ov[1]);
      out.append(subject.substr(ov[1], next - ov[1]));
      copied = next;
      start = next;
    } else {
      start = ov[1];
    }
  }
  if (!any) return std::string(subject);
  out.append(subject.substr(copied));
  return out;
}

// Private-key blocks, up to their END line or, when a cut text lost it, to the end. The
// header words are bounded so a long run of capitals costs nothing.
constexpr std::string_view kPemPrivateKey =
    R"re((-----BEGIN [A-Z0-9 ]{0,40}PRIVATE KEY[A-Z ]{0,20}-----)(?:[\s\S]*?(-----END [A-Z0-9 ]{0,40}PRIVATE KEY[A-Z ]{0,20}-----)|[\s\S]*))re";
constexpr std::string_view kAuthorizationScheme = R"re((?i)\b(bearer|basic)\s+[A-Za-z0-9+/_=.-]{8,})re";
constexpr std::string_view kSecretAssignment =
    R"re((?i)\b((?:access[_-]?token|refresh[_-]?token|id[_-]?token|token|secret|password|api[_-]?key|apikey|authorization|proxy-authorization|cookie|set-cookie|credential|private[_-]?key|client[_-]?secret)\s*[:=]\s*)[^\s,;&}"']+)re";
// Assignments the one above misses: a keyword glued to a prefix (DB_PASSWORD=, GITHUB_TOKEN=,
// AWS_SECRET_ACCESS_KEY=) and quoted values (password="x"). The name around the keyword is
// bounded, so a long word full of keywords cannot make the search quadratic.
constexpr std::string_view kPrefixedAssignment =
    R"re((?i)\b([A-Za-z0-9_]{0,64}?(?:password|passwd|secret|token|api_?key|access_?key|private_?key|credentials?|cookie)[A-Za-z0-9_-]{0,64}+\s*[:=]\s*)("[^"]*"|'[^']*'|[^\s,;&}"']+))re";
// Command-line flags that take a secret: --password x, --api-key=x, --github-token "x".
constexpr std::string_view kSecretFlag =
    R"re((?i)(^|\s)(--?(?:[A-Za-z0-9]{1,64}[-_]){0,8}(?:password|passwd|token|secret|api[-_]?key|apikey|access[-_]?key|private[-_]?key|credentials?|auth)(?:[-_][A-Za-z0-9]{1,64}){0,8})(\s+|=)("[^"]*"|'[^']*'|[^\s"']+))re";
// Key prefixes of the common "s"/"r"/"p" + "k-" API keys, GitHub (classic and fine-grained),
// GitLab, Slack, Google API keys and Google OAuth access tokens.
constexpr std::string_view kProviderToken =
    R"re((?i)\b(?:(?:sk|rk|pk)-[A-Za-z0-9_-]{10,}|(?:ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|glpat-|xoxb-|xoxa-|xoxp-|xoxr-|xoxs-|AIza|ya29\.)[A-Za-z0-9._-]{8,})\b)re";
constexpr std::string_view kAbsolutePath = R"re((^|[\s("'=])((?:/|[A-Za-z]:[\\/]|\\\\)[^\s"'=,;)}]*))re";

struct Patterns {
  Pattern pem{kPemPrivateKey};
  Pattern authorization_scheme{kAuthorizationScheme};
  Pattern secret_assignment{kSecretAssignment};
  Pattern prefixed_assignment{kPrefixedAssignment};
  Pattern secret_flag{kSecretFlag};
  Pattern provider_token{kProviderToken};
  Pattern absolute_path{kAbsolutePath};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// A masked value keeps the quotes it was written with.
void append_masked_value(std::string& out, std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    out += value.front();
    out += kRedacted;
    out += value.front();
  } else {
    out += kRedacted;
  }
}

// The code point at s[i] (s is valid UTF-8) and its length.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool ascii_ieq(std::string_view s, size_t at, std::string_view word) {
  if (at + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

// (?i)(https?://)[^/\s:@]+:[^@\s]+@ replaced by "$1***:***@", leftmost first, in one pass.
// A backtracking engine rescans the tail from every "http" when no "@" follows before the next
// white space; here a failed password scan skips every start it covered, since each of them
// would end at the same place.
std::string mask_url_credentials(std::string_view s) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  const size_t n = s.size();
  while (i + 4 <= n) {
    if (!ascii_ieq(s, i, "http")) {
      ++i;
      continue;
    }
    size_t q = i + 4;
    if (q < n && (s[q] == 's' || s[q] == 'S')) ++q;
    if (q + 3 > n || s.substr(q, 3) != "://") {
      ++i;
      continue;
    }
    const size_t user = q + 3;
    size_t u = user, len = 0;
    while (u < n) {
      const char32_t c = decode(s, u, len);
      if (c == '/' || c == ':' || c == '@' || unicode::is_whitespace(c)) break;
      u += len;
    }
    if (u == user || u >= n || s[u] != ':') {
      ++i;
      continue;
    }
    size_t w = u + 1;
    while (w < n) {
      const char32_t c = decode(s, w, len);
      if (c == '@' || unicode::is_whitespace(c)) break;
      w += len;
    }
    if (w == u + 1 || w >= n || s[w] != '@') {
      i = std::max(i + 1, w);
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out.append(s.substr(i, user - i));
    out += "***:***@";
    copied = i = w + 1;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

std::optional<std::string> mask_patterns(std::string text) {
  const Patterns& p = patterns();
  auto step = [&](const Pattern& pattern, auto&& replace) -> bool {
    auto next = replace_all(pattern, text, replace);
    if (!next) return false;
    text = std::move(*next);
    return true;
  };
  const bool ok =
      step(p.pem,
           [](std::string& out, const Match& m) {
             out += m.text(1);
             out += kRedacted;
             out += m.text(2);
           }) &&
      (text = mask_url_credentials(text), true) &&
      step(p.authorization_scheme,
           [](std::string& out, const Match& m) {
             out += m.text(1);
             out += ' ';
             out += kRedacted;
           }) &&
      step(p.secret_assignment,
           [](std::string& out, const Match& m) {
             out += m.text(1);
             out += kRedacted;
           }) &&
      step(p.prefixed_assignment,
           [](std::string& out, const Match& m) {
             out += m.text(1);
             append_masked_value(out, m.text(2));
           }) &&
      step(p.secret_flag,
           [](std::string& out, const Match& m) {
             out += m.text(1);
             out += m.text(2);
             out += m.text(3);
             append_masked_value(out, m.text(4));
           }) &&
      step(p.provider_token, [](std::string& out, const Match&) { out += kRedacted; }) &&
      step(p.absolute_path, [](std::string& out, const Match& m) {
        out += m.text(1);
        out += "<local-path>";
      });
  if (!ok) return std::nullopt;
  return text;
}

// Byte offset just past the first `chars` characters, or nullopt when the text is not longer.
std::optional<size_t> cut_offset(std::string_view s, size_t chars) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == chars) return i;
      ++count;
    }
  }
  return std::nullopt;
}

using unicode::ascii_lower;

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != s.npos; });
}

bool is_path_key(std::string_view lowered) {
  static constexpr std::array<std::string_view, 9> kSuffixes = {
      "path", "cwd", "root", "file", "filename", "directory", "dir", "workspace", "project"};
  return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) { return lowered.ends_with(s); });
}

std::string omitted_items_text(size_t n) { return fmt::format("[{} items omitted]", n); }

}  // namespace

std::string redact_string(std::string_view text) {
  auto masked = mask_patterns(unicode::to_valid_utf8(text));
  if (!masked) return std::string(kRedacted);
  if (auto cut = cut_offset(*masked, kMaxTextChars)) {
    masked->resize(*cut);
    *masked += "\u2026[truncated]";
  }
  return std::move(*masked);
}

std::string redact_path(std::string_view text) {
  if (auto home = platform::home_dir()) {
    const std::string& h = home->native();
    if (unicode::is_valid_utf8(h)) {
      if (text == h) return "<home>";
      if (text.size() > h.size() && text.starts_with(h) && (text[h.size()] == '/' || text[h.size()] == '\\')) {
        return "<home>" + redact_string(text.substr(h.size() + 1));
      }
    }
  }
  if (!text.empty() && (text[0] == '/' || text[0] == '\\' || (text.size() >= 2 && text[1] == ':'))) {
    return "<local-path>";
  }
  return redact_string(text);
}

bool is_secret_key(std::string_view key) {
  const std::string lowered = ascii_lower(key);
  if (contains_any(lowered, {"secret", "api_key", "apikey", "authorization", "token", "password"})) return true;
  // The same words written with other separators, and the other names credentials go by.
  std::string folded;
  folded.reserve(lowered.size());
  for (char c : lowered) {
    if (c != '-' && c != '_') folded += c;
  }
  if (folded == "auth") return true;
  return contains_any(folded, {"secret", "apikey", "token", "password", "passwd", "authorization", "cookie",
                               "credential", "privatekey", "clientsecret", "accesskey"});
}

Json redact_value_internal(Json value, unsigned depth) {
  switch (value.type()) {
    case Json::value_t::string:
      return redact_string(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      if (depth >= kMaxDepth) return "[DepthLimited]";
      Json out = Json::array();
      const size_t n = value.size();
      for (size_t i = 0; i < n && i < kMaxListItems; ++i) {
        out.push_back(redact_value_internal(std::move(value[i]), depth + 1));
      }
      if (n > kMaxListItems) out.push_back(omitted_items_text(n - kMaxListItems));
      return out;
    }
    case Json::value_t::object: {
      if (depth >= kMaxDepth) return "[DepthLimited]";
      Json out = Json::object();
      size_t kept = 0;
      for (auto it = value.begin(); it != value.end() && kept < kMaxObjectEntries; ++it, ++kept) {
        const std::string& key = it.key();
        if (is_secret_key(key)) {
          out[key] = kRedacted;
        } else if (is_path_key(ascii_lower(key)) && it->is_string()) {
          out[key] = redact_path(it->get_ref<const std::string&>());
        } else {
          out[key] = redact_value_internal(std::move(*it), depth + 1);
        }
      }
      if (value.size() > kMaxObjectEntries) out["_omittedFields"] = value.size() - kMaxObjectEntries;
      return out;
    }
    default:
      return value;
  }
}

}  // namespace kivo::audit
