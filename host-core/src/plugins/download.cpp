#include "plugins/download.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "network_proxy.hpp"
#include "platform/process.hpp"
#include "plugins/http_response.hpp"
#include "plugins/paths.hpp"
#include "plugins/validation.hpp"
#include "support/curl_config.hpp"
#include "support/files.hpp"
#include "support/unicode.hpp"
#include "support/url.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The text names the limit, so it has to change together with kMaxPackageBytes.
[[noreturn]] void too_large() { throw Error("PLUGIN_INVALID: package exceeds 50MB limit"); }

// Guards g_cancels. One plugin id may be listed several times there with different tokens.
std::mutex g_cancel_mu;
std::vector<std::pair<std::string, CancelToken>> g_cancels;

fs::path temp_root(const DownloadConfig& c) {
  // The configured directory wins, then a non-empty TMPDIR, then /tmp.
  if (!c.temp_dir.empty()) return c.temp_dir;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}


// Zero also stands for a file that cannot be examined, so a progress report can be made without
// handling an error.
uint64_t file_size_or_zero(const fs::path& p) {
  struct ::stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string read_local(const DownloadConfig& c, std::string_view url, uint64_t expected, const DownloadReport& report) {
  const std::string path(url.substr(7));
  std::error_code ec;
  // weakly_canonical resolves links and ".." and accepts a tail that does not exist. Containment
  // is judged on the resolved paths, so a link under the root that leads elsewhere counts by where
  // it ends.
  const fs::path root = fs::weakly_canonical(c.local_root, ec);
  const fs::path target = fs::weakly_canonical(path, ec);
  struct ::stat st{};
  // An empty local root refuses each local URL. The stat comes last in the chain and fills `st`,
  // whose size is used below, so it has to look at the resolved target.
  if (c.local_root.empty() || ec || !is_within(root, target) || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Chooses the message: a path that cannot be examined reports the system's reason, and one
    // that exists but is not allowed reports the rule.
    if (::stat(path.c_str(), &st) != 0) throw os_error(errno).context("read local url " + path);
    throw Error("PLUGIN_INVALID: local package url must name a file under plugins/market: " + path);
  }
  // Checked before reading so that a huge file is not loaded; the check after the read covers a
  // file that grew in between.
  if (static_cast<uint64_t>(st.st_size) > kMaxPackageBytes) too_large();
  std::string bytes;
  try {
    bytes = files::read_file(target);
  } catch (Error& e) {
    throw std::move(e).context("read local url " + path);
  }
  if (bytes.size() > kMaxPackageBytes) too_large();
  // The total is raised to the received size when the expected one is too low or 0, so progress
  // never exceeds 100 percent.
  report.bytes(bytes.size(), std::max<uint64_t>(bytes.size(), expected));
  return bytes;
}

// Reads what is waiting on a non-blocking pipe; curl's small outputs are capped at 1 MiB.
void drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Past the cap the data is still read and thrown away, because a child facing a full pipe
      // would block. The test comes before the append, so the text can exceed 1 MiB by up to one
      // buffer.
      if (into.size() < (1u << 20)) into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached at the end of the pipe, when nothing is waiting, and on other read errors; the
    // caller is not told which.
    return;
  }
}

// The host as getaddrinfo takes it: an IPv6 address without its brackets.
std::string connect_host(const url::Url& u) {
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']') return u.host.substr(1, u.host.size() - 2);
  return u.host;
}

// Tries the resolved addresses in order and returns the first socket that connects, which the
// caller then owns. The error names the last failed connect.
int connect_to(const url::Url& u, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string host = connect_host(u);
  const uint16_t port_number = u.port_or_default();
  const std::string port = std::to_string(port_number);
  const std::string where = fmt::format("connect {}:{}", host, port_number);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    throw Error(where, {::gai_strerror(rc)});
  // Stays in place when no address even yields a socket, since those failures are not recorded.
  int last = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeval tv{};
      // Each send or receive may wait for the time left, held between 1 ms and 15 s: 40 s left
      // gives 15 s, and 2500 ms gives 2 s and 500000 µs. The lower bound matters because a zero
      // timeout means waiting without limit.
      const auto ms = std::min<long long>(15000, std::max<long long>(1, left));
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return fd;
    }
    // Saved before close, which may change errno.
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  throw Error(where, {std::strerror(last)});
}

