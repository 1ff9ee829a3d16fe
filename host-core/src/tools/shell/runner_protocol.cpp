/*
 * Turns a shell start configuration into a length-prefixed JSON frame and back, and formats and
 * finds the text line that carries a runner error. Encoding validates the fields, checks UTF-8,
 * writes the JSON and puts its size in front. Decoding checks the size, parses, then applies the
 * same validation, so neither direction lets through a field the other would refuse as invalid.
 */
#include "tools/shell/runner_protocol.hpp"

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"
#include "support/record_reader.hpp"
#include "support/unicode.hpp"

namespace kivo::tools::shell {
namespace {

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Built on the first call and shared afterwards. The keys must match those encode_runner_config
// writes by hand: unknown keys are refused, so a key added only there would make decoding fail.
const record::Record<ToolRunnerStartConfig>& config_record() {
  static const record::Record<ToolRunnerStartConfig> r(
      "ToolRunnerStartConfig",
      {record::text<&ToolRunnerStartConfig::program>("program"),
       record::text_list<&ToolRunnerStartConfig::args>("args"),
       record::text<&ToolRunnerStartConfig::workspace>("workspace"),
       record::optional_text<&ToolRunnerStartConfig::scratch_dir>("scratchDir"),
       record::optional_text<&ToolRunnerStartConfig::env_path>("envPath")},
      record::Shape::UnknownKeys::refuse);
  return r;
}

// An absent value is written as null and an empty string as "", so the two stay distinct in the
// frame.
void write_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::write_string(out, *v);
  } else {
    out += "null";
  }
}

}  // namespace

std::expected<void, std::string> validate_runner_config(const ToolRunnerStartConfig& c) {
  if (c.program.empty() || has_nul(c.program)) return std::unexpected("runner config has an invalid shell program");
  if (c.workspace.empty() || has_nul(c.workspace)) return std::unexpected("runner config has an invalid workspace path");
  for (const auto& a : c.args) {
    if (has_nul(a)) return std::unexpected("runner config contains an argument with an embedded NUL");
  }
  // Absent is fine, but a scratch directory that is given must not be empty. The PATH check below
  // is looser: an empty value passes, and only an embedded NUL is refused.
  if (c.scratch_dir && (c.scratch_dir->empty() || has_nul(*c.scratch_dir))) {
    return std::unexpected("runner config has an invalid scratch directory");
  }
  if (c.env_path && has_nul(*c.env_path)) {
    return std::unexpected("runner config contains an environment PATH with an embedded NUL");
  }
  return {};
}

std::expected<std::string, std::string> encode_runner_config(const ToolRunnerStartConfig& c) {
  if (auto ok = validate_runner_config(c); !ok) return std::unexpected(ok.error());
  auto utf8 = [](std::string_view s) { return unicode::is_valid_utf8(s); };
  bool valid = utf8(c.program) && utf8(c.workspace) && (!c.scratch_dir || utf8(*c.scratch_dir)) &&
               (!c.env_path || utf8(*c.env_path));
  for (const auto& a : c.args) valid = valid && utf8(a);
  if (!valid) return std::unexpected("failed to encode shell runner config: path is not valid UTF-8");

  std::string payload = "{\"program\":";
  json::write_string(payload, c.program);
  payload += ",\"args\":[";
  for (size_t i = 0; i < c.args.size(); ++i) {
    if (i > 0) payload += ',';
    json::write_string(payload, c.args[i]);
  }
  payload += "],\"workspace\":";
  json::write_string(payload, c.workspace);
  payload += ",\"scratchDir\":";
  write_optional(payload, c.scratch_dir);
  payload += ",\"envPath\":";
  write_optional(payload, c.env_path);
  payload += '}';
  // The limit counts the JSON bytes after escaping, without the 4-byte prefix, so the largest
  // frame is 65540 bytes. It also keeps the cast to uint32_t lossless.
  if (payload.empty() || payload.size() > kMaxRunnerPayload) return std::unexpected("shell runner config is too large");

  const uint32_t len = static_cast<uint32_t>(payload.size());
  std::string frame(4, '\0');
  std::memcpy(frame.data(), &len, 4);  // native byte order: both ends are this executable
  frame += payload;
  return frame;
}

std::optional<uint32_t> runner_payload_length(std::string_view prefix4) {
  if (prefix4.size() < 4) return std::nullopt;
  uint32_t len = 0;
  std::memcpy(&len, prefix4.data(), 4);
  if (len == 0 || len > kMaxRunnerPayload) return std::nullopt;
  return len;
}

std::expected<ToolRunnerStartConfig, std::string> decode_runner_config(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected("shell runner config frame is truncated");
  const auto len = runner_payload_length(frame);
  if (!len) return std::unexpected("shell runner config length is invalid");
  // The frame must end exactly where the prefix says: a length of 10 needs 14 bytes, so 13 and 15
  // are both refused.
  if (frame.size() != size_t{*len} + 4) return std::unexpected("shell runner config frame length does not match its payload");
  auto config = config_record().from_text(frame.substr(4));
  if (!config) return std::unexpected("invalid shell runner config JSON: " + config.error());
  if (auto ok = validate_runner_config(*config); !ok) return std::unexpected(ok.error());
  return config;
}

std::string runner_error_line(std::string_view code, std::string_view message) {
  std::string line(kRunnerErrorMarker);
  line += code;
  line += '\t';
  line += message;
  line += '\n';
  return line;
}

std::optional<RunnerError> find_runner_error(std::string_view text) {
  const size_t at = text.find(kRunnerErrorMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kRunnerErrorMarker.size());
  // Without an LF, find gives npos and substr keeps everything to the end, so an unterminated last
  // line still counts.
  rest = rest.substr(0, rest.find('\n'));
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  const size_t tab = rest.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  // Only the first tab splits: "TOOL_FAILED\tno\tshell" gives the code TOOL_FAILED and the message
  // "no\tshell".
  return RunnerError{std::string(rest.substr(0, tab)), std::string(rest.substr(tab + 1))};
}

bool is_transient_spawn_error(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == 11 || err == 35; }

// Uses the same test as spawn_with_retries, so PROCESS_RESOURCE_EXHAUSTED marks exactly the errors
// that are retried there.
std::pair<std::string, std::string> spawn_failure(int err) {
  return {is_transient_spawn_error(err) ? "PROCESS_RESOURCE_EXHAUSTED" : "TOOL_FAILED",
          "shell runner spawn failed: " + platform::os_text(err)};
}

}  // namespace kivo::tools::shell
