/*
 * Runs the host as a child process and speaks JSON-RPC with it, one message per line. Waiting
 * calls read through pump_one, which sorts messages: those with an id go to early_responses_, the
 * others to notifications_, so waiting for one message does not lose another. read_line and
 * read_json bypass this sorting, and a line they take reaches neither store. Timeouts and
 * unexpected replies are recorded as test failures and yield an empty Json, so the test itself
 * runs on.
 */
#include "host_client.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include <gtest/gtest.h>

namespace kivo::testing {

// The path is set for this one file, so that the other test files do not depend on where the
// tree is built (and a compiler cache serves them in any checkout).
// KIVO_TEST_HOST_BINARY names another copy: a long simulation run keeps the binary it started
// with while the tree is rebuilt.
std::string host_binary_path() {
  // A variable that is set but empty counts as unset.
  if (const char* other = std::getenv("KIVO_TEST_HOST_BINARY"); other && *other) return other;
  return KIVO_HOST_BINARY;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivo-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X characters in place, so tmpl now holds the real name.
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go to ec because a destructor must not throw.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a folder only when it is incremented, so rights added here come in time
    // for it to descend.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
  }
  std::filesystem::remove_all(path_, ec);
}

HostProcess::HostProcess(HostOptions options) {
  // A file, unlike a pipe, cannot fill up and block the host, and it can be read while the host
  // runs.
  stderr_path_ = scratch_.path() / "stderr.log";
  if (options.data_dir) {
    data_dir_ = *options.data_dir;
  } else {
    owned_dir_.emplace();
    // Only the temporary parent exists at this point; the data folder itself is not created here.
    data_dir_ = owned_dir_->path() / "data";
  }
  ChildSpec spec;
  spec.env = ChildProcess::current_env();
  spec.env["KIVO_DESKTOP_DATA_DIR"] = data_dir_.string();
  spec.env["NO_COLOR"] = "1";
  // Applied last, so a test can override the two variables above. An entry without a value removes
  // an inherited variable.
  for (const auto& [k, v] : options.env) {
    if (v) {
      spec.env[k] = *v;
    } else {
      spec.env.erase(k);
    }
  }
  spec.argv.push_back(options.binary);
  spec.argv.insert(spec.argv.end(), options.args.begin(), options.args.end());
  spec.cwd = options.cwd;
  spec.stderr_path = stderr_path_;
  child_.emplace(spec);
}

HostProcess::~HostProcess() = default;

void HostProcess::send_raw(std::string_view bytes) { child_->write_all(bytes); }

// The line feed ends the message, so the text must not contain one of its own.
void HostProcess::send_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  child_->write_all(s);
}

// Returns without waiting, so several requests can be open at once; the returned id is what
// wait_response needs.
int64_t HostProcess::send_request(std::string_view method, const Json& params) {
  int64_t id = next_id_++;
  Json req{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::string(method)}, {"params", params}};
  send_line(req.dump());
  return id;
}

std::optional<std::string> HostProcess::read_line(std::chrono::milliseconds timeout) {
  return child_->read_line(timeout);
}

Json HostProcess::read_json(std::chrono::milliseconds timeout) {
  auto line = read_line(timeout);
  if (!line) {
    ADD_FAILURE() << "no line from the host within " << timeout.count() << " ms; stderr:\n" << stderr_text();
    return Json();
  }
  return Json::parse(*line);
}

void HostProcess::dispatch_notification(const Json& msg) {
  // Stored before the handler runs, so a handler that waits on this host can already find it. The
  // handler gets the caller's msg, not the stored copy, which could move if more notifications
  // arrive meanwhile.
  notifications_.push_back(msg);
  if (on_notification_) on_notification_(*this, msg);
}

bool HostProcess::pump_one(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Past the deadline the timeout is zero, which still picks up a line that is already there.
  auto line = read_line(std::max(left, std::chrono::milliseconds(0)));
  if (!line) return false;
  Json msg = Json::parse(*line);
  if (msg.contains("id")) {
    early_responses_.push_back(std::move(msg));
  } else {
    dispatch_notification(msg);
  }
  return true;
}

