/*
 * Parses an HTTP/1.1 answer piece by piece into a body string held to a size cap. Received bytes
 * go to feed, which gathers them until the empty line ends the head; parse_head then judges status
 * and headers and settles the framing, and from there take_body or take_chunked appends the
 * payload. The shared complete_ flag makes feed ignore later input. When the connection ends,
 * finish moves the body out, so the reader is spent afterwards.
 */
#include "plugins/http_response.hpp"

#include <charconv>

#include <fmt/format.h>

#include "support/error.hpp"
#include "support/http_length.hpp"

namespace kivo::plugins {
namespace {

// A head longer than this without its empty line is not an HTTP answer.
constexpr size_t kMaxHead = 65536;
// A chunk-size line is a few hex digits and perhaps an extension.
constexpr size_t kMaxChunkLine = 4096;

[[noreturn]] void invalid() { throw Error("PLUGIN_NETWORK: invalid HTTP response"); }
[[noreturn]] void response_too_large() { throw Error("PLUGIN_INVALID: package exceeds 50MB limit"); }

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 200 OK": the three digits after the protocol.
int read_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) invalid();
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) invalid();
  int status = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') invalid();
    status = status * 10 + (line[i] - '0');
  }
  // In "HTTP/1.1 200 OK" the space is at index 8 and the digits at 9 to 11, so index 12 must be a
  // space or past the end; "HTTP/1.1 2000" is refused here.
  if (line.size() > sp + 4 && line[sp + 4] != ' ') invalid();
  return status;
}

}  // namespace

HttpResponseReader::HttpResponseReader(std::string url, uint64_t body_cap) : url_(std::move(url)), cap_(body_cap) {}

// Takes the head without its closing empty line. A malformed length is refused first, then a
// status other than 200, then a length above the cap, so a 404 declaring an oversized body is
// reported as a status error.
void HttpResponseReader::parse_head(std::string_view head) {
  const size_t first = head.find("\r\n");
  status_ = read_status_line(head.substr(0, first));
  http_length::DeclaredLength length;
  size_t pos = first == std::string_view::npos ? head.size() : first + 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(trim_blanks(line.substr(0, colon)));
    const std::string_view value = line.substr(colon + 1);
    if (name == "content-length") length.add(value);
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked_ = true;
  }
  if (length.malformed()) invalid();
  if (status_ != 200) throw Error(fmt::format("PLUGIN_NETWORK: {} answered with status {}", url_, status_));
  // Chunked coding decides the framing when both are given.
  if (!chunked_) length_ = length.value();
  if (length_ && *length_ > cap_) response_too_large();
  head_done_ = true;
  // A declared length of 0 owes no bytes, so the answer is complete now; waiting for body input
  // could stall on a connection that stays open.
  if (length_ && *length_ == 0) complete_ = true;
}

bool HttpResponseReader::feed(std::string_view bytes) {
  if (complete_) return true;
  if (!head_done_) {
    // The empty line may be split between two pieces, so the search restarts 3 bytes back: with
    // "\r\n\r" already held and "\n" arriving, the match begins in the old bytes. Earlier bytes
    // were searched before.
    const size_t from = head_.size() < 3 ? 0 : head_.size() - 3;
    head_.append(bytes);
    const size_t end = head_.find("\r\n\r\n", from);
    if (end == std::string::npos) {
      if (head_.size() > kMaxHead) invalid();
      return false;
    }
    // The check above covers a head still unfinished; this one covers a single piece that brings
    // both an oversized head and its end.
    if (end > kMaxHead) invalid();
    // Body bytes that came with the head are copied out before resize cuts them off.
    const std::string rest = head_.substr(end + 4);
    head_.resize(end);
    parse_head(head_);
    head_.clear();
    head_.shrink_to_fit();
    if (complete_) return true;
    return take_body(rest);
  }
  return take_body(bytes);
}

bool HttpResponseReader::take_body(std::string_view bytes) {
  if (chunked_) return take_chunked(bytes);
  if (length_) {
    const uint64_t due = *length_ - body_.size();
    body_.append(bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(due, bytes.size()))));
    complete_ = body_.size() == *length_;
    return complete_;
  }
  // With neither length nor chunks the end of the connection ends the body, so this path returns
  // false and leaves completion to finish.
  if (body_.size() + bytes.size() > cap_) response_too_large();
  body_.append(bytes);
  return false;
}

// Keeps its place in chunk_, line_, chunk_left_ and end_seen_, so input may break off anywhere.
// "4\r\nabcd\r\n0\r\n" goes through size_line, data and data_end, then a size line of 0 that
// completes the body.
bool HttpResponseReader::take_chunked(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    switch (chunk_) {
      case Chunk::size_line: {
        const size_t lf = bytes.find('\n', pos);
        const size_t stop = lf == std::string_view::npos ? bytes.size() : lf + 1;
        line_.append(bytes.substr(pos, stop - pos));
        pos = stop;
        if (line_.size() > kMaxChunkLine) invalid();
        if (lf == std::string_view::npos) break;
        if (line_.size() < 2 || line_[line_.size() - 2] != '\r') invalid();
        std::string_view size_text(line_.data(), line_.size() - 2);
        size_text = trim_blanks(size_text.substr(0, size_text.find(';')));
        uint64_t n = 0;
        const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
        // The whole text must be hex digits: "1a" gives 26, while an empty size, trailing letters
        // such as "1g" or a value beyond 64 bits is refused.
        if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) invalid();
        line_.clear();
        // The body never exceeds the cap, so the subtraction cannot wrap, whereas adding n to the
        // body size could. With a cap of 50 and 30 bytes held, a chunk of 21 is refused.
        if (n > cap_ - body_.size()) response_too_large();
        if (n == 0) {
          // The last chunk; trailers, if any, are not needed.
          chunk_ = Chunk::done;
          complete_ = true;
          return true;
        }
        chunk_left_ = n;
        chunk_ = Chunk::data;
        break;
      }
      case Chunk::data: {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(chunk_left_, bytes.size() - pos));
        body_.append(bytes.substr(pos, take));
        pos += take;
        chunk_left_ -= take;
        if (chunk_left_ == 0) {
          chunk_ = Chunk::data_end;
          end_seen_ = 0;
        }
        break;
      }
      case Chunk::data_end: {
        if (bytes[pos] != "\r\n"[end_seen_]) invalid();
        ++pos;
        if (++end_seen_ == 2) chunk_ = Chunk::size_line;
        break;
      }
      case Chunk::done:
        return true;
    }
  }
  return complete_;
}

std::string HttpResponseReader::finish() {
  if (!head_done_) invalid();
  if ((chunked_ && !complete_) || (length_ && body_.size() < *length_))
    throw Error("PLUGIN_NETWORK: incomplete HTTP response from " + url_);
  return std::move(body_);
}

}  // namespace kivo::plugins
