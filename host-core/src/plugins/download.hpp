#pragma once
// Package downloads for the marketplace, with progress reports and cancellation.
//
// `file://` URLs are read from the data directory's plugins/market folder only; http(s) goes
// through the `curl` program into a private scratch file, polled every 120 ms for its size;
// plain http falls back to a small request of its own when curl cannot run or fails. Every
// network path stops at 50 MiB.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"

namespace kivo::plugins {

inline constexpr uint64_t kMaxPackageBytes = 52428800;

enum class InstallPhase : uint8_t { resolve, download, verify, install, enable };
std::string_view phase_text(InstallPhase phase);

struct TriedMirror {
  std::string source;
  std::string url;
  std::optional<std::string> error;
};

struct InstallProgress {
  std::string plugin_id;
  std::string version;
  std::vector<TriedMirror> tried;
  std::optional<std::string> source;
  std::optional<std::string> error;
  uint64_t received_bytes = 0;
  uint64_t total_bytes = 0;
  uint32_t attempt = 0;
  uint32_t attempts = 0;
  InstallPhase phase = InstallPhase::resolve;

  static InstallProgress phase_event(std::string plugin_id, std::string version, InstallPhase phase);
};

class InstallObserver {
 public:
  virtual ~InstallObserver() = default;
  virtual void progress(InstallProgress event) = 0;
  virtual bool cancelled() = 0;
};

class NoProgress : public InstallObserver {
 public:
  void progress(InstallProgress) override {}
  bool cancelled() override { return false; }
};

// A shared cancel flag; copies share it.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->exchange(true); }
  bool is_cancelled() const { return flag_->load(); }
  // Whether both share one flag.
  bool same(const CancelToken& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The reporter one install carries through its phases.
struct DownloadReport {
  std::string plugin_id;
  std::string version;
  std::optional<std::string> source;
  std::shared_ptr<InstallObserver> observer;
  uint32_t attempt = 0;
  uint32_t attempts = 0;

  DownloadReport(std::shared_ptr<InstallObserver> observer, std::string plugin_id, std::string version);
  void phase(InstallPhase phase) const;
  void bytes(uint64_t received, uint64_t total) const;
  // Reports the failure of a source and hands the error back unchanged.
  Error failed(std::vector<TriedMirror> tried, Error error) const;
};

struct DownloadConfig {
  // `file://` URLs must name a regular file under this folder ({data}/plugins/market).
  std::filesystem::path local_root;
  // The curl program; a bare name is looked up on PATH.
  std::string curl = "curl";
  // The temporary folder of scratch files; empty: TMPDIR, else /tmp.
  std::filesystem::path temp_dir;
  // The own HTTP request's overall deadline.
  std::chrono::milliseconds http_deadline{60000};
};

std::string download_url(const DownloadConfig& config, std::string_view url);
std::string download_url_observed(const DownloadConfig& config, std::string_view url,
                                  std::optional<std::string_view> source_url, uint64_t expected_size,
                                  const DownloadReport& report);

// The bytes as text, invalid UTF-8 replaced.
std::string decode_curl_output(std::string_view bytes);

// The cancel slots of running marketplace installs, keyed by plugin id, behind their own lock
// so a cancel acts without the state lock. Several installs may be armed at once (one running,
// others waiting for the state lock); a cancel reaches only the installs of the id it names,
// and an install takes out only its own token, so overlapping installs never cancel or disarm
// each other. Arming the same token twice keeps one entry.
void arm_active_cancel(std::string_view plugin_id, const CancelToken& token);
void disarm_active_cancel(std::string_view plugin_id, const CancelToken& token);
// Sets the flag of every install armed for the id; whether there was one.
bool cancel_active_install(std::string_view plugin_id);

// Arms on construction, disarms its own token when it goes away.
class ArmedCancel {
 public:
  ArmedCancel(std::string plugin_id, CancelToken token);
  ~ArmedCancel();
  ArmedCancel(const ArmedCancel&) = delete;
  ArmedCancel& operator=(const ArmedCancel&) = delete;
  const CancelToken& token() const { return token_; }

 private:
  std::string plugin_id_;
  CancelToken token_;
};

// A scratch file for one download or resolve step, created exclusively with mode 0600 in the
// configured temporary folder under a name nobody can guess.
std::pair<files::Fd, std::filesystem::path> make_scratch_file(const DownloadConfig& config);
bool is_cancelled(const Error& error);

}  // namespace kivo::plugins
