#pragma once
// Runner mode: the host's executable started with "--internal-tool-runner" for one Bash call.
//
// It reads the start frame, starts the shell as its only child inside its own process group
// (standard input the null device, standard output and error straight into the host's pipes),
// and ends with the shell's status: the exit code, 128 + n for signal n, 1 for anything else
// and for its own failures. When its standard input (the control pipe) ends or fails it kills
// the whole group, itself included. It logs nothing and opens no data directory.
#include <expected>
#include <string>

namespace kivo::tools::shell {

struct RunnerFailure {
  std::string code;  // "TOOL_FAILED" for a refused start; empty for the other failures
  std::string message;

  // The failure text: "<code>: <message>", or the message alone.
  std::string text() const { return code.empty() ? message : code + ": " + message; }
};

// The runner's work; the exit status, or the failure that start-up prints.
std::expected<int, RunnerFailure> run_internal_tool_runner();

// The whole process in runner mode: runs it, prints a failure as
// "internal tool runner failed: <text>" (and reports it on the report pipe), returns the status.
int tool_runner_main();

}  // namespace kivo::tools::shell
