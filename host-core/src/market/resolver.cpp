/*
 * Asks the plugin centre for the digest and mirrors of one plugin version by running curl as a
 * child process. Endpoint and body are built once, then each attempt writes the body to a scratch
 * file, feeds curl its options, and reads status, answer and headers back from the pipe and files.
 * An attempt hands its failure back in an outcome, and a retry delay in that outcome is what leads
 * to a second attempt. The prefix of an error text steers the caller: it separates failures that
 * permit the catalog's own package URL from those that end the install.
 */
#include "market/resolver.hpp"

#include <poll.h>
#include <signal.h>

#include <array>
#include <charconv>
#include <thread>

#include "network_proxy.hpp"
#include "platform/process.hpp"
#include "support/curl_config.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/record_reader.hpp"
#include "support/unicode.hpp"
#include "support/url.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;

// Used both for a cancel while curl runs and for one seen after the retry wait. It does not begin
// with "PLUGIN_NETWORK", so is_recoverable rejects it and a cancelled install does not go on to
// the package URL.
constexpr std::string_view kResolverCancelled = "PLUGIN_CANCELLED: the install was cancelled";
// Tested before a chunk is appended, so a string can pass it by up to 4095 bytes: at 1048575 bytes
// held, a full 4096-byte read still goes in.
constexpr size_t kPipeCap = 1u << 20;

const record::Record<ResolvedMirror>& mirror_record() {
  static const record::Record<ResolvedMirror> r(
      "ResolvedMirror", {record::text<&ResolvedMirror::source>("source").defaulted(), record::text<&ResolvedMirror::url>("url")});
  return r;
}

// An answer without "downloads" still reads as a record with an empty list, and resolve_once then
// refuses it with its own message.
const record::Record<ResolvedDownload>& download_record() {
  static const record::Record<ResolvedDownload> r(
      "ResolvedDownload", {record::text<&ResolvedDownload::sha256>("sha256"),
                           record::uint64<&ResolvedDownload::size_bytes>("sizeBytes").defaulted(),
                           record::list<&ResolvedDownload::downloads>("downloads", mirror_record()).defaulted()});
  return r;
}

// The match is exact, case included. A code not in the table becomes "PLUGIN_NETWORK" and so
// counts as recoverable, while the listed ones are final. The returned view points at static text,
// so it outlives the parsed answer that the argument came from.
std::string_view host_code(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kCodes{{
      {"NOT_FOUND", "PLUGIN_MARKET_NOT_FOUND"},
      {"NOT_PUBLISHED", "PLUGIN_MARKET_NOT_PUBLISHED"},
      {"PLUGIN_ARCHIVED", "PLUGIN_MARKET_ARCHIVED"},
      {"TOO_MANY_REQUESTS", "PLUGIN_MARKET_RATE_LIMITED"},
      {"NO_DOWNLOAD_SOURCE", "PLUGIN_MARKET_NO_SOURCE"},
      {"BAD_REQUEST", "PLUGIN_MARKET_INVALID"},
      {"BAD_BODY", "PLUGIN_MARKET_INVALID"},
      {"METHOD", "PLUGIN_MARKET_INVALID"},
      {"PLUGIN_REQUIRED", "PLUGIN_MARKET_INVALID"},
  }};
  for (const auto& [from, to] : kCodes)
    if (from == code) return to;
  return "PLUGIN_NETWORK";
}

using unicode::ascii_lower;

// An unreadable file counts as an empty one: an empty answer then fails to parse, and empty
// headers give the one-second wait.
std::string read_or_empty(const fs::path& p) {
  try {
    return files::read_file(p);
  } catch (...) {
    return {};
  }
}

// The three scratch files of one attempt, removed however the attempt ends.
struct Scratch {
  // Each path is added as soon as its file exists, so a failure while making the second or third
  // still removes the earlier ones.
  std::vector<fs::path> paths;
  ~Scratch() {
    for (const auto& p : paths) {
      std::error_code ec;
      // The error_code form reports a failed removal without throwing, which a destructor must not
      // do.
      fs::remove(p, ec);
    }
  }
};

// After a failed start or a cancel, status keeps its default and means nothing, so callers test
// start_error and cancelled first.
struct CurlRun {
  int start_error = 0;  // errno of a failed start
  bool cancelled = false;
  platform::ExitStatus status;
  std::string out, err;
};

