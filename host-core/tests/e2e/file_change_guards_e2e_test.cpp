// Write and Edit through the real host against a workspace that fights back: a file flipping
// between a regular file and a link out of the workspace while the calls run (no result and no
// review diff may show what lies behind the link, and the outside file stays as it was), and
// paths refused for their length, which must leave no folder behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_client.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "OUTSIDE-SECRET-5a1f";

// Swaps `target` between a regular file and a link to `outside` about a thousand times a
// second, each swap one rename, until stopped. The file stays three times as long as the
// link, so that calls also get through on a slow machine.
class Flipper {
 public:
  Flipper(fs::path target, fs::path outside, std::string inside)
      : target_(std::move(target)), outside_(std::move(outside)), inside_(std::move(inside)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flipper() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t flips() const { return flips_; }

 private:
  void run() {
    const fs::path file = target_.parent_path() / ".flip-file";
    const fs::path link = target_.parent_path() / ".flip-link";
    while (!stop_) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, inside_.data(), inside_.size());
        ::close(fd);
        if (::rename(file.c_str(), target_.c_str()) == 0) ++flips_;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(1500));
      ::unlink(link.c_str());
      if (::symlink(outside_.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), target_.c_str()) == 0) ++flips_;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  fs::path target_, outside_;
  std::string inside_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> flips_{0};
  std::thread thread_;
};

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

TEST(FileChangeGuards, AFileFlippingToALinkIsNeverReadThroughIt) {
  ToolHost t;
  // Changes inside the workspace pass; the outside path a link leads to asks, and is denied.
  const std::string sid = t.session("accept-edits");
  t.host.set_notification_handler([](HostProcess& host, const Json& msg) {
    if (msg.value("method", "") != "permissions.request") return;
    host.send_request("permissions.resolve", {{"requestId", msg["params"]["requestId"]}, {"decision", "deny"}});
  });
  const fs::path outside = t.dir_.path() / "outside.txt";
  const std::string secret = std::string(kOutside) + "\nsecond outside line\n";
  spit(outside, secret);
  const std::string inside = "inside line\n";
  spit(t.project() / "race.txt", inside);
  Json first = t.execute(t.params(sid, "Read", {{"path", "race.txt"}}));
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string tag = first["content"]["tag"];

  struct Tally {
    int ok = 0;
    int reviewed = 0;
    int refused = 0;
  };
  std::map<std::string, Tally> tally;
  Flipper flipper(t.project() / "race.txt", outside, inside);
  for (int i = 0; i < 200; ++i) {
    for (const auto& [tool, args] :
         std::vector<std::pair<std::string, Json>>{{"Write", {{"path", "race.txt"}, {"content", "written\n"}}},
                                                   {"Edit", {{"path", "race.txt"}, {"tag", tag}, {"ops", "PUT 1.=1:\n+edited"}}},
                                                   {"Read", {{"path", "race.txt"}}}}) {
      Json r = t.execute(t.params(sid, tool, args));
      const std::string text = r.dump();
      ASSERT_EQ(text.find(kOutside), std::string::npos) << tool << " showed the outside file: " << text;
      Tally& n = tally[tool];
      if (r["ok"] == true) {
        ++n.ok;
        // Not even the size of what the link leads to.
        if (tool == "Read") {
          EXPECT_NE(r["content"]["fileBytes"], secret.size()) << text;
        }
        n.reviewed += r["content"].contains("review");
      } else {
        ++n.refused;
      }
    }
  }
  flipper.stop();
  EXPECT_EQ(slurp(outside), secret);
  EXPECT_GT(flipper.flips(), 100u);
  // The race ran both ways: calls that met the file went through, calls that met the link did not.
  for (const char* tool : {"Write", "Edit", "Read"}) {
    EXPECT_GT(tally[tool].ok, 0) << tool;
    RecordProperty(std::string(tool) + "_ok", tally[tool].ok);
    RecordProperty(std::string(tool) + "_reviewed", tally[tool].reviewed);
    RecordProperty(std::string(tool) + "_refused", tally[tool].refused);
  }
  EXPECT_GT(tally["Write"].reviewed, 0);
  // No before copy under review-changes holds the outside content either.
  for (const auto& e : fs::recursive_directory_iterator(t.host.data_dir() / "review-changes")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find(kOutside), std::string::npos) << e.path();
    }
  }
}

TEST(FileChangeGuards, ARefusedWriteOrMoveCreatesNoFolder) {
  ToolHost t;
  const std::string sid = t.session();
  spit(t.project() / "src.txt", "source\n");
  spit(t.project() / "kept" / "k.txt", "k\n");
  Json read = t.execute(t.params(sid, "Read", {{"path", "src.txt"}}));
  const std::string tag = read["content"]["tag"];
  const std::set<std::string> before = listing(t.project());

  std::string deep;
  while (deep.size() < 5000) deep += "d/";
  deep += "f.txt";
  const std::string long_name = "kept/new/sub/" + std::string(300, 'n') + ".txt";
  const std::string too_long = "File name too long (os error 36)";
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{deep, "mkdir failed: " + too_long}, Case{long_name, "write failed: " + too_long}}) {
    Json w = t.execute(t.params(sid, "Write", {{"path", c.path}, {"content", "x"}}));
    EXPECT_EQ(w["ok"], false) << w.dump();
    EXPECT_EQ(w["errorCode"], "TOOL_FAILED") << w.dump();
    EXPECT_EQ(w["content"]["error"], c.message);
    EXPECT_EQ(listing(t.project()), before) << "Write " << c.path.size();

    Json e = t.execute(t.params(sid, "Edit", {{"path", "src.txt"}, {"tag", tag}, {"ops", "MV " + c.path}}));
    EXPECT_EQ(e["ok"], false) << e.dump();
    EXPECT_EQ(e["content"]["error"], c.message);
    EXPECT_EQ(listing(t.project()), before) << "Edit " << c.path.size();
    EXPECT_EQ(slurp(t.project() / "src.txt"), "source\n");
  }
}

}  // namespace
}  // namespace kivo::testing
