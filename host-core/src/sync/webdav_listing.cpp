// Directory listing with one PROPFIND of depth 1, and the capability probe.
#include <cstring>

#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {
namespace {

constexpr std::string_view kPropfindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";
// Pins the request to its exact byte count, so an edit that changes its length fails to build.
static_assert(kPropfindBody.size() == 113);

// The three payloads differ so that a read back in probe() shows which of the writes took effect.
constexpr std::string_view kProbePayload = "kivo-desktop-config-sync-probe";
constexpr std::string_view kProbePayload2 = "kivo-desktop-config-sync-probe-2";
constexpr std::string_view kProbeStale = "kivo-desktop-config-sync-stale";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_alpha_(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// Case-insensitive matching turns [A-Za-z] into a class that also holds the Kelvin sign
// (U+212A, folds to k) and the long s (U+017F, folds to s); the length of such a letter at
// `i`, else 0.
size_t folded_letter(std::string_view s, size_t i) {
  // `i` may equal the length but not pass it, or compare throws; a letter cut short at the end of
  // the text simply fails to match.
  if (s.compare(i, 3, "\xE2\x84\xAA") == 0) return 3;
  if (s.compare(i, 2, "\xC5\xBF") == 0) return 2;
  return 0;
}

// The length of a namespace prefix with its colon at `i` ("D:", "lp1:"), or 0 when none.
size_t prefix_at(std::string_view s, size_t i) {
  // Scans the longest run of name characters and accepts it only if a colon follows: "D:href"
  // gives 2, while "href>" stops at '>' and gives 0.
  size_t j = i;
  if (j < s.size() && is_alpha_(s[j])) {
    ++j;
  } else if (size_t f = folded_letter(s, j)) {
    j += f;
  } else {
    return 0;
  }
  for (;;) {
    if (j < s.size() && is_name_char(s[j])) {
      ++j;
    } else if (size_t f = folded_letter(s, j)) {
      j += f;
    } else {
      break;
    }
  }
  return j < s.size() && s[j] == ':' ? j + 1 - i : 0;
}

bool href_word_at(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return false;
  return lower(s[i]) == 'h' && lower(s[i + 1]) == 'r' && lower(s[i + 2]) == 'e' && lower(s[i + 3]) == 'f';
}

// Length of the Unicode white-space character at `i`, or 0.
size_t whitespace_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return unicode::is_whitespace(c) ? 1 : 0;
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size() || !unicode::is_valid_utf8(s.substr(i, len))) return 0;
  // The mask keeps the payload bits of the lead byte: for C2 A0, len is 2, the mask is 0x1F, and
  // (2 << 6) | 0x20 makes U+00A0.
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return unicode::is_whitespace(cp) ? len : 0;
}

// The end of a closing tag `</(prefix:)?href\s*>` that starts at `i`, or npos.
size_t closing_tag_end(std::string_view s, size_t i) {
  if (s.compare(i, 2, "</") != 0) return std::string_view::npos;
  size_t j = i + 2;
  auto after_word = [&](size_t k) -> size_t {
    if (!href_word_at(s, k)) return std::string_view::npos;
    k += 4;
    while (k < s.size()) {
      if (s[k] == '>') return k + 1;
      const size_t w = whitespace_at(s, k);
      if (w == 0) return std::string_view::npos;
      k += w;
    }
    return std::string_view::npos;
  };
  // With "</D:href >" at 0, the prefix is 2 long, the word starts at 4, the space at 8 is skipped
  // and the result is 10, just past the '>'.
  if (const size_t p = prefix_at(s, j)) {
    if (const size_t end = after_word(j + p); end != std::string_view::npos) return end;
  }
  return after_word(j);
}

// Every href element's content, in document order. It finds what
// (?is)<(?:NAME:)?href[^>]*>(.*?)</(?:NAME:)?href\s*> finds, in one pass: a failed search
// for a closing tag (or for a '>') means no later start can succeed either.
template <typename Fn>
void for_each_href(std::string_view s, Fn&& fn) {
  // In "<D:href>/a/b</D:href>" the word is at 3, the '>' at 7 and the closing tag at 12, so `fn`
  // gets the 4 bytes from 8 and the scan goes on at 21.
  size_t pos = 0;
  size_t next_gt = 0;  // the first '>' at or after the position it was last searched from
  bool gt_known = false;
  while (pos < s.size()) {
    const size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) return;
    size_t name = lt + 1;
    size_t word = std::string_view::npos;
    if (const size_t p = prefix_at(s, name); p != 0 && href_word_at(s, name + p)) {
      word = name + p;
    } else if (href_word_at(s, name)) {
      word = name;
    }
    if (word == std::string_view::npos) {
      pos = lt + 1;
      continue;
    }
    const size_t after = word + 4;
    if (!gt_known || next_gt < after) {
      next_gt = s.find('>', after);
      gt_known = true;
    }
    if (next_gt == std::string_view::npos) return;
    const size_t content = next_gt + 1;
    // The lazy content ends at the first closing tag after it.
    size_t search = content;
    size_t close = std::string_view::npos;
    size_t close_end = 0;
    while ((search = s.find("</", search)) != std::string_view::npos) {
      const size_t end = closing_tag_end(s, search);
      if (end != std::string_view::npos) {
        close = search;
        close_end = end;
        break;
      }
      search += 2;
    }
    if (close == std::string_view::npos) return;
    fn(s.substr(content, close - content));
    pos = close_end;
  }
}

