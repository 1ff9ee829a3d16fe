#include "startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "market/host.hpp"
#include "platform/platform.hpp"
#include "review/snapshots.hpp"
#include "rpc/serve.hpp"
#include "scratch.hpp"
#include "sessions/manage.hpp"
#include "support/files.hpp"
#include "state.hpp"
#include "sync/public_state.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "tools/shell/runner.hpp"
#include "tools/shell/runner_protocol.hpp"

namespace kivo {
namespace {

constexpr std::string_view kTarget = "kivo_desktop_host_core";

// mkdir -p with the private folder mode; an existing directory is fine and keeps its mode.
void make_dirs(const std::filesystem::path& dir) {
  if (auto ec = files::create_private_dirs(dir)) throw os_error(ec.value());
}

// Scratch folders of sessions that are gone, or idle for a week, then the review snapshots of
// sessions that are gone. Sessions that cannot be listed skip the sweep rather than remove
// folders that may still be in use.
void sweep_session_folders(SharedState& shared) {
  auto guard = shared.lock();
  std::unordered_set<std::string> live;
  try {
    for (auto& s : sessions::list_sessions(*guard->db)) live.insert(std::move(s.id));
  } catch (const Error&) {
    return;
  }
  scratch::sweep(guard->data_dir, live);
  review::sweep(guard->data_dir, live);
}

}  // namespace

std::filesystem::path choose_data_dir() {
  if (auto v = platform::env("KIVO_DESKTOP_DATA_DIR"); v && unicode::is_valid_utf8(*v)) {
    return std::filesystem::path(*v);
  }
  if (auto home = platform::home_dir()) return *home / ".kivo-desktop";
  return std::filesystem::path(".") / ".kivo-desktop";
}

void create_data_layout(const std::filesystem::path& data_dir) {
  static constexpr const char* kFolders[] = {
      "logs", "plugins/installed", "plugins/data", "plugins/market", "plugins/cache/download", "cache", "scratch",
  };
  make_dirs(data_dir);
  for (const char* f : kFolders) make_dirs(data_dir / f);
}

int run_host(int argc, char** argv) {
  // Runner mode decides before anything of the host starts: no logging, no data directory.
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == tools::shell::kRunnerFlag) {
      // Ends at once: nothing of the host was set up to be torn down, and the control-pipe
      // monitor may still be reading.
      std::_Exit(tools::shell::tool_runner_main());
    }
  }
  platform::ignore_sigpipe();
  log::init();
  try {
    std::filesystem::path data_dir = choose_data_dir();
    create_data_layout(data_dir);
    auto state = std::make_shared<SharedState>(AppState::open(data_dir));
    log::info(kTarget, "host-core starting", {{"path", data_dir.string()}});
    sweep_session_folders(*state);
    {
      // A config sync apply cut short by a crash is finished before anything else is served.
      auto guard = state->lock();
      sync::finish_interrupted_apply(*guard);
    }
    // The first start's catalog step waits for nobody: it begins once the first answer is out.
    market::CatalogBootstrap bootstrap(state);
    rpc::ServeIo io;
    io.after_first_line = [&bootstrap] { bootstrap.start(); };
    auto served = rpc::serve(std::move(state), std::move(io));
    // Shutdown stopped its curl; a moment for it to end, no more.
    bootstrap.finish(std::chrono::seconds(2));
    if (!served) throw Error(served.error());
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.report().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  return 1;
}

}  // namespace kivo
