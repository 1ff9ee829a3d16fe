#pragma once
// How a marketplace operation reaches the plugin manager: in short windows.
//
// Catalog fetches, the resolver and package downloads run with the state lock released. An
// operation reads what a step needs (settings, channel, cached files, installed entries) in
// one window and commits what the step produced (catalog files, the package install, the
// registry, update marks) in another; between the two anything may have changed, so a commit
// checks what it relies on again. The host runs each window under the state lock; tests and
// start-up code that own a manager run them directly.
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "plugins/manager.hpp"

namespace kivo::market {

struct MarketAccess {
  // Runs the function with the manager, the state lock held.
  std::function<void(const std::function<void(plugins::PluginManager&)>&)> locked;
  // Whether the whole operation should stop (the host shuts down); unset: never.
  std::function<bool()> stopping;

  bool stop_requested() const { return stopping && stopping(); }

  template <class F>
  auto with(F&& fn) const -> std::invoke_result_t<F&, plugins::PluginManager&> {
    using R = std::invoke_result_t<F&, plugins::PluginManager&>;
    if constexpr (std::is_void_v<R>) {
      locked([&](plugins::PluginManager& m) { fn(m); });
    } else {
      std::optional<R> out;
      locked([&](plugins::PluginManager& m) { out.emplace(fn(m)); });
      return std::move(*out);
    }
  }
};

// Windows straight on a manager the caller owns alone.
inline MarketAccess direct_access(plugins::PluginManager& manager) {
  return MarketAccess{[&manager](const std::function<void(plugins::PluginManager&)>& fn) { fn(manager); }, {}};
}

}  // namespace kivo::market
