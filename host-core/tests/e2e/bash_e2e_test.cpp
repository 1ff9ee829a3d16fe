// The Bash tool on the real host: runner mode driven from outside with hand-made frames, and
// Bash calls through tools.execute with streamed output, time limits, aborts, spill files and
// runner failures that a command cannot forge.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/processes.hpp"
#include "host_client.hpp"
#include "platform/process.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds one message for the control pipe: a 4-byte length in the machine's own byte order, then
// the payload. Giving len makes the prefix disagree with the payload, so ok.size() + 5 announces
// five bytes that do not follow.
std::string frame(std::string_view payload, std::optional<uint32_t> len = std::nullopt) {
  const uint32_t n = len.value_or(static_cast<uint32_t>(payload.size()));
  std::string f(4, '\0');
  std::memcpy(f.data(), &n, 4);
  return f + std::string(payload);
}

std::string config(const std::string& program, const Json& args, const fs::path& workspace,
                   const Json& extra = Json::object()) {
  Json c{{"program", program}, {"args", args}, {"workspace", workspace.string()}};
  // Keys in extra replace the three above or add to them. A null stays in the JSON as null here,
  // whereas ToolHost::params takes a null as a request to drop the key.
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c.dump();
}

// The host's executable in runner mode, as the leader of its own process group (it kills its
// group when the control pipe ends, which must never be the test's).
class Runner {
 public:
  // The child's ends stay in the local pipe pairs and close when the constructor returns. If the
  // test kept a write end of out or err, reading that stream to its end would not finish.
  explicit Runner(std::string_view input) {
    auto in = platform::make_pipe();
    auto out = platform::make_pipe();
    auto err = platform::make_pipe();
    platform::SpawnSpec spec;
    spec.program = host_binary_path();
    spec.args = {"--internal-tool-runner"};
    spec.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err->write.get()}};
    spec.new_process_group = true;
    pid_ = platform::spawn(spec).value();
    control_ = std::move(in->write);
    out_ = std::move(out->read);
    err_ = std::move(err->read);
    write(input);
  }
  ~Runner() {
    // The pid is also the group id because of new_process_group, so the signal reaches the shell
    // and its background jobs too. Once a status is stored the pid has been reaped and could
    // belong to another process, hence the check before it.
    if (!status_) {
      ::killpg(pid_, SIGKILL);
      // Reaps the killed runner, so that no zombie stays behind in the test process.
      wait();
    }
  }
  // A fatal failure here returns from this method only; the caller carries on.
  void write(std::string_view bytes) { ASSERT_TRUE(files::write_all(control_.get(), bytes)); }
  // The runner sees end of input. Before a whole frame has arrived that is a read error;
  // afterwards it makes the runner kill its group.
  void close_control() { control_.reset(); }
  // One line of standard output (the command's), without its line feed.
  std::string line() {
    // Reads byte by byte so that nothing after the line feed is consumed and a later out() still
    // gets it. End of output ends the line as well, so an empty string can mean either.
    std::string s;
    char c;
    while (::read(out_.get(), &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Blocks without a time limit and keeps the status, since a child can be reaped only once. A
  // signal becomes 128 plus its number, so SIGKILL (9) gives 137.
  int wait() {
    if (!status_) {
      auto s = platform::wait_child(pid_);
      status_ = s->kind == platform::ExitStatus::Kind::exited ? s->value : 128 + s->value;
    }
    return *status_;
  }
  // Reads to the end of the stream. The tests call wait() first, so the output has to fit in the
  // pipe's buffer: a runner blocked on a full pipe would not exit and wait() would not return.
  std::string out() { return files::read_fd(out_.get()); }
  std::string err() { return files::read_fd(err_.get()); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  files::Fd control_, out_, err_;
  // Empty until the child has been reaped; wait() and the destructor both go by it.
  std::optional<int> status_;
};

class RunnerMode : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(RunnerMode, ShellStatusBecomesTheRunnerStatus) {
  struct Case {
    Json args;
    Json extra;
    int status;
    std::string out;
  };
  // In args a list of plain strings becomes a JSON array, while in extra a list of key and value
  // pairs becomes an object. The expected 143 is 128 + 15 for SIGTERM, and "read=1" is the shell's
  // read meeting end of file at once. The "-unset" expansions tell an unset variable from an empty
  // one.
  const Case cases[] = {
      {{"-c", "exit 3"}, Json::object(), 3, ""},
      {{"-c", "kill -TERM $$"}, Json::object(), 143, ""},
      // The shell's standard input is the null device, not the control pipe.
      {{"-c", "read x; echo \"read=$?\""}, Json::object(), 0, "read=1\n"},
      {{"-c", "printf '%s|%s|%s' \"${KIVO_SCRATCH_DIR-unset}\" \"$PATH\" \"$(pwd)\""},
       {{"scratchDir", "/scratch/s"}, {"envPath", "/usr/bin:/bin"}}, 0,
       "/scratch/s|/usr/bin:/bin|" + dir.path().string()},
      {{"-c", "printf '%s' \"${KIVO_SCRATCH_DIR-unset}\""}, {{"scratchDir", nullptr}, {"envPath", nullptr}}, 0, "unset"},
  };
  for (const auto& c : cases) {
    // The control pipe stays open until r goes away. Closing it before the wait could get the
    // group killed and turn the expected status into 137.
    Runner r(frame(config("/bin/sh", c.args, dir.path(), c.extra)));
    EXPECT_EQ(r.wait(), c.status) << c.args.dump();
    EXPECT_EQ(r.out(), c.out);
    EXPECT_EQ(r.err(), "");
  }
}

TEST_F(RunnerMode, FailuresArePrintedOnStandardError) {
  const std::string ok = config("/bin/sh", {"-c", "true"}, dir.path());
  struct Case {
    std::string input;
    std::string err;
  };
  // The first two lengths are refused before any payload is read: 65537 gives the length error
  // although far fewer bytes follow. The third input stops after two of the four length bytes. A
  // missing workspace gives the same text as a missing program, because both end in "No such file
  // or directory".
  const Case cases[] = {
      {frame("", 0), "internal tool runner failed: shell runner config length is invalid\n"},
      {frame(ok, 65537), "internal tool runner failed: shell runner config length is invalid\n"},
      {std::string("\x01\x00", 2),
       "internal tool runner failed: failed to read shell runner config length: failed to fill whole buffer: "
       "unexpected end of file\n"},
      {frame(ok, static_cast<uint32_t>(ok.size() + 5)),
       "internal tool runner failed: failed to read shell runner config payload: failed to fill whole buffer: "
       "unexpected end of file\n"},
      {frame(config((dir.path() / "missing").string(), Json::array(), dir.path())),
       "internal tool runner failed: TOOL_FAILED: shell runner spawn failed: No such file or directory (os error 2)\n"},
      {frame(config("/bin/sh", Json::array(), dir.path() / "gone")),
       "internal tool runner failed: TOOL_FAILED: shell runner spawn failed: No such file or directory (os error 2)\n"},
      {frame(R"({"program":"/bin/sh","args":[],"workspace":"/","more":1})"),
       "internal tool runner failed: invalid shell runner config JSON: unknown field `more`, expected one of "},
  };
  for (const auto& c : cases) {
    Runner r(c.input);
    // Without the end of input, the runner would go on waiting for the bytes that the truncated
    // cases lack, and wait() would block.
    r.close_control();
    EXPECT_EQ(r.wait(), 1);
    const std::string err = r.err();
    // Only the beginning is compared, so the list of known fields that follows "expected one of"
    // is left open.
    EXPECT_EQ(err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out(), "");
  }
}

TEST_F(RunnerMode, ClosingTheControlPipeKillsTheWholeGroup) {
  // The shell prints the pid of its background sleep and then waits, so runner, shell and sleep
  // are all running when the pipe is closed.
  Runner r(frame(config("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, dir.path())));
  const pid_t child = std::stoi(r.line());
  r.write("bytes after the frame are read and dropped");
  // Gives the runner time to react to the extra bytes; without the pause the two checks below
  // could pass before it had read them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(process_alive(child));
  EXPECT_TRUE(process_alive(r.pid()));
  r.close_control();
  // The runner belongs to the group it kills, so it dies of the signal itself: 128 + 9 = 137.
  EXPECT_EQ(r.wait(), 128 + SIGKILL);
  EXPECT_TRUE(process_gone_within(child, std::chrono::seconds(2)));
}

class Bash : public ::testing::Test {
 protected:
  // Must stay declared before sid, whose initializer creates a session on this host.
  ToolHost t;
  std::string sid = t.session("auto");

  // The keys of extra go beside "args" in the request, not into it: timeoutMs is a request
  // parameter, and a toolCallId given here replaces the generated one.
  Json bash(const std::string& command, const Json& extra = Json::object()) {
    return t.execute(t.params(sid, "Bash", {{"command", command}}, extra));
  }
  // Looks only through notifications already read and reads no more itself, so call it after the
  // response to that call has been awaited.
  std::vector<Json> outputs(const std::string& tool_call_id) {
    std::vector<Json> out;
    for (const auto& m : t.host.notifications()) {
      if (m.value("method", "") == "tools.output" && m["params"]["toolCallId"] == tool_call_id) out.push_back(m["params"]);
    }
    return out;
  }
  // The pid a command wrote; waits while the file is missing or still empty (the shell makes
  // the file before it writes the number).
  pid_t pid_from(const fs::path& file) {
    std::string text;
    // Polls up to 500 times, 10 ms apart, so for about five seconds. If the file is still empty
    // then, std::stoi throws and the test fails.
    for (int i = 0; i < 500 && (text = fs::exists(file) ? slurp(file) : "").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::stoi(text);
  }
};

TEST_F(Bash, OutputIsCapturedAndStreamedBeforeTheResponse) {
  const Json p = t.params(sid, "Bash", {{"command", "printf 'a\\n'; sleep 0.3; printf 'b\\n'; echo e >&2"}});
  Json r = t.execute(p);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["commandShellId"], "bash");
  EXPECT_EQ(r["content"], (Json{{"commandShellId", "bash"}, {"exitCode", 0}, {"stderr", "e\n"}, {"stdout", "a\nb\n"},
                                {"truncated", false}}));
  // Every notification was read before the response, in order per stream.
  const auto chunks = outputs(p["toolCallId"]);
  std::string out, err;
  size_t out_count = 0;
  // Where the host cuts its chunks is not fixed, so the joined text of each stream is compared.
  // The order between the two streams is not checked.
  for (const auto& c : chunks) {
    EXPECT_EQ(c["sessionId"], sid);
    EXPECT_EQ(c["commandShellId"], "bash");
    if (c["stream"] == "stdout") {
      out += c["chunk"].get<std::string>();
      ++out_count;
    } else {
      err += c["chunk"].get<std::string>();
    }
  }
  EXPECT_EQ(out, "a\nb\n");
  EXPECT_EQ(err, "e\n");
  EXPECT_GE(out_count, 2u);  // "a" went out while the command slept

  // A failing command is a result with its exit code; the pipeline marks it failed.
  Json failed = bash("echo partial; exit 3");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["errorCode"], "TOOL_FAILED");
  EXPECT_EQ(failed["content"]["exitCode"], 3);
  EXPECT_EQ(failed["content"]["stdout"], "partial\n");
}

// The runner's exit can be seen before its last output is read, and a call no longer waits for
// the next flush tick once it has: the drain still delivers every byte, in the result and in
// the notifications, call after call.
TEST_F(Bash, OutputOfACommandThatEndsAtOnceIsComplete) {
  // More than the 65536 bytes a Linux pipe holds by default, so the output cannot all sit in the
  // pipe when the command ends.
  const std::string out = std::string(70000, 'x') + "\n";
  // Repeated because the outcome depends on timing. Each round has a new toolCallId, so outputs()
  // picks out that round's chunks although the notifications pile up.
  for (int i = 0; i < 20; ++i) {
    const Json p = t.params(sid, "Bash", {{"command", "head -c 70000 /dev/zero | tr '\\0' x; echo; printf end >&2"}});
    Json r = t.execute(p);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["content"]["stdout"], out);
    EXPECT_EQ(r["content"]["stderr"], "end");
    std::string streamed_out, streamed_err;
    for (const auto& c : outputs(p["toolCallId"])) {
      (c["stream"] == "stdout" ? streamed_out : streamed_err) += c["chunk"].get<std::string>();
    }
    EXPECT_EQ(streamed_out, out);
    EXPECT_EQ(streamed_err, "end");
  }
}

TEST_F(Bash, CommandsRunInACleanChild) {
  // The "-none" expansion prints "none" only when the variable is unset. The last part expects yes
  // to die of SIGPIPE, 128 + 13 = 141; had the child inherited an ignored SIGPIPE, yes would get a
  // write error and exit with another status.
  Json r = bash(
      "pwd; echo \"${KIVO_SCRATCH_DIR}\"; echo \"${KIVO_DESKTOP_RUNNER_REPORT_FD-none}\"; "
      "[ -e /proc/$$/fd/3 ] && echo leaked || echo clean; "
      "yes | head -n 1 >/dev/null; echo \"pipe=${PIPESTATUS[0]}\"");
  ASSERT_EQ(r["ok"], true) << r.dump();
  const std::string scratch = (t.host.data_dir() / "scratch" / sid).string();
  EXPECT_EQ(r["content"]["stdout"], fs::canonical(t.project()).string() + "\n" + scratch + "\nnone\nclean\npipe=141\n");
}

TEST_F(Bash, ArgumentChecks) {
  struct Case {
    Json args;
    Json extra;
    std::string code;
    std::string message;
  };
  // 999 and 21600001 lie just outside the allowed range. 2147483648 is one above the largest
  // 32-bit signed integer and meets a different check with its own message. The command with the
  // NUL gives its length, 8, because a plain C string would end at "echo a".
  const Case cases[] = {
      {{{"command", "true"}}, {{"timeoutMs", 999}}, "INVALID_ARGUMENT", "timeoutMs must be between 1000 and 21600000"},
      {{{"command", "true"}}, {{"timeoutMs", 21600001}}, "INVALID_ARGUMENT", "timeoutMs must be between 1000 and 21600000"},
      {{{"command", "true"}}, {{"timeoutMs", 2147483648LL}}, "INVALID_ARGUMENT",
       "timeoutMs must be positive and no greater than 2147483647"},
      {{{"command", 5}}, Json::object(), "INVALID_ARGUMENT", "command required"},
      {Json::object(), Json::object(), "INVALID_ARGUMENT", "command required"},
      {{{"command", std::string("echo a\0b", 8)}}, Json::object(), "INVALID_ARGUMENT", "command contains an embedded NUL"},
  };
  for (const auto& c : cases) {
    Json r = t.execute(t.params(sid, "Bash", c.args, c.extra));
    EXPECT_EQ(r["errorCode"], c.code) << c.args.dump();
    EXPECT_EQ(r["content"]["error"], c.message);
  }
  // The empty command runs.
  EXPECT_EQ(bash("")["content"]["exitCode"], 0);
  EXPECT_EQ(bash("true", {{"timeoutMs", 30000}})["ok"], true);
}

TEST_F(Bash, TimeoutAndAbortLeaveNothingRunning) {
  const fs::path timed = t.project() / "timed.pid";
  const auto start = Clock::now();
  // Long enough for the shell to reach its first command on a loaded machine (a sanitizer
  // build's runner starts slowly), so that there is a process to be left running.
  Json r = bash("sleep 30 & echo $! > timed.pid; wait", {{"timeoutMs", 3000}});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r["errorCode"], "TOOL_TIMEOUT");
  EXPECT_EQ(r["content"]["error"], "bash timed out");
  // The lower bound shows the limit did not fire early; the upper one, well under the 30 seconds
  // of the sleep, shows the call did not wait for the background process.
  EXPECT_GE(took, std::chrono::milliseconds(3000));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(process_gone_within(pid_from(timed), std::chrono::seconds(2)));

  const Json p = t.params(sid, "Bash", {{"command", "sleep 30 & echo $! > aborted.pid; echo started; wait"}});
  // Started without waiting, because the abort has to be sent while the command runs.
  const int64_t id = t.start(p);
  // The timed-out command above printed nothing, so the first untaken output belongs to this call.
  // The shell writes the pid file before it echoes "started", so the file is complete by now.
  Json first = t.host.wait_notification("tools.output");
  EXPECT_EQ(first["params"]["chunk"], "started\n");
  const pid_t child = pid_from(t.project() / "aborted.pid");
  EXPECT_TRUE(process_alive(child));
  Json abort = t.host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", p["toolCallId"]}});
  EXPECT_EQ(abort["aborted"], true);
  Json aborted = t.finish(id);
  EXPECT_EQ(aborted["errorCode"], "TOOL_ABORTED");
  EXPECT_EQ(aborted["content"]["error"], "bash aborted");
  EXPECT_TRUE(process_gone_within(child, std::chrono::seconds(2)));

  // An abort that came before the call: the call ends aborted without running anything.
  t.host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", "early"}});
  Json early = bash("touch early-ran", {{"toolCallId", "early"}});
  EXPECT_EQ(early["errorCode"], "TOOL_ABORTED");
  // The command's working directory is the project folder, so the missing file shows that it did
  // not run.
  EXPECT_FALSE(fs::exists(t.project() / "early-ran"));
}

TEST_F(Bash, BackgroundHolderOfThePipeIsCutOffAfterTheDrain) {
  const auto start = Clock::now();
  // The subshell inherits standard output and keeps the pipe open after the shell has exited.
  // Reading until end of file would take the whole 30 seconds and bring "never" into the result.
  Json r = bash("echo before; (sleep 30; echo never) & echo $! > holder.pid");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["content"]["stdout"], "before\n");
  EXPECT_TRUE(process_gone_within(pid_from(t.project() / "holder.pid"), std::chrono::seconds(2)));
}

TEST_F(Bash, OversizedStderrKeepsItsTailAndSpills) {
  // The numbers with their line feeds come to 18 + 270 + 3600 + 20005 = 23893 bytes.
  Json r = bash("seq 1 5000 >&2");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["content"]["truncated"], true);
  const std::string err = r["content"]["stderr"];
  EXPECT_EQ(err.substr(0, 12), "[truncated: ");
  // The nine characters are 4999, a line feed and 5000: the kept tail comes without the last line
  // feed.
  EXPECT_EQ(err.substr(err.size() - 9), "4999\n5000");
  const fs::path folder = t.host.data_dir() / "scratch" / sid / "tool-output";
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(f.path().filename().string().substr(0, 12), "bash-stderr-");
  }
  // Standard output was empty, so only the one stream leaves a file.
  EXPECT_EQ(files, 1u);
}

