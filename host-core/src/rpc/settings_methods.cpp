// settings.get and settings.set: the app settings object as the interface reads and changes it.
#include "db/database.hpp"
#include "db/settings.hpp"
#include "network_policy.hpp"
#include "network_proxy.hpp"
#include "plugins/manager.hpp"
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "rpc/settings_rules.hpp"
#include "tools/shell.hpp"

namespace kivo::rpc {
namespace {

// The reply is the bare settings object, with no wrapping key. Stored values are normalised on
// each read, so older shapes are repaired before the interface sees them.
Json settings_get(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  auto stored = db::get_setting(conn, db::kAppSettingsKey);
  Json value = normalize_settings_value(stored ? std::move(*stored) : default_settings());
  // Normalisation alone is not written back; a pruned binding is, so it stays gone.
  if (prune_unresolvable_image_bindings(value, conn)) db::set_setting(conn, db::kAppSettingsKey, value);
  return value;
}

Json settings_set(RequestContext& ctx) {
  // Runs before the lock and before any write, so a refused request leaves the stored settings as
  // they were.
  validate_settings_params(ctx.params);
  auto guard = ctx.state->lock();
  auto& conn = guard->db->conn();
  auto stored = db::get_setting(conn, db::kAppSettingsKey);
  if (auto requested = json::string_member(ctx.params, "defaultCommandShell")) {
    std::optional<std::string> configured;
    if (stored) configured = json::string_member(*stored, "defaultCommandShell");
    // The request is compared with the shell in effect, not with the stored text. Sending the
    // current shell again therefore passes while a turn is running; only a real change, or no
    // effective shell, has to pass the idle check.
    auto effective = tools::shell::effective_command_shell_id(configured);
    if (!effective || *effective != *requested) gate_default_command_shell_setting(conn);
  }
  Json next = normalize_settings_value(merge_settings_value(stored ? &*stored : nullptr, ctx.params));
  // The result can be ignored because the settings are written next in any case.
  prune_unresolvable_image_bindings(next, conn);
  db::set_setting(conn, db::kAppSettingsKey, next);
  // The running parts are updated after the write and from the merged settings, so keys the
  // request left out are applied with their stored values.
  guard->plugins->set_channel(plugins::market_channel_from_settings(&next));
  if (auto language = json::string_member(next, "language"); language && *language != "auto")
    guard->plugins->set_locale(*language);
  network_proxy::apply_from_settings(&next);
  network_policy::apply_from_settings(&next);
  return Json{{"ok", true}};
}

}  // namespace

void register_settings_methods(MethodTable& t) {
  t.add("settings.get", settings_get);
  t.add("settings.set", settings_set);
}

}  // namespace kivo::rpc
