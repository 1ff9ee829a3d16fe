/*
 * Passes install progress on to the interface as notification lines, dropping events that come too
 * soon after the last one sent. The times and phases compared are those of sent events, so a
 * dropped event leaves no trace.
 */
#include "rpc/install_observer.hpp"

#include "outbox/notification.hpp"

namespace kivo::rpc {

RpcInstallObserver::RpcInstallObserver(outbox::LineSender sender, plugins::CancelToken token, Clock clock)
    : sender_(std::move(sender)), token_(std::move(token)), clock_(std::move(clock)) {
  // An empty clock falls back to the steady one, so progress can call it unchecked.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void RpcInstallObserver::progress(plugins::InstallProgress event) {
  const auto now = clock_();
  // Within one phase, after a line at 0 ms, an event at 150 ms is dropped and one at 200 ms goes
  // out, restarting the wait.
  if (last_sent_ && now - *last_sent_ < std::chrono::milliseconds(200) && last_phase_ == event.phase && !event.error)
    return;
  last_sent_ = now;
  last_phase_ = event.phase;
  sender_.push(outbox::notification_line("plugin.installProgress", install_progress_params(event)));
}

Json install_progress_params(const plugins::InstallProgress& e) {
  Json tried = Json::array();
  for (const auto& t : e.tried)
    tried.push_back(Json{{"error", t.error ? Json(*t.error) : Json(nullptr)}, {"source", t.source}, {"url", t.url}});
  return Json{{"attempt", e.attempt},
              {"attempts", e.attempts},
              {"error", e.error ? Json(*e.error) : Json(nullptr)},
              {"phase", plugins::phase_text(e.phase)},
              {"pluginId", e.plugin_id},
              {"receivedBytes", e.received_bytes},
              {"source", e.source ? Json(*e.source) : Json(nullptr)},
              {"totalBytes", e.total_bytes},
              {"tried", std::move(tried)},
              {"version", e.version}};
}

}  // namespace kivo::rpc