Json HostProcess::wait_response(const Json& id, std::chrono::milliseconds timeout) {
  // One deadline covers the whole wait, so a stream of other messages does not extend it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The reply may have been read during an earlier wait: with requests 4 and 5 open, waiting for
    // 5 first can store the reply to 4, which is then found here without reading.
    for (auto it = early_responses_.begin(); it != early_responses_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json msg = std::move(*it);
        // Each reply is handed out once; a second wait for the same id would look for another
        // message.
        early_responses_.erase(it);
        return msg;
      }
    }
    if (!pump_one(deadline)) {
      ADD_FAILURE() << "no response for id " << id.dump() << "; stderr:\n" << stderr_text();
      return Json();
    }
  }
}

bool HostProcess::answered(const Json& id) const {
  // Looks only at replies already read and stored, so false can also mean that the reply has not
  // been read yet.
  for (const auto& m : early_responses_)
    if (m["id"] == id) return true;
  return false;
}

std::optional<size_t> HostProcess::untaken_notification(std::string_view method) {
  // The flags run parallel to notifications_ and are extended here, new entries starting as not
  // taken.
  notification_taken_.resize(notifications_.size(), false);
  for (size_t i = 0; i < notifications_.size(); ++i) {
    if (!notification_taken_[i] && notifications_[i].value("method", "") == method) return i;
  }
  return std::nullopt;
}

Json HostProcess::wait_notification(std::string_view method, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto i = untaken_notification(method)) {
      // The entry is marked and not erased, which keeps the indexes aligned. Two waits for one
      // method need two notifications.
      notification_taken_[*i] = true;
      return notifications_[*i];
    }
    if (!pump_one(deadline)) {
      ADD_FAILURE() << "no " << method << " notification; stderr:\n" << stderr_text();
      return Json();
    }
  }
}

bool HostProcess::notification_arrives(std::string_view method, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The notification is not marked as taken, so wait_notification can still fetch it. A timeout
  // records no failure, which lets a test check that nothing arrives.
  while (!untaken_notification(method)) {
    if (!pump_one(deadline)) return false;
  }
  return true;
}

Json HostProcess::request(std::string_view method, const Json& params, std::chrono::milliseconds timeout) {
  int64_t id = send_request(method, params);
  return wait_response(Json(id), timeout);
}

Json HostProcess::call(std::string_view method, const Json& params) {
  Json resp = request(method, params);
  if (!resp.contains("result")) {
    ADD_FAILURE() << method << " failed: " << resp.dump();
    return Json();
  }
  return resp["result"];
}

Json HostProcess::call_error(std::string_view method, const Json& params) {
  Json resp = request(method, params);
  if (!resp.contains("error")) {
    ADD_FAILURE() << method << " unexpectedly succeeded: " << resp.dump();
    return Json();
  }
  return resp["error"];
}

Json HostProcess::handshake() { return call("app.handshake", Json{{"protocolVersion", 11}}); }

void HostProcess::close_stdin() { child_->close_stdin(); }
void HostProcess::close_stdout() { child_->close_stdout(); }

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) { return child_->wait_exit(timeout); }

int HostProcess::finish(std::chrono::milliseconds timeout) {
  // End of input is the request to stop, so it must come before the wait. The -1 returned after a
  // kill cannot be confused with a real status, which is zero or more.
  close_stdin();
  auto status = wait_exit(timeout);
  if (!status) {
    ADD_FAILURE() << "host did not exit; stderr:\n" << stderr_text();
    kill_now(SIGKILL);
    return -1;
  }
  return *status;
}

void HostProcess::kill_now(int sig) { child_->kill_now(sig); }

std::string HostProcess::stderr_text() const {
  // Opened afresh on each call, so it shows what has been written so far.
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<HostProcess> start_device_host(const std::filesystem::path& root, const std::string& name) {
  // Home, data and agents folders all lie under root/name, so hosts with different names share a
  // root without sharing state.
  const std::filesystem::path home = root / name / "home";
  std::filesystem::create_directories(home);
  auto host = std::make_unique<HostProcess>(HostOptions{
      .data_dir = root / name / "data", .env = {{"HOME", home.string()}, {"KIVO_DESKTOP_AGENTS_DIR", (home / "agents").string()}}});
  host->handshake();
  return host;
}

std::string device_folder(const std::filesystem::path& root, const std::string& device, const std::string& name) {
  const std::filesystem::path p = root / device / "work" / name;
  std::filesystem::create_directories(p);
  // canonical needs an existing folder, hence the creation first. The result has its links
  // resolved, as WorkspaceState::set does with the folder it stores.
  return std::filesystem::canonical(p).string();
}

}  // namespace kivo::testing
