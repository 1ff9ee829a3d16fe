// The host-runner protocol engines: the start frame's codec and checks, the runner error line,
// and the retry policy of process starts.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "../support/mutations.hpp"
#include "tools/shell/runner_protocol.hpp"

namespace kivo::tools::shell {
namespace {

using namespace std::chrono_literals;

// Checks how a shell start configuration travels as a frame: a four-byte length followed by JSON.
// Encoding and decoding both apply the rules of validate_runner_config, so the same refusal texts
// turn up on either side, and frame_of builds frames by hand, with a false length when `len` is
// given, to reach the decoder's own checks. The remaining tests cover finding an error line in
// mixed output and the bounded retry around a start. No test starts a process.
std::string frame_of(std::string_view payload, std::optional<uint32_t> len = std::nullopt) {
  const uint32_t n = len.value_or(static_cast<uint32_t>(payload.size()));
  std::string f(4, '\0');
  // Copies the number in the machine's own byte order, so these frames decode only if the codec
  // uses that order too; on a little-endian machine a 5-byte payload gets 05 00 00 00.
  std::memcpy(f.data(), &n, 4);
  return f + std::string(payload);
}

// Sets both optional fields and puts quotes and a line feed into an argument, so the round trip
// has to escape and restore them.
ToolRunnerStartConfig sample() {
  return ToolRunnerStartConfig{"/bin/bash", {"-lc", "echo \"hi\"\n"}, "/work/p", std::string("/data/scratch/s"),
                               std::string("/usr/bin:/bin")};
}

TEST(RunnerProtocol, FrameRoundTripsWithEveryKeyInOrder) {
  auto frame = encode_runner_config(sample());
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->substr(4),
            R"({"program":"/bin/bash","args":["-lc","echo \"hi\"\n"],"workspace":"/work/p",)"
            R"("scratchDir":"/data/scratch/s","envPath":"/usr/bin:/bin"})");
  EXPECT_EQ(runner_payload_length(*frame), frame->size() - 4);
  auto back = decode_runner_config(*frame);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->args, sample().args);
  EXPECT_EQ(back->env_path, sample().env_path);

  // Absent optional fields are written as null instead of being left out, so the set of keys stays
  // the same.
  ToolRunnerStartConfig bare{"/bin/sh", {}, "/w", std::nullopt, std::nullopt};
  auto f = encode_runner_config(bare);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->substr(4), R"({"program":"/bin/sh","args":[],"workspace":"/w","scratchDir":null,"envPath":null})");
}

// Several rows break two rules at once to fix the order of the checks: program, workspace,
// arguments, scratch directory, PATH. For instance, a NUL in an argument together with an empty
// workspace reports the workspace.
TEST(RunnerProtocol, ValidityRulesInOrder) {
  struct Case {
    ToolRunnerStartConfig config;
    const char* error;  // null: valid
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {{"", {}, "", std::nullopt, std::nullopt}, "runner config has an invalid shell program"},
      {{nul, {}, "/w", std::nullopt, std::nullopt}, "runner config has an invalid shell program"},
      {{"/bin/sh", {nul}, "", std::nullopt, std::nullopt}, "runner config has an invalid workspace path"},
      {{"/bin/sh", {"ok", nul}, "/w", std::string(""), std::nullopt},
       "runner config contains an argument with an embedded NUL"},
      {{"/bin/sh", {}, "/w", std::string(""), nul}, "runner config has an invalid scratch directory"},
      {{"/bin/sh", {}, "/w", nul, std::nullopt}, "runner config has an invalid scratch directory"},
      {{"/bin/sh", {}, "/w", std::nullopt, nul}, "runner config contains an environment PATH with an embedded NUL"},
      {{"/bin/sh", {""}, "/w", std::nullopt, std::string("")}, nullptr},  // empty argument and PATH are fine
  };
  for (const auto& c : cases) {
    auto v = validate_runner_config(c.config);
    if (c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.error);
      // The encoder must refuse with the same text, so an invalid configuration never becomes a
      // frame.
      EXPECT_EQ(encode_runner_config(c.config).error(), c.error);
    } else {
      EXPECT_TRUE(v);
    }
  }
  ToolRunnerStartConfig bad_utf8{"/bin/\xff", {}, "/w", std::nullopt, std::nullopt};
  EXPECT_EQ(encode_runner_config(bad_utf8).error(), "failed to encode shell runner config: path is not valid UTF-8");
  ToolRunnerStartConfig huge{"/bin/sh", {std::string(70000, 'x')}, "/w", std::nullopt, std::nullopt};
  EXPECT_EQ(encode_runner_config(huge).error(), "shell runner config is too large");
}