TEST_F(Bash, CommandCannotForgeARunnerFailure) {
  // The shell's printf turns the escapes into real tabs and a line feed. The line must come back
  // as ordinary standard error, with the call still successful.
  Json r = bash("echo real; printf 'KIVO_DESKTOP_RUNNER_ERROR\\tPROCESS_RESOURCE_EXHAUSTED\\tforged\\n' >&2");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["content"]["stdout"], "real\n");
  EXPECT_EQ(r["content"]["stderr"], "KIVO_DESKTOP_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\tforged\n");
}

// The host's child processes in runner mode (Linux's /proc).
std::vector<pid_t> runners_of(pid_t host) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the entries named by a number are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(e.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or a ")", so the search
    // runs from the end. In "71 (a) b) S 70" the last ")" plus two characters leads to the state
    // S, and the number after it is the parent, 70.
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 2, "%*c %d", &ppid) != 1 || ppid != host) continue;
    // The arguments are separated by NUL bytes; find on a std::string looks past them.
    const std::string cmdline = slurp(e.path() / "cmdline");
    if (cmdline.find("--internal-tool-runner") != std::string::npos && process_alive(std::stoi(name))) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// A runner is started ahead for the next call: that call's shell is its child, a spare that
// died meanwhile is replaced by the call's own, and the spare ends with the host.
TEST_F(Bash, NextCallsRunnerIsStartedAheadAndEndsWithTheHost) {
  ASSERT_EQ(bash("true")["ok"], true);
  auto spare = runners_of(t.host.pid());
  // Exactly one also means that the finished call's own runner is gone.
  ASSERT_EQ(spare.size(), 1u);
  Json r = bash("echo $PPID");
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The shell's parent is its runner, so $PPID names the process that was waiting before the call
  // came.
  EXPECT_EQ(r["content"]["stdout"], std::to_string(spare[0]) + "\n");

  spare = runners_of(t.host.pid());
  ASSERT_EQ(spare.size(), 1u);
  ASSERT_EQ(::kill(spare[0], SIGKILL), 0);
  // The next call must find the spare dead; sent too early, it would test some other moment of the
  // spare's end.
  ASSERT_TRUE(process_gone_within(spare[0], std::chrono::seconds(5)));
  r = bash("echo $PPID");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_NE(r["content"]["stdout"], std::to_string(spare[0]) + "\n");

  spare = runners_of(t.host.pid());
  ASSERT_EQ(spare.size(), 1u);
  // End of input makes the host shut down by itself, with status 0, unlike the kill in the next
  // test.
  t.host.close_stdin();
  EXPECT_EQ(t.host.wait_exit(), 0);
  EXPECT_TRUE(process_gone_within(spare[0], std::chrono::seconds(2)));
}