// Reads what a non-blocking pipe holds; false once it is at its end.
bool drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Bytes past the cap are still read, then dropped. Left in the pipe, they would fill it and
      // curl would block on its next write.
      if (into.size() < kPipeCap) into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0;  // EAGAIN: still open
  }
}

// Feeds curl's input and empties both its outputs in one loop, so that neither process waits on a
// full pipe held by the other. The loop ends when both outputs are at their end, not when curl
// exits, so its last words are not lost.
CurlRun run_curl(const plugins::DownloadConfig& config, std::vector<std::string> args, std::string curl_config,
                 const ResolveHooks& hooks) {
  CurlRun run;
  auto child = platform::spawn_piped(config.curl, std::move(args), std::move(curl_config));
  if (!child) {
    run.start_error = child.error();
    return run;
  }
  const pid_t pid = child->pid;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    if (hooks.cancelled && hooks.cancelled()) {
      // The signal goes to the whole process group, and the wait that follows reaps the child so
      // it does not stay behind as a zombie.
      platform::kill_group(pid, SIGKILL);
      platform::wait_child(pid);
      run.cancelled = true;
      return run;
    }
    // A closed stream is entered as -1, which poll skips. Its real descriptor would report a
    // hang-up at once on each round and turn the loop into a busy one. The 100 ms limit brings the
    // cancel check round even while curl is silent.
    std::array<pollfd, 3> fds{{{out_open ? child->out.get() : -1, POLLIN, 0},
                               {err_open ? child->err.get() : -1, POLLIN, 0},
                               {child->input.fd(), POLLOUT, 0}}};
    ::poll(fds.data(), fds.size(), 100);
    child->input.pump();
    if (out_open) out_open = drain(child->out.get(), run.out);
    if (err_open) err_open = drain(child->err.get(), run.err);
  }
  auto st = platform::wait_child(pid);
  if (st) run.status = *st;
  return run;
}

// Waits in slices of at most 50 ms, so a one-second delay takes about twenty checks. It returns
// silently on a cancel, so the caller has to ask the hook again afterwards. The steady clock keeps
// a change of the system time from stretching the wait.
void default_sleep(std::chrono::seconds delay, const ResolveHooks& hooks) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until) {
    if (hooks.cancelled && hooks.cancelled()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
}

}  // namespace

