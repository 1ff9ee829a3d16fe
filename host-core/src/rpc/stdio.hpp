#pragma once
// The reader and writer threads under the request loop.
//
// The reader cuts standard input into lines of at most 64 MiB (line feed included) and hands
// each to the loop; an over-long line is skipped and reported with the id found near its
// start. The writer writes queued lines whole, in queue order, and reports why it stopped.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "outbox/line_queue.hpp"
#include "support/json.hpp"

namespace kivo::rpc {

inline constexpr size_t kLineLimit = 67'108'864;  // raw bytes of one line, line feed included
inline constexpr size_t kIdPeekWindow = 2048;

struct StdinLine {
  std::string text;  // with its line feed and any carriage return before it
};
struct StdinTooLarge {
  Json id;  // what the id peek found, or null
};
struct StdinReadError {
  std::string text;  // always the last event
};
using StdinEvent = std::variant<StdinLine, StdinTooLarge, StdinReadError>;

// Receives the reader's events; the end of input is reported once by `on_end`.
struct StdinSink {
  std::function<void(StdinEvent)> on_event;
  std::function<void()> on_end;
};

// Starts the reader thread on `fd` (standard input in the host). The thread is detached by
// the caller's choice: it may stay blocked on input after the loop ended.
std::thread spawn_stdin_reader(int fd, StdinSink sink);

// Starts the writer thread on `fd`; `on_status` gets nullopt when the queue ended, or the
// description of the failure that stopped the writer. `after_first_write`, when set, runs once
// on the writer thread right after the first line reached `fd`.
std::thread spawn_stdout_writer(int fd, outbox::LineReceiver receiver,
                                std::function<void(std::optional<std::string>)> on_status,
                                std::function<void()> after_first_write = {});

// Writes all of `bytes` to `fd`, retrying would-block and interrupted writes every 10 ms.
// Returns the failure's description, or nullopt.
std::optional<std::string> write_stdout_message(int fd, std::string_view bytes);

// The id at the start of an over-long line, or null.
Json peek_jsonrpc_id(std::string_view text);

}  // namespace kivo::rpc
