/*
 * Parses text into a Url and writes Url values back out. parse cleans the input and finds the
 * scheme; then parse_authority reads user information, host and port, or parse_relative copies
 * fields from a base, and both lead into the path, query and fragment steps. They share a Builder
 * whose path stays a list of segments, so that dot segments can pop it, until parse joins it at
 * the end. The scheme must be set before the authority is read, because the port is compared with
 * the scheme's default. Other schemes leave early as opaque text.
 */
#include "support/url.hpp"

#include <array>
#include <vector>

#include <unicode/uidna.h>

namespace kivo::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts; anything else falls through to the upper-case formula and
// gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// The percent-encode sets of the standard, as predicates over one byte.
enum class Set { fragment, query, special_query, path, userinfo };

// True when the byte must be escaped in that part of a URL. '%' is in none of the sets, so escapes
// already in the input pass through: "%41" stays "%41" and does not become "%2541".
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
  switch (set) {
    case Set::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case Set::userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

// Appends to out one byte at a time, so a multi-byte character becomes several escapes: U+00E9,
// stored as C3 A9, is written as "%C3%A9".
void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Goes through unsigned char because a negative char would make c >> 4 a negative index into
    // kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape is kept as text: "%4" and "%zz" come out unchanged. Decoded
    // output is not scanned again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_full_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// ---- IPv6 -----------------------------------------------------------------------------

using Ipv6 = std::array<uint16_t, 8>;

// Fills the address from left to right. piece is the next slot to fill; compress is the slot after
// the "::", or -1 while none has been seen. The "::" takes one slot itself, so it stands for at
// least one zero piece. Without it, exactly eight pieces are required.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  const size_t n = in.size();
  auto at = [&](size_t k) -> char { return k < n ? in[k] : '\0'; };
  // A leading ":" is legal only as half of "::". Both are consumed here, because in the loop the
  // first colon of a pair is taken by the piece before it.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    if (piece == 8) return std::nullopt;
    // A colon where a piece should start is the second half of "::". A second "::" would leave the
    // length of both gaps open, so it fails.
    if (in[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    // Four digits at most, so value fits in 16 bits. A fifth digit is met where a colon is
    // required and fails the address.
    while (length < 4 && p < n && is_hex(in[p])) {
      value = value * 16 + static_cast<uint32_t>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < n && in[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex start a dotted IPv4 tail, so step back and read them again as
      // decimal. The tail fills two pieces and therefore cannot start after piece 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < n) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_digit(in[p])) return std::nullopt;
        while (p < n && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece: 192 and then 168 give 192 * 0x100 + 168 = 0xC0A8. piece
        // moves on after the second and the fourth number.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < n && in[p] == ':') {
      ++p;
      // A single colon at the end, as in "1:", is refused. In "1::" another colon follows, and the
      // next turn of the loop takes it as the compression.
      if (p >= n) return std::nullopt;
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, and leaves the zeros in the
    // gap. For "::1", piece is 2 and compress is 1, so a single swap exchanges address[7] and
    // address[1].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the first of two equally long runs, and the starting length of 1
    // leaves a lone zero piece written as "0".
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its own ":", so one more completes the "::"; a
      // run at the start must write both. 1:0:0:0:0:0:0:2 comes out as "1:", ":" and "2".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[5];
    int len = 0;
    uint16_t v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit in any case, so 0 gives "0" and 0x0A0B gives
      // "a0b".
      if (d != 0 || started || shift == 0) {
        buf[len++] = kHex[d];
        started = true;
      }
    }
    out.append(buf, static_cast<size_t>(len));
    if (i != 7) out += ':';
  }
  return out;
}

// ---- IPv4 -----------------------------------------------------------------------------

// Every piece between separators, empty ones included.
std::vector<std::string_view> split_on(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end to close the last piece. The result is never empty: "" gives one
  // empty piece and "a." gives "a" and "", so callers may use parts.back() without a check.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string_view> split_dots(std::string_view s) { return split_on(s, '.'); }

// Looks at the last label only, ignoring one trailing dot, to decide whether parse_host must read
// the name as IPv4. "a.9" and "a.0x1f" qualify too, and then fail in parse_ipv4 instead of passing
// as domains.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (const char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); values past 2^32
// are kept at 2^32 + 1 so that the range tests still refuse them.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and counts as 0. A single "0" is too short for either prefix
    // and is read as decimal.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  constexpr uint64_t kCap = (uint64_t{1} << 32) + 1;
  for (const char c : part) {
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (radix == 10 && is_digit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Capping after each digit also keeps the next multiplication within 64 bits, however long the
    // part is.
    if (value > kCap) value = kCap;
  }
  return value;
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (const auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const size_t count = numbers.size();
  // The last part has 5 - count bytes of room: 2^32 for one part, 2^24 for two, 2^8 for four.
  // count is between 1 and 4 here, which keeps the shift in range.
  const uint64_t limit = uint64_t{1} << (8 * (5 - count));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// ---- Domains --------------------------------------------------------------------------

const UIDNA* uts46() {
  // Opened once, on the first call, and kept for the life of the process. A failed open is
  // remembered as null too, so each later name that needs IDNA is refused. Nontransitional
  // processing keeps characters such as U+00DF instead of mapping that one to "ss".
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return idna;
}

// Tells whether ICU has to process the name: it holds a non-ASCII byte, or a label begins with
// "xn--" in either case and its Punycode must be checked. Other names are only lower-cased.
bool needs_idna(std::string_view domain) {
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (const auto label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_idna(domain)) {
    std::string out(domain);
    for (char& c : out) c = lower(c);
    return out;
  }
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
  // The first buffer size is a guess. On overflow ICU returns the length it needs, so the call is
  // repeated with that size. err must be reset first, because ICU functions return at once when
  // they are handed a failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(len));
    err = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // The standard checks neither DNS lengths nor hyphen placement.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Problems with the name itself are reported in info.errors and not in err, so both have to be
  // tested.
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(len));
  return out;
}

// Applied to the decoded name, so an escaped delimiter is caught as well: "a%2Fb" decodes to "a/b"
// and is refused. A '%' still present after decoding is refused too.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F || c == '%') return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Brackets select IPv6, whose text is neither percent-decoded nor given to IDNA. For other hosts
// the order matters: decoding can reveal UTF-8 bytes, IDNA can map full-width digits and dots to
// ASCII, and only then can the last label be tested for a number.
std::expected<std::string, std::string> parse_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::unexpected("invalid IPv6 address");
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6) return std::unexpected("invalid IPv6 address");
    return "[" + serialize_ipv6(*v6) + "]";
  }
  const std::string domain = percent_decode(text);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected("invalid international domain name");
  // Tested after the mapping, since a name made only of ignored characters such as U+00AD becomes
  // empty there.
  if (ascii->empty()) return std::unexpected("empty host");
  for (const char c : *ascii) {
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::unexpected("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected("invalid IPv4 address");
    return *v4;
  }
  return std::move(*ascii);
}

// ---- Paths ----------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Covers the mixed spellings: ".%2e" and "%2e." have four characters, "%2e%2e" has six.
// encode_into leaves '%' and '.' alone, so the path buffer still holds these spellings when it is
// tested.
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  auto dot = [](std::string_view p) { return p == "." || p == "%2e" || p == "%2E"; };
  if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
  if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
  return false;
}

// The URL under construction. For the schemes parsed in full, segments holds the encoded path and
// url.path stays empty until parse joins them.
struct Builder {
  Url url;
  std::vector<std::string> segments;
};

// From a "?" or "#" at the start of `text`: the query, then the fragment.
void parse_query_fragment(Builder& b, std::string_view text) {
  size_t k = 0;
  if (k < text.size() && text[k] == '?') {
    // The first "#" ends the query. In "?b?c#d#e" the query is "b?c" and the fragment is "d#e".
    const size_t hash = text.find('#', k + 1);
    std::string q;
    encode_into(q, text.substr(k + 1, hash == std::string_view::npos ? std::string_view::npos : hash - k - 1),
                Set::special_query);
    // A lone "?" stores an empty query, which differs from none: serialize writes the "?" back.
    b.url.query = std::move(q);
    k = hash == std::string_view::npos ? text.size() : hash;
  }
  if (k < text.size() && text[k] == '#') {
    std::string f;
    encode_into(f, text.substr(k + 1), Set::fragment);
    b.url.fragment = std::move(f);
  }
}

// The path state from `text` onwards, then the query and the fragment.
void parse_path_query_fragment(Builder& b, std::string_view text) {
  std::string buf;
  size_t k = 0;
  // text begins after the path's leading slash. Empty text therefore yields one empty segment,
  // which parse writes as "/".
  for (;; ++k) {
    const bool end = k == text.size() || text[k] == '?' || text[k] == '#';
    const bool slash = !end && is_slash(text[k]);
    if (end || slash) {
      // A dot segment that ends the path leaves an empty segment behind, so the trailing slash
      // survives: "a/.." gives "/" and "a/." gives "/a/". In the middle it adds nothing, and ".."
      // with no segment left to pop has no effect.
      if (is_double_dot(buf)) {
        if (!b.segments.empty()) b.segments.pop_back();
        if (!slash) b.segments.emplace_back();
      } else if (is_single_dot(buf)) {
        if (!slash) b.segments.emplace_back();
      } else {
        b.segments.push_back(buf);
      }
      buf.clear();
      if (end) break;
    } else {
      encode_into(buf, text.substr(k, 1), Set::path);
    }
  }
  parse_query_fragment(b, text.substr(k));
}

std::expected<void, std::string> parse_authority(Builder& b, std::string_view rest) {
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  const std::string_view authority = rest.substr(0, end);
  std::string_view hostport = authority;
  // The last "@" ends the user information, so earlier ones belong to it and are escaped:
  // "a@b@host" has the user name "a%40b". Inside it, the first ":" starts the password.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    const size_t colon = userinfo.find(':');
    encode_into(b.url.username, userinfo.substr(0, colon), Set::userinfo);
    if (colon != std::string_view::npos) encode_into(b.url.password, userinfo.substr(colon + 1), Set::userinfo);
  }
  // The port colon is the first one outside brackets.
  size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the port colon is the one at
  // index 5.
  bool in_brackets = false;
  for (size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') in_brackets = true;
    if (hostport[i] == ']') in_brackets = false;
    if (hostport[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = hostport.substr(0, colon);
  if (host_text.empty()) return std::unexpected("empty host");
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(std::move(host.error()));
  b.url.host = std::move(*host);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = hostport.substr(colon + 1);
    uint32_t port = 0;
    for (const char c : port_text) {
      if (!is_digit(c)) return std::unexpected("invalid port number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Tested after each digit, so port cannot overflow however many digits follow.
      if (port > 65535) return std::unexpected("invalid port number");
    }
    if (!port_text.empty() && default_port(b.url.scheme) != port) b.url.port = static_cast<uint16_t>(port);
  }
  std::string_view path = rest.substr(end);
  // Removes one slash only. Further ones stand for empty segments, so "h//a" keeps the path "//a".
  if (!path.empty() && is_slash(path.front())) path.remove_prefix(1);
  parse_path_query_fragment(b, path);
  return {};
}

std::string_view skip_slashes(std::string_view s) {
  while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
  return s;
}

// Reverses the join at the end of parse: "/a/b/" gives "a", "b" and "", and "/" gives one empty
// segment. A path that does not begin with "/" gives none.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  for (const auto seg : split_on(path.substr(1), '/')) out.emplace_back(seg);
  return out;
}

// The start of r decides how much of the base is replaced: two slashes replace everything but the
// scheme, one slash the path and query, "?" the query, "#" only the fragment, and other text the
// last path segment and the query. Empty text keeps path and query. The base's fragment is not
// carried over.
std::expected<void, std::string> parse_relative(Builder& b, std::string_view r, const Url& base) {
  b.url.scheme = base.scheme;
  if (!r.empty() && is_slash(r.front())) {
    if (r.size() >= 2 && is_slash(r[1])) return parse_authority(b, skip_slashes(r));
    b.url.username = base.username;
    b.url.password = base.password;
    b.url.host = base.host;
    b.url.port = base.port;
    parse_path_query_fragment(b, r.substr(1));
    return {};
  }
  b.url.username = base.username;
  b.url.password = base.password;
  b.url.host = base.host;
  b.url.port = base.port;
  b.segments = split_path(base.path);
  b.url.query = base.query;
  if (r.empty()) return {};
  if (r.front() == '?' || r.front() == '#') {
    parse_query_fragment(b, r);
    return {};
  }
  b.url.query.reset();
  // The last segment of the base gives way to the reference: "/a/b" with "c" pops "b" and then
  // pushes "c", for "/a/c".
  if (!b.segments.empty()) b.segments.pop_back();
  parse_path_query_fragment(b, r);
  return {};
}

}  // namespace

std::optional<std::array<uint16_t, 8>> parse_ipv6_address(std::string_view text) { return parse_ipv6(text); }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::origin_and_userinfo() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    // The colon depends on the password alone, so a password without a user name is written as
    // ":pw@".
    if (!password.empty()) out += ":" + password;
    out += '@';
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::serialize() const {
  // An opaque URL has its query and fragment inside path, so nothing else needs to be appended.
  if (opaque) return scheme + ":" + path;
  std::string out = origin_and_userinfo() + path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  s.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }

  Builder b;
  std::optional<std::string> scheme;
  std::string_view rest;
  // Without a ":" after the scheme characters the text is a relative reference. With one, whatever
  // precedes it is the scheme: "localhost:8080" becomes the opaque scheme "localhost" with path
  // "8080".
  if (!s.empty() && is_alpha(s[0])) {
    size_t j = 1;
    while (j < s.size() && (is_alpha(s[j]) || is_digit(s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.')) ++j;
    if (j < s.size() && s[j] == ':') {
      scheme = s.substr(0, j);
      for (char& c : *scheme) c = lower(c);
      // Must be a view into s: s.substr would return a temporary string and leave rest dangling. s
      // must not change from here on.
      rest = std::string_view(s).substr(j + 1);
    }
  }

  std::expected<void, std::string> r;
  if (scheme) {
    if (!is_full_scheme(*scheme)) {
      b.url.scheme = *scheme;
      b.url.opaque = true;
      b.url.path = std::string(rest);
      return b.url;
    }
    b.url.scheme = *scheme;
    if (base && !base->opaque && base->scheme == *scheme && !(rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]))) {
      r = parse_relative(b, rest, *base);
    } else {
      r = parse_authority(b, skip_slashes(rest));
    }
  } else {
    if (!base) return std::unexpected("relative URL without a base");
    if (base->opaque) return std::unexpected("relative URL with a cannot-be-a-base base");
    r = parse_relative(b, s, *base);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  // The list can still be empty when a base with an empty path is kept. One empty segment makes
  // the path "/".
  if (b.segments.empty()) b.segments.emplace_back();
  b.url.path.clear();
  for (const auto& seg : b.segments) {
    b.url.path += '/';
    b.url.path += seg;
  }
  return b.url;
}

}  // namespace kivo::url
