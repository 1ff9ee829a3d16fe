#pragma once
// The end-to-end test client: starts the real host binary with a private data directory and
// speaks JSON-RPC to it over its standard input and output.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace kivo::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A temporary folder removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The built host executable the tests start.
std::string host_binary_path();

struct HostOptions {
  // Data directory; empty: a fresh temporary one owned by the client.
  std::optional<std::filesystem::path> data_dir{};
  // Extra environment (added to a minimal environment); a value of nullopt unsets the name.
  std::map<std::string, std::optional<std::string>> env{};
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  std::string binary = host_binary_path();
};

class HostProcess {
 public:
  explicit HostProcess(HostOptions options = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // Raw bytes to the host's standard input, as they stand.
  void send_raw(std::string_view bytes);
  // One line: the text and a line feed.
  void send_line(std::string_view line) ;
  // A request with a fresh numeric id; returns the id.
  int64_t send_request(std::string_view method, const Json& params = Json::object());

  // The next line the host writes, without its line feed; nullopt on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // The next line parsed as JSON. Fails the test on timeout.
  Json read_json(std::chrono::milliseconds timeout = 10s);

  // Sends a request and waits for the response with its id. Notifications that arrive first
  // are kept in `notifications()` and passed to the notification handler; responses to other
  // requests are kept for their own wait_response.
  Json request(std::string_view method, const Json& params = Json::object(),
               std::chrono::milliseconds timeout = 20s);
  // Waits for the response with the given id (or takes it from those that came early).
  Json wait_response(const Json& id, std::chrono::milliseconds timeout = 20s);
  // Whether the response with that id is among the lines read so far (not yet taken).
  bool answered(const Json& id) const;
  // Waits for the first notification of `method` not yet taken by an earlier call, reading on
  // as needed; responses that arrive meanwhile are kept. Fails the test on timeout.
  Json wait_notification(std::string_view method, std::chrono::milliseconds timeout = 20s);
  // True when a notification of `method` arrives within `timeout` (kept, not taken).
  bool notification_arrives(std::string_view method, std::chrono::milliseconds timeout);
  // The result of a successful request; fails the test on an error answer.
  Json call(std::string_view method, const Json& params = Json::object());
  // The error object of a failed request; fails the test on a success answer.
  Json call_error(std::string_view method, const Json& params = Json::object());
  // app.handshake with the host's protocol version.
  Json handshake();

  void set_notification_handler(std::function<void(HostProcess&, const Json&)> handler) {
    on_notification_ = std::move(handler);
  }
  const std::vector<Json>& notifications() const { return notifications_; }

  void close_stdin();
  // Closes our end of the host's standard output, so its next write fails.
  void close_stdout();
  // Waits for the process to end; returns its exit status (128 + signal when a signal ended
  // it), or nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s);
  // Closes input and waits for a clean exit.
  int finish(std::chrono::milliseconds timeout = 20s);
  void kill_now(int sig = 9);

  std::string stderr_text() const;
  const std::filesystem::path& data_dir() const { return data_dir_; }
  int pid() const { return child_->pid(); }

 private:
  void dispatch_notification(const Json& msg);
  // Reads one message; a response goes to `early_responses_`, a notification to the handler.
  // False on timeout or end of output.
  bool pump_one(std::chrono::steady_clock::time_point deadline);
  // The index of the first notification of `method` that wait_notification has not taken.
  std::optional<size_t> untaken_notification(std::string_view method);

  std::optional<TempDir> owned_dir_;
  TempDir scratch_;  // holds the captured standard error
  std::filesystem::path data_dir_;
  std::filesystem::path stderr_path_;
  std::optional<ChildProcess> child_;
  int64_t next_id_ = 1;
  std::vector<Json> notifications_;
  std::vector<bool> notification_taken_;  // by wait_notification
  std::vector<Json> early_responses_;
  std::function<void(HostProcess&, const Json&)> on_notification_;
};

// The host of one device in a test with several: data in root/name/data and a home of its own
// (HOME, the agents folder) in root/name/home, so devices share nothing but the server. The
// handshake is done.
std::unique_ptr<HostProcess> start_device_host(const std::filesystem::path& root, const std::string& name);
// A folder of one such device's own, root/device/work/name, made and named by its real path.
std::string device_folder(const std::filesystem::path& root, const std::string& device, const std::string& name);

}  // namespace kivo::testing
