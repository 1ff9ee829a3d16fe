// The stdout writer's hook after its first write: it runs once, on the writer thread, when the
// first line is already readable on the other end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "rpc/stdio.hpp"

namespace kivo::rpc {
namespace {

std::string read_available(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(StdoutWriter, TheFirstWriteHookRunsOnceWithTheLineAlreadyOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  auto queue = std::make_shared<outbox::LineQueue>();
  std::optional<outbox::LineSender> sender(std::in_place, queue);
  std::atomic<int> runs{0};
  std::string seen_at_hook;
  std::optional<std::string> status = std::string("not reported");
  std::thread writer = spawn_stdout_writer(
      fds[1], outbox::LineReceiver(queue), [&](std::optional<std::string> s) { status = std::move(s); },
      [&] {
        ++runs;
        seen_at_hook = read_available(fds[0]);
      });
  sender->push("{\"id\":1}\n");
  while (runs == 0) std::this_thread::yield();
  sender->push("{\"id\":2}\n");
  sender.reset();
  writer.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(seen_at_hook, "{\"id\":1}\n");
  EXPECT_EQ(read_available(fds[0]), "{\"id\":2}\n");
  EXPECT_EQ(status, std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kivo::rpc