// Path, query and fragment are dropped and a stated port is kept: from a catalog at port 8443
// under /a/b.json, the scheme, the host and ":8443" remain. The refusal is a "PLUGIN_NETWORK"
// error, so the install may still use the package URL.
std::string resolve_endpoint(std::string_view catalog_url) {
  const auto refuse = [&] { return Error(fmt::format("PLUGIN_NETWORK: {} is not an http(s) catalog", catalog_url)); };
  const size_t sep = catalog_url.find("://");
  if (sep == std::string_view::npos) throw refuse();
  const std::string_view scheme = catalog_url.substr(0, sep);
  if (scheme != "http" && scheme != "https") throw refuse();
  std::string_view authority = catalog_url.substr(sep + 3);
  // The authority ends where a path, a query or a fragment begins.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) throw refuse();
  // The endpoint is built from the URL as the host's parser reads it; a control character
  // or a space is refused before curl could read the text its own way.
  for (const char c : catalog_url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw refuse();
  // An authority such as ":80" passes the emptiness test above but names no host, which is why the
  // parsed host is tested too.
  const auto parsed = url::parse(catalog_url);
  if (!parsed || parsed->host.empty()) throw refuse();
  return fmt::format("{}://{}{}/api/v1/download/resolve", parsed->scheme, parsed->host,
                     parsed->port ? fmt::format(":{}", *parsed->port) : std::string());
}

// Each value goes through the JSON writer, which quotes and escapes it, so a quotation mark in an
// id cannot end its member early. The doubled braces are the formatter's escape for single ones.
std::string resolve_body(std::string_view device_id, std::string_view plugin_id, std::string_view version) {
  // Built by hand: the plugin centre reads the members in this order, not in key order.
  return fmt::format(R"({{"deviceId":{},"pluginId":{},"version":{}}})", json::dump(Json(device_id)),
                     json::dump(Json(plugin_id)), json::dump(Json(version)));
}

std::expected<ResolvedDownload, std::string> read_resolved_download(std::string_view body) {
  return download_record().from_text(body);
}

std::chrono::seconds retry_delay_from_headers(std::string_view headers) {
  size_t pos = 0;
  while (pos <= headers.size()) {
    size_t eol = headers.find('\n', pos);
    std::string_view line = headers.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_lower(unicode::trim_whitespace(line.substr(0, colon))) == "retry-after") {
      const std::string_view value = unicode::trim_whitespace(line.substr(colon + 1));
      uint64_t secs = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
      // from_chars stops at the first character that is no digit, so the end position must be
      // compared too. "5s", a date, a negative number and a value too large for 64 bits all give
      // one second, whereas "120" is read and clamped to 60.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::chrono::seconds(1);
      return std::chrono::seconds(std::clamp<uint64_t>(secs, 1, 60));
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return std::chrono::seconds(1);
}

// Code and message start from fallbacks and are replaced separately, so a partly usable body still
// helps. A 502 with an HTML page gives "PLUGIN_NETWORK: the plugin center answered 502: no reason
// given".
std::string failure_answer_text(uint16_t status, std::string_view body) {
  std::string_view code = "PLUGIN_NETWORK";
  std::string message = "no reason given";
  if (auto v = json::parse_keep_last(body); v && v->is_object()) {
    const auto e = v->find("error");
    if (e != v->end() && e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_string()) code = host_code(c->get_ref<const std::string&>());
      if (auto m = e->find("message"); m != e->end() && m->is_string()) {
        const std::string_view t = unicode::trim_whitespace(m->get_ref<const std::string&>());
        // Copied, because the trimmed view points into the parsed body, which is gone when the
        // text is formatted below.
        if (!t.empty()) message = std::string(t);
      }
    }
  }
  return fmt::format("{}: the plugin center answered {}: {}", code, status, message);
}

// Fills either resolved or error; retry_after comes only alongside an error. Scratch files, curl's
// start, its exit, the HTTP status and the answer are checked in that order, each failure
// returning before the next step relies on it.
AttemptOutcome resolve_once(const plugins::DownloadConfig& config, std::string_view endpoint, std::string_view body,
                            const ResolveHooks& hooks) {
  AttemptOutcome outcome;
  Scratch scratch;
  fs::path body_path, out_path, head_path;
  try {
    auto [fd, path] = plugins::make_scratch_file(config);
    scratch.paths.push_back(path);
    body_path = path;
    if (!files::write_all(fd.get(), body)) throw os_error(errno);
    // Both files exist before curl runs, so it writes into files already created with restricted
    // access.
    for (fs::path* p : {&out_path, &head_path}) {
      auto [f, q] = plugins::make_scratch_file(config);
      scratch.paths.push_back(q);
      *p = q;
    }
  } catch (const Error& e) {
    outcome.error = e.context(fmt::format("write resolve body for {}", endpoint));
    return outcome;
  }
  const auto text = [](const fs::path& p) { return unicode::to_valid_utf8(p.string()); };
  // The answer goes to a file, which leaves the status code from --write-out alone on standard
  // output. The --post options make curl send the body again after a redirect, where it would
  // otherwise drop it.
  std::vector<std::string> args{"--silent",  "--show-error", "--request",    "POST",     "--write-out",
                                "%{http_code}", "--max-time", "30",          "--max-redirs", "3",
                                "--location", "--post301",    "--post302",   "--post303", "--user-agent",
                                "kivo-desktop-host-core"};
  // The second pair covers redirects, so a request begun over https cannot be sent on to plain
  // http.
  if (endpoint.starts_with("https://")) args.insert(args.end(), {"--proto", "=https", "--proto-redir", "=https"});
  args.insert(args.end(), curl::kConfigFromStdin.begin(), curl::kConfigFromStdin.end());
  // Headers, files, proxy and endpoint on standard input, where no other user can read them.
  curl::Options options{{"header", "Content-Type: application/json"},
                        {"header", "Accept: application/json"},
                        {"data-binary", "@" + text(body_path)},
                        {"output", text(out_path)},
                        {"dump-header", text(head_path)}};
  for (auto& o : network_proxy::curl_proxy_args()) options.push_back(std::move(o));
  options.push_back({"url", std::string(endpoint)});
  auto curl_config = curl::config_text(options);
  if (!curl_config) {
    // As a curl that failed: recoverable, like every other network failure.
    outcome.error = Error(fmt::format("PLUGIN_NETWORK: resolve request failed for {}: {}", endpoint, curl_config.error()));
    return outcome;
  }

  CurlRun run = run_curl(config, std::move(args), std::move(*curl_config), hooks);
  if (run.cancelled) {
    outcome.error = Error(std::string(kResolverCancelled));
    return outcome;
  }
  if (run.start_error != 0) {
    outcome.error = Error(fmt::format("PLUGIN_NETWORK: curl is required to reach the plugin center: {}",
                                      platform::os_text(run.start_error)));
    return outcome;
  }
  // Without --fail, curl exits with 0 on a 404 or 500 as well, so this branch sees failures of the
  // transfer itself; refusals by the server are handled from the status below.
  if (run.status.kind != platform::ExitStatus::Kind::exited || run.status.value != 0) {
    outcome.error = Error(fmt::format("PLUGIN_NETWORK: resolve request failed for {}: {}", endpoint,
                                      plugins::decode_curl_output(run.err)));
    return outcome;
  }
  const std::string written = plugins::decode_curl_output(run.out);
  const std::string_view code_text = unicode::trim_whitespace(written);
  // Set back to 0 on partial text as well: "200x" would otherwise leave 200 here. A 0 ends in the
  // failure branch.
  uint16_t status = 0;
  if (auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), status);
      ec != std::errc() || end != code_text.data() + code_text.size())
    status = 0;
  const std::string answer = read_or_empty(out_path);
  const std::string headers = plugins::decode_curl_output(read_or_empty(head_path));

  // These errors are not recoverable: an answer that arrived but is unusable ends the install. A
  // missing digest already fails in the reading, a blank one is caught here.
  if (status == 200) {
    auto read = read_resolved_download(answer);
    if (!read) {
      outcome.error = Error("PLUGIN_MARKET_INVALID: the plugin center's answer is not readable: " + read.error());
    } else if (unicode::is_blank(read->sha256)) {
      outcome.error = Error("PLUGIN_MARKET_INVALID: the plugin center named no digest");
    } else if (read->downloads.empty()) {
      outcome.error = Error("PLUGIN_MARKET_INVALID: the plugin center listed no download");
    } else {
      outcome.resolved = std::move(*read);
    }
    return outcome;
  }
  // A 429 gets an error too, which is what the caller sees if the second attempt ends the same
  // way.
  outcome.error = Error(failure_answer_text(status, answer));
  if (status == 429) outcome.retry_after = retry_delay_from_headers(headers);
  return outcome;
}