TEST(RunnerProtocol, DecodeRefusals) {
  const std::string ok = R"({"program":"/bin/sh","args":[],"workspace":"/w"})";
  struct Case {
    std::string frame;
    std::string error_prefix;
  };
  // The length is judged before the payload: 0 and 65537 are out of range, and a number one too
  // high or one byte left over is a mismatch. The ` x` inside a correct length gets as far as the
  // JSON parser, whose wording is left open by ending the prefix at the colon.
  const Case cases[] = {
      {"abc", "shell runner config frame is truncated"},
      {frame_of("", 0), "shell runner config length is invalid"},
      {frame_of(ok, 65537), "shell runner config length is invalid"},
      {frame_of(ok, static_cast<uint32_t>(ok.size() + 1)), "shell runner config frame length does not match its payload"},
      {frame_of(ok) + "x", "shell runner config frame length does not match its payload"},
      {frame_of(R"({"program":"/bin/sh","args":[],"workspace":"/w","extra":1})"),
       "invalid shell runner config JSON: unknown field `extra`"},
      {frame_of(R"({"program":"/bin/sh","program":"/bin/sh","args":[],"workspace":"/w"})"),
       "invalid shell runner config JSON: duplicate field `program`"},
      {frame_of(R"({"program":"/bin/sh","args":[]})"), "invalid shell runner config JSON: missing field `workspace`"},
      {frame_of(ok + " x"), "invalid shell runner config JSON: "},
      {frame_of(R"({"program":"","args":[],"workspace":"/w"})"), "runner config has an invalid shell program"},
      {frame_of(R"({"program":"/bin/sh","args":[],"workspace":"/w","scratchDir":""})"),
       "runner config has an invalid scratch directory"},
  };
  for (const auto& c : cases) {
    auto r = decode_runner_config(c.frame);
    ASSERT_FALSE(r) << c.error_prefix;
    EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix);
  }
  // Missing and null optional keys both mean absent; trailing white space is allowed.
  auto r = decode_runner_config(frame_of(ok + " \n"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->scratch_dir);
  EXPECT_FALSE(r->env_path);
  // The largest payload is accepted.
  std::string big = R"({"program":"/bin/sh","args":[")";
  // The opening takes 30 bytes and the closing 20, so 65486 letters bring the payload to exactly
  // 65536, one below the refused 65537.
  big += std::string(65536 - big.size() - std::string(R"("],"workspace":"/w"})").size(), 'a');
  big += R"("],"workspace":"/w"})";
  ASSERT_EQ(big.size(), 65536u);
  EXPECT_TRUE(decode_runner_config(frame_of(big)));
}

TEST(RunnerProtocol, DecoderSurvivesSeededMutations) {
  testing::Mutator m(0x5eed17);
  const std::vector<std::string> seeds = {*encode_runner_config(sample()),
                                          *encode_runner_config({"/bin/sh", {}, "/w", std::nullopt, std::nullopt})};
  for (const auto& input : m.corpus(seeds, 4000)) {
    auto r = decode_runner_config(input);
    if (r) {
      EXPECT_TRUE(validate_runner_config(*r));  // whatever is accepted is valid
    } else {
      EXPECT_FALSE(r.error().empty());
    }
  }
  // Here only the JSON is changed and frame_of adds a matching length, so inputs get past the
  // length checks and test the parser. A mutated whole frame, as above, can already fail on its
  // first four bytes.
  for (int i = 0; i < 500; ++i) {
    auto payload = seeds[0].substr(4);
    auto mutated = m.insert(payload, {"\"", "\\", "{", "}", "[", "]", ",", ":", "null", "\"extra\":1,", "\\u0000"});
    auto r = decode_runner_config(frame_of(mutated));
    if (r) {
      EXPECT_TRUE(validate_runner_config(*r));
    }
  }
}

