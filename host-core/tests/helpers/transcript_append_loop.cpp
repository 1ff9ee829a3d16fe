// Appends messages to one transcript until it is killed, printing after each append the number
// of messages the transcript now holds. A printed count is an acknowledged one: the crash test
// kills this process at random moments and checks that no acknowledged message was lost.
//
//   transcript_append_loop <data dir> <session id> <payload bytes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <data dir> <session id> <payload bytes>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  const std::string session_id = argv[2];
  const size_t payload = std::strtoull(argv[3], nullptr, 10);
  try {
    size_t count = kivo::transcripts::read_transcript(data_dir, session_id).size();
    // Multi-byte characters throughout, so a cut can fall inside one.
    std::string text;
    text.reserve(payload + 3);
    while (text.size() < payload) text += "é字";
    kivo::transcripts::MessageRecord r;
    r.role = "assistant";
    r.blocks = kivo::Json::array({kivo::Json{{"type", "text"}, {"text", std::move(text)}}});
    r.created_at = "2025-01-01T00:00:00.000Z";
    for (;;) {
      r.id = "m" + std::to_string(count);
      kivo::transcripts::append_message(data_dir, session_id, "2025-01-01T00:00:00.000Z", r);
      ++count;
      std::printf("%zu\n", count);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "append loop failed: %s\n", e.what());
    return 1;
  }
}