// The endpoint is checked before any process starts. The second attempt's own retry_after is
// ignored, and its error replaces the first: a 429 followed by a 502 is reported as the 502.
ResolvedDownload request(const plugins::DownloadConfig& config, std::string_view catalog_url,
                         std::string_view device_id, std::string_view plugin_id, std::string_view version,
                         const ResolveHooks& hooks) {
  const std::string endpoint = resolve_endpoint(catalog_url);
  const std::string body = resolve_body(device_id, plugin_id, version);
  AttemptOutcome first = resolve_once(config, endpoint, body, hooks);
  if (first.resolved) return std::move(*first.resolved);
  if (!first.retry_after) throw std::move(*first.error);
  if (hooks.sleep)
    hooks.sleep(*first.retry_after);
  else
    default_sleep(*first.retry_after, hooks);
  // The wait may have ended early on a cancel, and no second curl should start then.
  if (hooks.cancelled && hooks.cancelled()) throw Error(std::string(kResolverCancelled));
  AttemptOutcome second = resolve_once(config, endpoint, body, hooks);
  if (second.resolved) return std::move(*second.resolved);
  throw std::move(*second.error);
}

// Only the start of the text is tested, so rewording an error's prefix changes whether the install
// falls back.
bool is_recoverable(const Error& error) { return error.message().starts_with("PLUGIN_NETWORK"); }

}  // namespace kivo::market