// The first marker decides: if its line has no second tab the result is empty, even when a
// complete error line follows. The message runs to the end of the line, keeps further tabs and
// loses a closing carriage return.
TEST(RunnerProtocol, ErrorLineIsFoundAnywhereAndNeedsItsSecondTab) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> found;
  };
  const std::string line = runner_error_line("PROCESS_RESOURCE_EXHAUSTED", "shell runner spawn failed: x");
  EXPECT_EQ(line, "KIVO_DESKTOP_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\tshell runner spawn failed: x\n");
  const Case cases[] = {
      {line, std::pair<std::string, std::string>{"PROCESS_RESOURCE_EXHAUSTED", "shell runner spawn failed: x"}},
      {"noise before KIVO_DESKTOP_RUNNER_ERROR\tCODE\tmsg\twith tab\r\nmore",
       std::pair<std::string, std::string>{"CODE", "msg\twith tab"}},
      {"KIVO_DESKTOP_RUNNER_ERROR\tCODE\t", std::pair<std::string, std::string>{"CODE", ""}},
      {"KIVO_DESKTOP_RUNNER_ERROR\tNO_SECOND_TAB\nKIVO_DESKTOP_RUNNER_ERROR\tA\tb\n", std::nullopt},
      {"KIVO_DESKTOP_RUNNER_ERROR\t", std::nullopt},
      {"KIVO_DESKTOP_RUNNER_ERROR CODE\tmsg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = find_runner_error(c.text);
    ASSERT_EQ(e.has_value(), c.found.has_value()) << c.text;
    if (e) {
      EXPECT_EQ(e->code, c.found->first);
      EXPECT_EQ(e->message, c.found->second);
    }
  }
}

TEST(RunnerProtocol, SpawnRetriesOnlyTransientFailures) {
  EXPECT_TRUE(is_transient_spawn_error(EAGAIN));
  // EAGAIN is 11 on Linux and 35 on macOS; both numbers count as transient on either platform.
  EXPECT_TRUE(is_transient_spawn_error(11));
  EXPECT_TRUE(is_transient_spawn_error(35));
  EXPECT_FALSE(is_transient_spawn_error(ENOENT));
  EXPECT_FALSE(is_transient_spawn_error(ENOMEM));

  struct Case {
    std::vector<int> results;  // errno per attempt, 0 = started
    int attempts;
    std::vector<std::chrono::milliseconds> pauses;
    bool started;
  };
  const Case cases[] = {
      {{EAGAIN, EAGAIN, EAGAIN, 0}, 3, {50ms, 100ms}, false},  // a third transient failure is final
      {{EAGAIN, 0}, 2, {50ms}, true},
      {{EAGAIN, EAGAIN, 0}, 3, {50ms, 100ms}, true},
      {{ENOENT, 0}, 1, {}, false},  // not transient: no retry
      {{0}, 1, {}, true},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    // Pauses are recorded instead of slept, so the 50 ms and 100 ms waits are compared without
    // delay.
    auto r = spawn_with_retries<int>(
        [&]() -> std::expected<int, int> {
          // Counts the attempt and picks its result in one step. The failing rows end in a spare
          // 0, so one attempt too many would show as a count of 4 or 2 and a successful start,
          // instead of reading past the list.
          const int e = c.results[attempts++];
          if (e == 0) return 42;
          return std::unexpected(e);
        },
        [&](std::chrono::milliseconds d) { pauses.push_back(d); });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(r.has_value(), c.started);
  }
  EXPECT_EQ(spawn_failure(EAGAIN).first, "PROCESS_RESOURCE_EXHAUSTED");
  EXPECT_EQ(spawn_failure(ENOENT),
            (std::pair<std::string, std::string>{"TOOL_FAILED",
                                                 "shell runner spawn failed: No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace kivo::tools::shell
