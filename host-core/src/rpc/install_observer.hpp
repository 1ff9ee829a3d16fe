#pragma once
// The install observer of an install the interface started: progress as "plugin.installProgress"
// notifications, at most one every 200 ms within a phase (a new phase or an error always goes
// out), and cancellation from the install's shared flag.
#include <chrono>
#include <functional>
#include <optional>

#include "outbox/line_queue.hpp"
#include "plugins/download.hpp"
#include "support/json.hpp"

namespace kivo::rpc {

class RpcInstallObserver : public plugins::InstallObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RpcInstallObserver(outbox::LineSender sender, plugins::CancelToken token, Clock clock = nullptr);

  void progress(plugins::InstallProgress event) override;
  bool cancelled() override { return token_.is_cancelled(); }

 private:
  outbox::LineSender sender_;
  plugins::CancelToken token_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  std::optional<plugins::InstallPhase> last_phase_;
};

// The notification's params: exactly ten members.
Json install_progress_params(const plugins::InstallProgress& event);

}  // namespace kivo::rpc