std::string_view listing_trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  std::string out(text);
  auto replace_all = [&](std::string_view from, std::string_view to) {
    std::string next;
    next.reserve(out.size());
    size_t start = 0;
    for (size_t at; (at = out.find(from, start)) != std::string::npos; start = at + from.size()) {
      next.append(out, start, at - start);
      next += to;
    }
    next.append(out, start, std::string::npos);
    out = std::move(next);
  };
  replace_all("&lt;", "<");
  replace_all("&gt;", ">");
  replace_all("&quot;", "\"");
  replace_all("&apos;", "'");
  // Must come last: "&amp;lt;" stands for the text "&lt;", and unescaping the ampersand first
  // would let a later pass turn it into '<'.
  replace_all("&amp;", "&");
  return out;
}

// Keeps only direct children. With the base "/dav/.probe", the href "/dav/.probe/x/" gives "x",
// the collection's own entry is dropped as too short and "/dav/.probe/x/y" as too deep. Names keep
// the spelling of the resolved path, and duplicates stay.
std::vector<std::string> listing_names(std::string_view body, const url::Url& collection) {
  const std::string_view base_path = listing_trim_trailing_slashes(collection.path);
  const uint16_t base_port = collection.port_or_default();
  std::vector<std::string> names;
  bool over = false;
  for_each_href(body, [&](std::string_view raw) {
    if (over) return;
    std::string href = xml_unescape(unicode::trim_whitespace(raw));
    if (const size_t cut = href.find_first_of("?#"); cut != std::string::npos) href.resize(cut);
    auto resolved = url::parse(href, &collection);
    if (!resolved || resolved->opaque) return;
    // Ports are compared with the default filled in, so a URL that spells out the default port
    // matches one that leaves it out.
    if (resolved->scheme != collection.scheme || resolved->host != collection.host ||
        resolved->port_or_default() != base_port) {
      return;
    }
    const std::string_view path = listing_trim_trailing_slashes(resolved->path);
    // The size test comes first so that the index after the base is in range; the slash test there
    // keeps out siblings such as "/dav/.probe-old" that merely share the prefix.
    if (path.size() <= base_path.size() + 1 || !path.starts_with(base_path) || path[base_path.size()] != '/') return;
    const std::string_view rest = path.substr(base_path.size() + 1);
    if (rest.find('/') != std::string_view::npos) return;
    names.emplace_back(rest);
    // Exactly kListingMaxEntries names are accepted; one more sets the flag, which turns the
    // remaining callbacks into no-ops until the scan ends and the error is thrown.
    if (names.size() > kListingMaxEntries) over = true;
  });
  if (over) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: WebDAV directory has too many entries");
  return names;
}

std::vector<std::string> WebDavTransport::list_children(std::string_view remote_path) const {
  HttpResponse response = send("PROPFIND", remote_path,
                               {{"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}}, kPropfindBody);
  // probe() recognises this error by its CONFIG_SYNC_UNSUPPORTED prefix and treats it as an answer
  // rather than a failure, so the text must keep that start.
  if (response.status == 405 || response.status == 501) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: WebDAV directory listing is not supported");
  }
  if (response.status < 200 || response.status > 299) throw status_error("directory listing", response.status);
  const std::string body = limited_bytes(response);
  if (!unicode::is_valid_utf8(body)) {
    throw Error("decode WebDAV directory listing", {"the response body is not valid UTF-8"});
  }
  return listing_names(body, url(remote_path));
}

// Tests the server by a fixed series of writes to one fresh object: create, create again (must be
// refused), read, replace with the current etag, replace with the outdated one (must be refused),
// read. Each step relies on the state left by the one before.
ProbeReport WebDavTransport::probe() const {
  ensure_collection(".probe");
  const std::string id = uuid::new_v4();
  const std::string path = ".probe/" + id;
  if (!put_if_none(path, kProbePayload)) throw Error("CONFIG_SYNC_REMOTE: probe object unexpectedly existed");
  const bool overwrote = put_if_none(path, kProbePayload2);

  const auto first = get(path);
  const bool first_read = first && first->bytes == kProbePayload;
  const std::optional<std::string> etag = first ? first->etag : std::nullopt;

  bool conditional = false;
  bool stale_refused = false;
  if (etag) {
    try {
      conditional = put_if_match(path, kProbePayload2, *etag);
    } catch (const Error&) {
      conditional = false;
    }
    if (conditional) {
      try {
        // The etag went out of date with the successful replace above, so a server that honours
        // the condition has to refuse it; an exception here does not count as a refusal.
        stale_refused = !put_if_match(path, kProbeStale, *etag);
      } catch (const Error&) {
        stale_refused = false;
      }
    }
  }
  const auto second = get(path);
  const bool second_read = second && second->bytes == kProbePayload2;

  ProbeReport report;
  // Runs before remove(path), because the listing has to show the object while it is still there.
  try {
    for (const auto& name : list_children(".probe")) {
      if (name == id) report.listing = true;
    }
  } catch (const Error& e) {
    if (!e.message().starts_with("CONFIG_SYNC_UNSUPPORTED")) throw;
    report.listing = false;
  }
  remove(path);
  // Asks for the object just removed to learn how this server answers for a missing one; only a
  // 502 is recorded, other statuses leave the report's default.
  const HttpResponse gone = send("GET", path);
  if (gone.status == 502) report.missing_object_status = 502;
  report.conditional_writes = !overwrote && first_read && conditional && stale_refused && second_read;
  return report;
}

}  // namespace kivo::sync