// A host that is killed leaves no runner behind: the spare sees its control pipe end.
TEST_F(Bash, SpareRunnerEndsWhenTheHostIsKilled) {
  ASSERT_EQ(bash("true")["ok"], true);
  const auto spare = runners_of(t.host.pid());
  ASSERT_EQ(spare.size(), 1u);
  // SIGKILL cannot be caught, so the host gets no chance to stop the spare; it has to end on its
  // own.
  t.host.kill_now(SIGKILL);
  EXPECT_TRUE(process_gone_within(spare[0], std::chrono::seconds(5)));
}

TEST(BashRunnerFailure, ShellThatCannotStartIsAToolFailure) {
  TempDir dir;
  const fs::path bash = dir.path() / "bash";
  // The literal is split because E is a hex digit and would otherwise join the \x7f escape. The 12
  // bytes start with the ELF magic but hold no valid header, so the file exists and is executable,
  // yet exec refuses it with error 8.
  spit(bash, std::string("\x7f" "ELF garbage", 12));
  fs::permissions(bash, fs::perms::owner_all);
  HostOptions options;
  options.env["KIVO_DESKTOP_BASH"] = bash.string();
  ToolHost t(std::move(options));
  const std::string sid = t.session("auto");
  Json r = t.execute(t.params(sid, "Bash", {{"command", "true"}}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["errorCode"], "TOOL_FAILED");
  EXPECT_EQ(r["content"]["error"], "shell runner spawn failed: Exec format error (os error 8)");
  // No command ran, so there is no exit status to report, unlike a command that fails with exit 3.
  EXPECT_FALSE(r["content"].contains("exitCode"));
}

}  // namespace
}  // namespace kivo::testing