// The request line and the Host header come from the parsed URL alone, whose path and query
// the parser has percent-encoded, so nothing of the URL text can add a line to the request.
std::string own_http_get(const DownloadConfig& config, const url::Url& u, std::string_view url, uint64_t expected,
                         const DownloadReport& report) {
  const auto deadline = Clock::now() + config.http_deadline;
  files::Fd fd(connect_to(u, deadline));
  // The query is kept apart from the path in the parsed URL, so its "?" is put back here.
  const std::string target = u.query ? u.path + "?" + *u.query : u.path;
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: kivo-desktop-host-core\r\nAccept: */*\r\n\r\n",
      target, u.host);
  if (!files::write_all(fd.get(), req)) throw os_error(errno, "send request");
  HttpResponseReader reader{std::string(url), kMaxPackageBytes};
  char buf[65536];
  while (true) {
    // Looked at between reads. A server that goes silent is ended by the socket's receive timeout
    // instead, which appears as a read error below.
    if (Clock::now() > deadline) throw Error("PLUGIN_NETWORK: download timed out for " + std::string(url));
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno, "read response");
    if (n == 0) break;
    // The reader can report the response complete before the server closes the connection; either
    // way finish() delivers the body.
    if (reader.feed(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  std::string body = reader.finish();
  report.bytes(body.size(), std::max<uint64_t>(body.size(), expected));
  return body;
}

// An outside URL is used only as the host's URL parser reads it. One that holds a control
// character or a space is refused before any process or socket starts: curl and the own
// request would each read it their own way, and its line breaks could reach the request.
url::Url checked_http_url(std::string_view url) {
  const auto refuse = [&] { return Error("PLUGIN_NETWORK: unsupported marketplace url: " + std::string(url)); };
  // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
  // control characters.
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw refuse();
  auto parsed = url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) throw refuse();
  return std::move(*parsed);
}

}  // namespace

std::string_view phase_text(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::resolve: return "resolve";
    case InstallPhase::download: return "download";
    case InstallPhase::verify: return "verify";
    case InstallPhase::install: return "install";
    case InstallPhase::enable: return "enable";
  }
  return "resolve";
}

// Sets what all progress events share and leaves the other fields at their defaults for the
// callers to fill in.
InstallProgress InstallProgress::phase_event(std::string plugin_id, std::string version, InstallPhase phase) {
  InstallProgress p;
  p.plugin_id = std::move(plugin_id);
  p.version = std::move(version);
  p.phase = phase;
  return p;
}

DownloadReport::DownloadReport(std::shared_ptr<InstallObserver> obs, std::string id, std::string ver)
    : plugin_id(std::move(id)), version(std::move(ver)), observer(std::move(obs)) {}

void DownloadReport::phase(InstallPhase p) const {
  auto e = InstallProgress::phase_event(plugin_id, version, p);
  e.source = source;
  e.attempt = attempt;
  e.attempts = attempts;
  observer->progress(std::move(e));
}

void DownloadReport::bytes(uint64_t received, uint64_t total) const {
  auto e = InstallProgress::phase_event(plugin_id, version, InstallPhase::download);
  e.source = source;
  e.attempt = attempt;
  e.attempts = attempts;
  e.received_bytes = received;
  e.total_bytes = total;
  observer->progress(std::move(e));
}

// Reports the failure and returns the error itself, so that a caller can report and throw in one
// expression.
Error DownloadReport::failed(std::vector<TriedMirror> tried, Error error) const {
  auto e = InstallProgress::phase_event(plugin_id, version, InstallPhase::download);
  e.source = source;
  e.attempt = attempt;
  e.attempts = attempts;
  e.tried = std::move(tried);
  e.error = error.message();
  observer->progress(std::move(e));
  return error;
}

// A child process may print any bytes, and this text ends up in error messages and in the final
// address.
std::string decode_curl_output(std::string_view bytes) { return unicode::to_valid_utf8(bytes); }

// Passes no source URL, so the package host checks are skipped, and an expected size of 0.
std::string download_url(const DownloadConfig& config, std::string_view url) {
  DownloadReport report(std::make_shared<NoProgress>(), "", "");
  return download_url_observed(config, url, std::nullopt, 0, report);
}

std::string download_url_observed(const DownloadConfig& config, std::string_view url,
                                  std::optional<std::string_view> source_url, uint64_t expected,
                                  const DownloadReport& report) {
  const std::string u(url);
  if (u.starts_with("file://")) return read_local(config, u, expected, report);
  // Asked before a process or socket starts; local files are read above without asking.
  if (report.observer->cancelled()) throw Error("PLUGIN_CANCELLED: the install was cancelled");
  const bool https = u.starts_with("https://");
  // curl sees only what it is meant to fetch: no option-like text and no other scheme.
  if (!https && !u.starts_with("http://")) throw Error("PLUGIN_NETWORK: unsupported marketplace url: " + u);
  // What is fetched is the URL as the parser gives it, and its host is the one checked.
  const url::Url parsed = checked_http_url(u);
  const std::string fetched = parsed.serialize();
  // Done before anything is sent, so a host that is not allowed receives no request.
  if (source_url) package_host_allowed(fetched, *source_url);

  auto [scratch_fd, scratch] = make_scratch_file(config);
  // Only the reserved name is needed, because curl opens the file itself through the "output"
  // option.
  scratch_fd.reset();
  // There is no guard object, so each return or throw added after this point has to call this
  // itself. Removal errors are ignored.
  auto remove_scratch = [&] {
    std::error_code ec;
    fs::remove(scratch, ec);
  };
  // "--fail" turns an HTTP error status into a failing exit, so that a server's error page is not
  // taken for a package.
  std::vector<std::string> args{"--silent",     "--show-error", "--location", "--fail",
                                "--max-time",   "30",           "--max-redirs", "5",
                                "--max-filesize", std::to_string(kMaxPackageBytes), "--user-agent",
                                "kivo-desktop-host-core"};
  // The "=" sets exactly this list of protocols. A download begun over https cannot be redirected
  // to http, while one begun over http may move up to https.
  const char* protos = https ? "=https" : "=http,https";
  // The body goes to the scratch file, which leaves standard output free for the address the
  // redirects ended at; it is read back below as final_url.
  args.insert(args.end(), {"--proto", protos, "--proto-redir", protos, "--write-out", "%{url_effective}"});
  args.insert(args.end(), curl::kConfigFromStdin.begin(), curl::kConfigFromStdin.end());
  // What is fetched, through which proxy and into which file: on standard input, where no
  // other user can read it.
  curl::Options options = network_proxy::curl_proxy_args();
  options.push_back({"output", scratch.string()});
  options.push_back({"url", fetched});
  auto curl_config = curl::config_text(options);
  if (!curl_config) {
    // As a failing curl: final for https, the own request for http.
    remove_scratch();
    if (https) throw Error(fmt::format("PLUGIN_NETWORK: curl failed for {}: {}", u, curl_config.error()));
    return own_http_get(config, parsed, u, expected, report);
  }

  // curl with the fixed arguments on its command line and everything else in the config it
  // reads from standard input.
  auto child = platform::spawn_piped(config.curl, std::move(args), std::move(*curl_config));
  // curl could not be started at all. Plain http can do without it, but the own request has no
  // TLS.
  if (!child) {
    remove_scratch();
    if (https) throw Error("PLUGIN_NETWORK: curl is required to fetch https marketplace urls");
    return own_http_get(config, parsed, u, expected, report);
  }
  std::string out, err;
  int status = 0;
  while (true) {
    // The negative pid signals the child's whole process group, so its descendants end too. The
    // blocking waitpid then collects the child, which would otherwise remain as a zombie.
    if (report.observer->cancelled()) {
      ::kill(-child->pid, SIGKILL);
      ::waitpid(child->pid, &status, 0);
      remove_scratch();
      throw Error("PLUGIN_CANCELLED: the install was cancelled");
    }
    // The config is handed over piece by piece in each round, alongside the other work of the
    // loop.
    child->input.pump();
    // Emptied in each round: a child stuck on a full pipe would never exit, and the loop would not
    // end.
    drain(child->out.get(), out);
    drain(child->err.get(), err);
    // WNOHANG gives 0 while the child runs and its pid once it has ended. An interrupted call is
    // simply repeated in the next round.
    const pid_t r = ::waitpid(child->pid, &status, WNOHANG);
    if (r < 0 && errno != EINTR) {
      const int e = errno;
      remove_scratch();
      throw Error(fmt::format("PLUGIN_NETWORK: curl failed for {}: {}", u, std::strerror(e)));
    }
    if (r == child->pid) break;
    // The growing scratch file is the measure of progress. The pause below sets the pace of these
    // reports and also how soon a cancellation is noticed.
    report.bytes(file_size_or_zero(scratch), expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  // What is left in the pipes once the child is gone (a descendant may keep them open, so
  // this does not wait for their end).
  drain(child->out.get(), out);
  drain(child->err.get(), err);
  // A child ended by a signal has no exit status and takes the failure path below.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    const std::string final_url(unicode::trim_whitespace(decode_curl_output(out)));
    // The first check covered only the address asked for; redirects may have led to another host,
    // so the final one has to pass before the bytes are used.
    if (source_url && !final_url.empty()) {
      try {
        // The address a redirect ended at is read by the same parser as the first one.
        package_host_allowed(checked_http_url(final_url).serialize(), *source_url);
        // The text as curl printed it has to pass as well, so both spellings of the address must
        // be allowed.
        package_host_allowed(final_url, *source_url);
      } catch (...) {
        remove_scratch();
        throw;
      }
    }
    // Measured on disk first, so an oversized download is not loaded into memory.
    if (file_size_or_zero(scratch) > kMaxPackageBytes) {
      remove_scratch();
      too_large();
    }
    std::string bytes;
    try {
      bytes = files::read_file(scratch);
    } catch (Error& e) {
      remove_scratch();
      throw std::move(e).context("read download " + u);
    }
    remove_scratch();
    if (bytes.size() > kMaxPackageBytes) too_large();
    report.bytes(bytes.size(), std::max<uint64_t>(bytes.size(), expected));
    return bytes;
  }
  remove_scratch();
  const std::string detail = decode_curl_output(err);
  if (https) throw Error(fmt::format("PLUGIN_NETWORK: curl failed for {}: {}", u, detail));
  // Fetches the same parsed URL whose host was checked above. Its deadline starts afresh and does
  // not count the time curl used.
  return own_http_get(config, parsed, u, expected, report);
}

std::pair<files::Fd, fs::path> make_scratch_file(const DownloadConfig& c) {
  std::string tmpl = (temp_root(c) / "kivo-desktop-download-XXXXXX.bin").string();
  // 4 is the length of ".bin", which mkostemps leaves in place after the X's. It writes the chosen
  // name into `tmpl`, so the path is taken from there only after the call.
  const int fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);
  if (fd < 0) throw os_error(errno, "create download scratch file");
  return {files::Fd(fd), fs::path(tmpl)};
}

// A pair already listed is not added again, so entries stay unique and one disarm is enough.
void arm_active_cancel(std::string_view plugin_id, const CancelToken& token) {
  std::lock_guard lk(g_cancel_mu);
  for (const auto& [id, t] : g_cancels)
    if (id == plugin_id && t.same(token)) return;
  g_cancels.emplace_back(std::string(plugin_id), token);
}

void disarm_active_cancel(std::string_view plugin_id, const CancelToken& token) {
  std::lock_guard lk(g_cancel_mu);
  // Matches the token as well as the id, so another install of the same plugin stays armed.
  std::erase_if(g_cancels, [&](const auto& e) { return e.first == plugin_id && e.second.same(token); });
}

// Cancels each install listed under the id and returns false when there is none. The entries stay
// in the list until their owners disarm them.
bool cancel_active_install(std::string_view plugin_id) {
  std::lock_guard lk(g_cancel_mu);
  bool found = false;
  for (const auto& [id, t] : g_cancels)
    if (id == plugin_id) {
      t.cancel();
      found = true;
    }
  return found;
}

ArmedCancel::ArmedCancel(std::string plugin_id, CancelToken token)
    : plugin_id_(std::move(plugin_id)), token_(std::move(token)) {
  // Uses the members, because the parameters have been moved from by now.
  arm_active_cancel(plugin_id_, token_);
}

// Runs on exceptions too, so a failed install leaves no token behind.
ArmedCancel::~ArmedCancel() { disarm_active_cancel(plugin_id_, token_); }

// Recognises a cancellation by the start of its message, so the errors thrown for it above have to
// keep that prefix.
bool is_cancelled(const Error& error) { return error.message().starts_with("PLUGIN_CANCELLED"); }

}  // namespace kivo::plugins
