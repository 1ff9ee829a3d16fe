#pragma once
// The answer to the package download's own HTTP/1.1 GET, read from the bytes as they arrive:
// the status line, the headers, and a body framed by its Content-Length, by chunked coding or
// by the end of the connection.
//
// Only a 200 answer is taken. A Content-Length that is not one plain decimal number, or that
// is given twice with different values, makes the answer malformed; one above the body cap
// (also one beyond 64 bits) is refused as too large before any of the body is read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::plugins {

class HttpResponseReader {
 public:
  // `url` names the request in error texts.
  HttpResponseReader(std::string url, uint64_t body_cap);

  // Takes the next received bytes; true once the body is complete by its framing (whatever
  // follows is not looked at). Throws "PLUGIN_NETWORK: invalid HTTP response" for a malformed
  // head or chunk framing, the status error for an answer other than 200, and the 50 MB error
  // for a body over the cap.
  bool feed(std::string_view bytes);

  // The connection ended: the body. Throws when no head arrived, or when the framing said
  // that more was due.
  std::string finish();

  bool head_done() const { return head_done_; }
  int status() const { return status_; }

 private:
  enum class Chunk : uint8_t { size_line, data, data_end, done };

  void parse_head(std::string_view head);
  bool take_body(std::string_view bytes);
  bool take_chunked(std::string_view bytes);

  std::string url_;
  uint64_t cap_;
  std::string head_;  // until the head is complete
  bool head_done_ = false;
  int status_ = 0;
  std::optional<uint64_t> length_;
  bool chunked_ = false;
  bool complete_ = false;
  std::string body_;
  Chunk chunk_ = Chunk::size_line;
  std::string line_;          // the chunk-size line being read
  uint64_t chunk_left_ = 0;   // data bytes of the current chunk still due
  size_t end_seen_ = 0;       // bytes of the CR LF after a chunk's data seen so far
};

}  // namespace kivo::plugins
