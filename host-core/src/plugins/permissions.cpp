/*
 * Turns ids, permission lists and manifest contributions into the plain values a registry entry
 * holds. Both derive functions start from the manifest's optional contributes object, treat a
 * missing or wrongly typed one as empty, and skip unusable parts instead of throwing. Results are
 * copies, so they do not depend on the manifest staying alive.
 */
#include "plugins/permissions.hpp"

#include "support/unicode.hpp"

namespace kivo::plugins {
namespace {

bool non_empty_array(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() && !it->empty();
}

}  // namespace

std::string sanitize_id(std::string_view id) {
  std::string out;
  size_t pos = 0;
  while (pos < id.size()) {
    const char c = id[pos];
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    out += keep ? c : '_';
    // One "_" per character: skip its continuation bytes.
    ++pos;
    // Testing the high bit of c as well gives a stray continuation byte after an ASCII letter its
    // own "_", while "é" (C3 A9) yields just one. Different ids can end up equal: "a/b" and "a:b"
    // both become "a_b".
    while (pos < id.size() && (static_cast<unsigned char>(id[pos]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(c) & 0x80))
      ++pos;
  }
  return out;
}

std::vector<std::string> permission_diff(const std::vector<std::string>& held, const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  for (const auto& r : requested) {
    bool found = false;
    for (const auto& h : held) found = found || h == r;
    // Duplicates are kept: a lacking permission requested twice is listed twice. With nothing
    // held, the result is the whole request.
    if (!found) out.push_back(r);
  }
  return out;
}

std::vector<PluginSettingDefinition> derive_settings(const PluginManifest& manifest) {
  std::vector<PluginSettingDefinition> out;
  if (!manifest.contributes || !manifest.contributes->is_object()) return out;
  auto it = manifest.contributes->find("settings");
  if (it == manifest.contributes->end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    // Null stands for a missing key or a value that is not a string. The pointer leads into the
    // manifest, so the text is copied into d below.
    auto text = [&](const char* k) -> const std::string* {
      auto f = e.find(k);
      return f != e.end() && f->is_string() ? f->get_ptr<const std::string*>() : nullptr;
    };
    const auto *key = text("key"), *title = text("title"), *type = text("type");
    if (!key || !title || !type) continue;
    PluginSettingDefinition d;
    d.key = *key;
    d.title = *title;
    d.type = *type;
    if (const auto* s = text("description")) d.description = *s;
    if (const auto* s = text("command")) d.command = *s;
    if (auto f = e.find("default"); f != e.end()) d.default_value = *f;
    if (auto f = e.find("enum"); f != e.end() && f->is_array()) {
      for (const auto& o : *f) {
        // An option lacking a value or a string label is dropped alone; the setting itself stays.
        if (!o.is_object() || !o.contains("value")) continue;
        auto label = o.find("label");
        if (label == o.end() || !label->is_string()) continue;
        d.options.push_back({label->get<std::string>(), o["value"]});
      }
    }
    d.scope = plugin_setting_scope();
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> derive_capabilities(const PluginManifest& manifest) {
  std::vector<std::string> out;
  if (manifest.ui && manifest.ui->panel) out.push_back("panel");
  if (!manifest.contributes || !manifest.contributes->is_object()) return out;
  const Json& c = *manifest.contributes;
  static const std::pair<const char*, const char*> table[] = {
      {"commands", "commands"}, {"views", "views"},   {"agentExtensions", "agentExtension"},
      {"providers", "providers"}, {"agentTools", "tools"}, {"skills", "skills"},
      {"themes", "themes"},     {"mcpServers", "mcp"}, {"services", "services"},
  };
  // The result follows the table's order, not the manifest's, and the two names can differ: a
  // filled agentTools yields "tools".
  for (const auto& [key, cap] : table)
    if (non_empty_array(c, key)) out.push_back(cap);
  // bus is an object rather than a list, so it needs its own test: {"publish": []} adds nothing,
  // and entries in both lists still add "bus" once.
  if (auto it = c.find("bus"); it != c.end() && it->is_object() && !it->empty()) {
    if (non_empty_array(*it, "publish") || non_empty_array(*it, "subscribe")) out.push_back("bus");
  }
  return out;
}

}  // namespace kivo::plugins
