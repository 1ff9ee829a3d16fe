/*
 * Checks what a plugin manifest declares under its contributes object, and separately decides
 * whether a package URL points at an acceptable host. validate_contributions first collects the
 * declared command ids, then hands the folder, the manifest and those ids to a Checker, which runs
 * one method per contribution kind and throws PLUGIN_INVALID at the first broken rule. The small
 * JSON helpers return pointers and references into the manifest rather than copies, so the
 * manifest has to stay alive and unchanged during the run. Nothing is written: the disk is only
 * consulted to see that named files exist and how large theme assets are. The host check is
 * independent of the Checker and reports its refusals as PLUGIN_MARKET_UNTRUSTED_HOST.
 */
#include "plugins/validation.hpp"

#include <sys/stat.h>

#include <set>

#include "plugins/manifest.hpp"
#include "plugins/paths.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;

// Being noreturn is what lets callers dereference a pointer or iterator straight after the test
// that guards it, with no else branch. Whatever follows a failed check does not run.
[[noreturn]] void fail(std::string text) { throw Error("PLUGIN_INVALID: " + std::move(text)); }

// Plain ASCII ranges, independent of the locale and well defined for negative char values, unlike
// the <cctype> functions. Bytes of a multi-byte UTF-8 character match none of these tests, so ids
// built on them are ASCII.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using unicode::ascii_lower;

// Like is_contrib_id but with dots allowed, for setting keys and global shortcut ids:
// "editor.fontSize" passes, "1st" fails on its first character. The limit of 64 is in bytes, which
// equals characters here because other than ASCII is refused.
bool is_dotted_key(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_alpha(text[0])) return false;
  for (char c : text)
    if (!is_alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Null both for a missing member and for one of another type. Callers that must tell the two
// apart, as providers() does for apiStyle, use find themselves. The pointer aims into obj and
// lives no longer than it does.
const std::string* str(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}
bool has(const Json& obj, std::string_view key) { return obj.contains(key); }
// Accepts the null that str returns, so a required text member can be looked up and tested in one
// expression.
bool nonblank(const std::string* s) { return s && !unicode::is_blank(*s); }

// Gathers ids for the shortcut checks and judges nothing: entries that are not objects or have no
// string id are skipped, and a shortcut naming such a command then fails as undeclared.
std::vector<std::string> declared_commands(const Json& contributes) {
  std::vector<std::string> out;
  auto it = contributes.find("commands");
  if (it == contributes.end() || !it->is_array()) return out;
  for (const auto& c : *it)
    if (c.is_object())
      if (const auto* id = str(c, "id")) out.push_back(*id);
  return out;
}
bool contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& s : list)
    if (s == v) return true;
  return false;
}

// Something at the path inside the folder, joined with safe_join.
bool present(const fs::path& folder, std::string_view rel) { return path_exists(safe_join(folder, rel)); }

// Holds references to the caller's folder and manifest, so it must not outlive the
// validate_contributions call that builds it. It is filled by aggregate initialisation, which
// makes the order of the fields part of the contract; commands is the one member it owns.
struct Checker {
  const fs::path& folder;
  const PluginManifest& m;
  bool allow_absolute_assets;
  const Json& c;
  std::vector<std::string> commands;

  // Null means the kind is absent, which every method takes as nothing to check. A kind present
  // with a JSON null yields a non-null pointer and is then refused for not being an array or
  // object.
  const Json* kind(std::string_view key) const {
    auto it = c.find(key);
    return it == c.end() ? nullptr : &*it;
  }

  void settings() {
    const Json* v = kind("settings");
    if (!v) return;
    std::set<std::string> seen;
    // Keys are checked before anything else in an entry because each later message quotes the key.
    for (const auto& e : array_of(*v, "contributes.settings")) {
      if (!e.is_object()) fail("contributes.settings entry must be an object");
      const auto* key = str(e, "key");
      if (!key || !is_dotted_key(*key)) fail("setting key is missing or invalid");
      // insert reports false for a key already in the set, so the test and the recording are one
      // step; the other kinds find duplicate ids the same way.
      if (!seen.insert(*key).second) fail("duplicate setting key " + *key);
      if (!nonblank(str(e, "title"))) fail(fmt::format("setting {} requires a title", *key));
      const auto* type = str(e, "type");
      if (!type) fail(fmt::format("setting {} requires a type", *key));
      static const std::set<std::string_view> types{"string", "number", "boolean", "select", "json", "shortcut"};
      if (!types.contains(*type)) fail(fmt::format("setting {} has unsupported type {}", *key, *type));
      // Refuses the boolean true only; "secret": false is accepted and changes nothing.
      if (auto it = e.find("secret"); it != e.end() && it->is_boolean() && it->get<bool>())
        fail(fmt::format("setting {} cannot be secret in this release", *key));
      if (*type == "select") {
        auto it = e.find("enum");
        if (it == e.end() || !it->is_array() || it->empty()) fail(fmt::format("select setting {} requires enum options", *key));
        for (const auto& o : *it) {
          // contains has to come before the subscript, since operator[] on a const Json requires
          // the key to exist. A value may be a boolean, number or string; null, arrays and objects
          // are refused.
          const bool ok = o.is_object() && str(o, "label") && o.contains("value") &&
                          (o["value"].is_boolean() || o["value"].is_number() || o["value"].is_string());
          if (!ok) fail(fmt::format("select setting {} has an invalid enum option", *key));
        }
      }
      if (*type == "shortcut") {
        // scope may be left out; if given as a string it has to be "plugin". Shortcuts that reach
        // further are declared under globalShortcuts, which needs a permission.
        if (const auto* scope = str(e, "scope"); scope && *scope != "plugin")
          fail(fmt::format("setting {} only supports the plugin shortcut scope", *key));
        const auto* command = str(e, "command");
        if (!nonblank(command)) fail(fmt::format("shortcut setting {} requires a command", *key));
        // Relies on commands having been collected before the run, so the order of kinds inside
        // the manifest does not matter.
        if (!contains(commands, *command)) fail(fmt::format("shortcut setting {} references an undeclared command", *key));
        if (has(e, "default") && !is_shortcut_shape(e["default"]))
          fail(fmt::format("shortcut setting {} has an invalid default", *key));
      }
    }
  }

  void global_shortcuts() {
    const Json* v = kind("globalShortcuts");
    if (!v) return;
    const auto& list = array_of(*v, "contributes.globalShortcuts");
    if (list.size() > 8) fail("contributes.globalShortcuts allows at most 8 entries");
    // The permission is asked for only when there is something to grant: an empty array passes
    // without it. The other list kinds that need a permission follow the same rule.
    if (!list.empty()) require_permission(m.permissions, "keyboard.globalShortcut", "global shortcuts");
    std::set<std::string> seen;
    for (const auto& e : list) {
      if (!e.is_object()) fail("contributes.globalShortcuts entry must be an object");
      const auto* id = str(e, "id");
      if (!id || !is_dotted_key(*id)) fail("global shortcut id is missing or invalid");
      if (!seen.insert(*id).second) fail("duplicate global shortcut id " + *id);
      const auto* command = str(e, "command");
      if (!nonblank(command)) fail(fmt::format("global shortcut {} requires a command", *id));
      if (!contains(commands, unicode::trim_whitespace(*command)))
        fail(fmt::format("global shortcut {} references an undeclared command", *id));
      // A default is optional, but one that is present must have the right shape, so an explicit
      // null is refused.
      if (has(e, "default") && !is_shortcut_shape(e["default"]))
        fail(fmt::format("global shortcut {} has an invalid default", *id));
    }
  }

  void skills() {
    const Json* v = kind("skills");
    if (!v) return;
    for (const auto& e : array_of(*v, "contributes.skills")) {
      // An entry is either the path itself or an object with a path member. Both forms end in the
      // same pointer, so the existence check below is written once.
      const std::string* path = nullptr;
      if (e.is_string()) {
        path = e.get_ptr<const std::string*>();
      } else if (e.is_object()) {
        path = str(e, "path");
        if (!path) fail("contributes.skills entry needs path");
      } else {
        fail("contributes.skills entry must be a string or object");
      }
      if (!present(folder, *path)) fail("skill file missing: " + *path);
    }
  }

  void agent_extensions() {
    const Json* v = kind("agentExtensions");
    if (!v) return;
    const auto& list = array_of(*v, "contributes.agentExtensions");
    if (list.size() > 8) fail("contributes.agentExtensions allows at most 8 entries");
    if (!list.empty()) require_permission(m.permissions, "agent.extension", "agent extensions");
    for (const auto& e : list) {
      if (!e.is_string()) fail("contributes.agentExtensions entries must be paths");
      const auto& p = e.get_ref<const std::string&>();
      // The suffix test is on "ts"/"js", so ".mts" and ".mjs" pass as well.
      if (!p.ends_with("ts") && !p.ends_with("js")) fail("contributes.agentExtensions entries must be .ts or .js files");
      // Runs after the suffix test, so a path of the wrong type is reported as such without
      // touching the disk.
      if (!present(folder, p)) fail("agent extension file missing: " + p);
    }
  }

  void providers() {
    const Json* v = kind("providers");
    if (!v) return;
    const auto& list = array_of(*v, "contributes.providers");
    if (list.size() > 8) fail("contributes.providers allows at most 8 entries");
    if (!list.empty()) require_permission(m.permissions, "provider.register", "contributes.providers");
    std::set<std::string> seen;
    for (const auto& e : list) {
      if (!e.is_object()) fail("contributes.providers entry must be an object");
      const auto* id = str(e, "id");
      // is_contrib_id admits neither ':' nor '.', so a declaration id cannot contain the separator
      // used in the "plugin:{plugin}:{declaration}" row ids.
      if (!id || !is_contrib_id(*id)) fail("provider declaration id is missing or invalid");
      if (!seen.insert(*id).second) fail("duplicate provider declaration id " + *id);
      if (!nonblank(str(e, "name"))) fail(fmt::format("provider {} requires a name", *id));
      // Optional, but looked up with find instead of str so that a value of the wrong type is an
      // error and not read as absent.
      if (auto it = e.find("apiStyle"); it != e.end()) {
        if (!it->is_string()) fail(fmt::format("provider {} apiStyle must be a string", *id));
        if (!is_known_api_style(it->get_ref<const std::string&>()))
          fail(fmt::format("provider {} has unsupported apiStyle {}", *id, it->get_ref<const std::string&>()));
      }
      // Presence alone is refused, whatever the value, even null or false.
      if (has(e, "oauth"))
        fail(fmt::format("provider {} declares oauth; plugin OAuth providers are not supported in this release", *id));
      const auto* auth = str(e, "authKind");
      // Uses the same fallback as DeclaredPluginProvider::auth_kind, so a declaration without
      // authKind is judged as "api_key".
      const std::string auth_kind = auth ? *auth : "api_key";
      if (!is_known_auth_kind(auth_kind)) fail(fmt::format("provider {} has unsupported authKind {}", *id, auth_kind));
      if (const auto* base = str(e, "baseUrl")) {
        if (!base->starts_with("http://") && !base->starts_with("https://"))
          fail(fmt::format("provider {} baseUrl must be an http(s) URL", *id));
        // The user's key travels to this address: plain http only to this machine.
        if (base->starts_with("http://")) {
          std::string_view rest = std::string_view(*base).substr(7);
          rest = rest.substr(0, rest.find_first_of("/?#"));
          if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
          std::string host;
          if (rest.starts_with('[')) {
            // An IPv6 host has colons of its own, so it is taken from between the brackets: in
            // "[::1]:11434" the ']' is at 4, giving 3 characters from position 1, "::1". Without a
            // closing bracket the length is 0, and the empty host fails the loopback test.
            host = std::string(rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1));
          } else {
            host = std::string(rest.substr(0, rest.find(':')));
          }
          if (!is_loopback_host(ascii_lower(host)))
            fail(fmt::format("provider {} baseUrl must use https unless it points at a loopback address", *id));
        }
      }
      auto models = e.find("models");
      if (models == e.end()) fail(fmt::format("provider {} requires models", *id));
      const auto& ml = array_of(*models, "contributes.providers.models");
      if (ml.empty() || ml.size() > 64) fail(fmt::format("provider {} declares 1 to 64 models", *id));
      std::set<std::string> model_ids;
      for (const auto& md : ml) {
        if (!md.is_object()) fail(fmt::format("provider {} model entries must be objects", *id));
        const auto* mid = str(md, "id");
        // The trimmed id is the one measured, quoted and compared, so "m1" and " m1 " count as the
        // same model declared twice. A missing id becomes an empty string, which keeps the next
        // test simple.
        const std::string trimmed = mid ? std::string(unicode::trim_whitespace(*mid)) : std::string();
        if (!mid || trimmed.empty() || trimmed.size() > 256)
          fail(fmt::format("provider {} has a model without a valid id", *id));
        if (auto it = md.find("thinkingLevels"); it != md.end()) {
          // An empty array is fine. Only the type of the entries is checked, not whether a level
          // is a known one.
          bool ok = it->is_array();
          if (ok)
            for (const auto& l : *it) ok = ok && l.is_string();
          if (!ok) fail(fmt::format("provider {} model {} thinkingLevels must be an array of strings", *id, trimmed));
        }
        if (auto it = md.find("defaultThinkingLevel"); it != md.end() && !it->is_string())
          fail(fmt::format("provider {} model {} defaultThinkingLevel must be a string", *id, trimmed));
        if (!model_ids.insert(trimmed).second) fail(fmt::format("provider {} declares model {} twice", *id, trimmed));
      }
    }
  }

  void themes() {
    const Json* v = kind("themes");
    if (!v) return;
    const auto& list = array_of(*v, "contributes.themes");
    // Leaves before the permission check, so an empty list needs no ui.theme permission.
    if (list.empty()) return;
    require_permission(m.permissions, "ui.theme", "themes");
    std::set<std::string> seen;
    for (const auto& t : list) {
      if (!t.is_object()) fail("contributes.themes entry must be an object");
      const auto* id = str(t, "id");
      if (!id || !is_contrib_id(*id)) fail("theme id is missing or invalid");
      if (!seen.insert(*id).second) fail("duplicate theme id " + *id);
      if (!nonblank(str(t, "label"))) fail(fmt::format("theme {} requires a label", *id));
      const auto* path = str(t, "path");
      if (!path) fail(fmt::format("theme {} requires a path", *id));
      // Lower-cased for the comparison only; the existence check uses the path as written, since
      // file systems may be case-sensitive.
      if (!ascii_lower(*path).ends_with(".css")) fail(fmt::format("theme {} path must be a .css file", *id));
      if (!present(folder, *path)) fail("theme css missing: " + *path);
      if (const auto* base = str(t, "base"); base && *base != "light" && *base != "dark")
        fail(fmt::format("theme {} base {} is not supported", *id, *base));
      auto assets = t.find("assets");
      if (assets == t.end()) continue;
      if (!assets->is_array()) fail("contributes.themes.assets must be an array");
      // Both the byte total and the list of accepted assets start afresh for each theme, so themes
      // do not share the limit, and two themes may name the same asset.
      uint64_t total = 0;
      std::vector<std::string> accepted;
      for (const auto& a : *assets) {
        if (!a.is_string()) fail(fmt::format("theme {} assets entries must be paths", *id));
        const auto& raw = a.get_ref<const std::string&>();
        auto norm = normalize_theme_asset_path(raw);
        if (!norm)
          fail(fmt::format(
              "theme {} asset {} must be a package-relative or absolute image or font path on the whitelist", *id, raw));
        // Compares normalized forms, so "img/a.png" and "./img/a.png" are caught as one asset
        // listed twice. The message quotes the raw text, which is what the manifest's author will
        // search for.
        if (contains(accepted, *norm)) fail(fmt::format("theme {} declares asset {} twice", *id, raw));
        // The same test for an absolute path as in normalize_theme_asset_path: a leading slash, or
        // a drive such as "C:/". The two have to stay in step, or a path let through there as
        // absolute would be joined to the folder here.
        const bool absolute = norm->starts_with('/') ||
                              (norm->size() >= 3 && is_alpha((*norm)[0]) && (*norm)[1] == ':' && (*norm)[2] == '/');
        fs::path located;
        if (absolute) {
          if (!allow_absolute_assets)
            fail(fmt::format("theme {} asset {} must be package-relative in an installed plugin", *id, raw));
          located = *norm;
        } else {
          const fs::path joined = safe_join(folder, *norm);
          std::error_code ec;
          // Both sides are made canonical before they are compared. Resolving the target exposes a
          // symbolic link inside the package that leads out of it; resolving the root keeps a
          // package that itself sits under a linked directory from looking as if its files were
          // elsewhere.
          const fs::path root = fs::canonical(folder, ec);
          if (ec) fail("plugin package root cannot be resolved");
          // canonical fails for a path that does not exist, which is why an error here is reported
          // as a missing asset.
          const fs::path target = fs::canonical(joined, ec);
          if (ec) fail(fmt::format("theme {} asset missing: {}", *id, raw));
          if (!is_within(root, target)) fail(fmt::format("theme {} asset {} resolves outside the plugin package", *id, raw));
          located = target;
        }
        struct ::stat st{};
        // Needed for absolute assets, whose existence has not been tested yet, and for relative
        // ones that turn out to be directories: a folder named "x.png" passes the extension test
        // but is not a regular file.
        if (::stat(located.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(fmt::format("theme {} asset missing: {}", *id, raw));
        total += static_cast<uint64_t>(st.st_size);
        // The limit is 4 MiB and inclusive: files of 3000000 and 1194304 bytes add up to exactly
        // 4194304 and pass, one byte more fails. Checking inside the loop stops at the first asset
        // that goes over.
        if (total > 4194304) fail(fmt::format("theme {} assets exceed 4194304 bytes", *id));
        accepted.push_back(*norm);
      }
    }
  }

  void window_appearance() {
    const Json* v = kind("windowAppearance");
    if (!v) return;
    if (!v->is_object()) fail("contributes.windowAppearance must be an object");
    // Unlike the list kinds, the object's mere presence calls for the permission, even when it is
    // empty.
    require_permission(m.permissions, "ui.window.appearance", "contributes.windowAppearance");
    auto bg = v->find("backgroundColor");
    if (bg == v->end()) return;
    if (!bg->is_object()) fail("contributes.windowAppearance.backgroundColor must be an object");
    for (const char* which : {"light", "dark"}) {
      auto it = bg->find(which);
      // Either colour may be given without the other.
      if (it == bg->end()) continue;
      if (!it->is_string()) fail(fmt::format("windowAppearance.backgroundColor.{} must be a string", which));
      const auto& s = it->get_ref<const std::string&>();
      // Length 7 is '#' and six hex digits, length 9 adds two for alpha. "#1a2b3c" passes; the
      // short form "#fff" does not. The loop starts at 1 to skip the '#'.
      bool ok = (s.size() == 7 || s.size() == 9) && s[0] == '#';
      for (size_t i = 1; ok && i < s.size(); ++i) ok = is_hex(s[i]);
      if (!ok) fail(fmt::format("windowAppearance.backgroundColor.{} must be #rrggbb or #rrggbbaa", which));
    }
  }

  void views() {
    const Json* v = kind("views");
    if (!v) return;
    const auto& list = array_of(*v, "contributes.views");
    if (!list.empty()) require_permission(m.permissions, "ui.view", "views");
    std::set<std::string> seen;
    for (const auto& e : list) {
      if (!e.is_object()) fail("contributes.views entry must be an object");
      const auto* id = str(e, "id");
      if (!id || !is_contrib_id(*id)) fail("view id is missing or invalid");
      if (!seen.insert(*id).second) fail("duplicate view id " + *id);
      // A title is a string or an object of strings. For an object one non-blank value is enough:
      // {"en": "", "de": "Karte"} counts as titled.
      bool titled = false;
      if (auto it = e.find("title"); it != e.end()) {
        if (it->is_string()) titled = !unicode::is_blank(it->get_ref<const std::string&>());
        if (it->is_object())
          for (const auto& [k, tv] : it->items()) titled = titled || (tv.is_string() && !unicode::is_blank(tv.get_ref<const std::string&>()));
      }
      if (!titled) fail(fmt::format("view {} requires a title", *id));
      const auto* entry = str(e, "entry");
      if (!nonblank(entry)) fail(fmt::format("view {} requires an entry", *id));
      if (!present(folder, *entry)) fail("view entry missing: " + *entry);
    }
  }

  void mcp_servers() {
    const Json* v = kind("mcpServers");
    if (!v) return;
    std::set<std::string> seen;
    for (const auto& e : array_of(*v, "contributes.mcpServers")) {
      if (!e.is_object()) fail("contributes.mcpServers entry must be an object");
      const auto* id = str(e, "id");
      if (!id || !is_contrib_id(*id)) fail("mcp server id is missing or invalid");
      if (!seen.insert(*id).second) fail("duplicate mcp server id " + *id);
      const auto* transport = str(e, "transport");
      if (!transport || (*transport != "stdio" && *transport != "http"))
        fail(fmt::format("mcp server {} transport must be stdio or http", *id));
      // The two transports have separate permissions and separate members. Members of the other
      // transport are refused instead of ignored, so an entry cannot be ambiguous about what it
      // starts or connects to.
      if (*transport == "stdio") {
        require_permission(m.permissions, "mcp.server.local", "stdio mcp servers");
        if (has(e, "url") || has(e, "headers")) fail(fmt::format("mcp server {} must not set url or headers", *id));
        const auto* command = str(e, "command");
        if (!nonblank(command)) fail(fmt::format("mcp server {} requires command", *id));
        const std::string cmd(unicode::trim_whitespace(*command));
        // A separator of either kind marks a file of the package, which must exist: "bin/server".
        // A bare name such as "node" is held only to the characters of an executable name; whether
        // it is installed is not checked here.
        if (cmd.find('/') != std::string::npos || cmd.find('\\') != std::string::npos) {
          if (!present(folder, cmd)) fail(fmt::format("mcp server {} command missing: {}", *id, cmd));
        } else {
          // Spaces are not among the accepted characters, so "node server.js" is refused as a
          // command; the second word belongs in args.
          for (char ch : cmd)
            if (!is_alnum(ch) && ch != '+' && ch != '-' && ch != '.' && ch != '_')
              fail(fmt::format("mcp server {} command is not an executable name", *id));
        }
        if (auto it = e.find("args"); it != e.end()) {
          if (!it->is_array()) fail("mcp server args must be an array");
          for (const auto& a : *it)
            if (!a.is_string()) fail(fmt::format("mcp server {} args must be strings", *id));
        }
      } else {
        require_permission(m.permissions, "mcp.server.remote", "remote mcp servers");
        if (has(e, "command") || has(e, "args") || has(e, "env"))
          fail(fmt::format("mcp server {} must not set command, args or env", *id));
        const auto* url = str(e, "url");
        if (!url) fail(fmt::format("mcp server {} requires url", *id));
        validate_mcp_url(*id, *url);
      }
    }
  }

  void services() {
    const Json* v = kind("services");
    if (!v) return;
    const auto& list = array_of(*v, "contributes.services");
    if (!list.empty()) require_permission(m.permissions, "background.service", "background services");
    std::set<std::string> seen;
    for (const auto& e : list) {
      if (!e.is_object()) fail("contributes.services entry must be an object");
      const auto* id = str(e, "id");
      if (!id || !is_contrib_id(*id)) fail("service id is missing or invalid");
      if (!seen.insert(*id).second) fail("duplicate service id " + *id);
    }
  }

  void bus() {
    const Json* v = kind("bus");
    if (!v) return;
    if (!v->is_object()) fail("contributes.bus must be an object");
    static const Json::array_t none;
    // Both start at a shared empty array, so a missing list behaves like an empty one and the code
    // below needs no null checks.
    const Json::array_t* publish = &none;
    const Json::array_t* subscribe = &none;
    if (auto it = v->find("publish"); it != v->end()) publish = &array_of(*it, "contributes.bus.publish");
    if (auto it = v->find("subscribe"); it != v->end()) subscribe = &array_of(*it, "contributes.bus.subscribe");
    if (!publish->empty()) require_permission(m.permissions, "bus.publish", "bus publishing");
    if (!subscribe->empty()) require_permission(m.permissions, "bus.subscribe", "bus subscriptions");
    for (const auto& t : *publish) {
      if (!t.is_string()) fail("bus publish topics must be strings");
      // false turns wildcards off: a plugin publishes to exact topics, while the subscribe
      // patterns below may contain "*" and "**".
      if (!is_bus_topic(t.get_ref<const std::string&>(), false))
        fail(fmt::format("bus publish topic {} is not a valid topic", t.get_ref<const std::string&>()));
    }
    for (const auto& t : *subscribe) {
      if (!t.is_string()) fail("bus subscribe patterns must be strings");
      if (!is_bus_topic(t.get_ref<const std::string&>(), true))
        fail(fmt::format("bus subscribe pattern {} is not valid", t.get_ref<const std::string&>()));
    }
  }
};

// nullopt for a cut-off or non-hex escape and for a result that is not valid UTF-8. "%20" becomes
// a space; '+' is left as it is.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text. In "ab%4" the '%' is at 2 and 2 + 2 reaches the size
    // of 4, so it is refused; in "a%41" 1 + 2 is still below 4.
    if (i + 2 >= s.size()) return std::nullopt;
    if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  if (!unicode::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Keeps empty pieces, which callers rely on to notice doubled or trailing separators: "a..b" gives
// "a", "" and "b", and an empty text gives one empty piece. The views point into s, which has to
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Accepts F1 to F12. The digits are verified before stoi, which would throw on other text. "F05"
// is refused for its leading zero and "F13" by the range.
bool is_function_key(std::string_view k) {
  if (k.size() < 2 || k.size() > 3 || k[0] != 'F') return false;
  for (char c : k.substr(1))
    if (!is_digit(c)) return false;
  if (k[1] == '0') return false;
  const int n = std::stoi(std::string(k.substr(1)));
  return n >= 1 && n <= 12;
}

}  // namespace

// Absent or null contributions are valid, as a plugin need not contribute anything.
// allow_absolute_assets affects theme assets alone; without it an absolute asset path is refused.
// The order of the calls decides only which error is reported when several kinds are wrong.
void validate_contributions(const fs::path& folder, const PluginManifest& manifest, bool allow_absolute_assets) {
  if (!manifest.contributes || manifest.contributes->is_null()) return;
  if (!manifest.contributes->is_object()) fail("contributes must be an object");
  Checker c{folder, manifest, allow_absolute_assets, *manifest.contributes, declared_commands(*manifest.contributes)};
  c.settings();
  c.global_shortcuts();
  c.skills();
  c.agent_extensions();
  c.providers();
  c.themes();
  c.window_appearance();
  c.views();
  c.mcp_servers();
  c.services();
  c.bus();
}

// For ids without dots: a letter first, then letters, digits, '-' and '_', up to 64 bytes.
bool is_contrib_id(std::string_view text) {
  if (text.empty() || text.size() > 64 || !is_alpha(text[0])) return false;
  for (char c : text)
    if (!is_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

void require_permission(const std::vector<std::string>& permissions, std::string_view permission,
                        std::string_view label) {
  if (!contains(permissions, permission)) fail(fmt::format("{} require the {} permission", label, permission));
}

// Returns a reference into value, not a copy, so callers may loop over it directly as long as
// value stays alive.
const Json::array_t& array_of(const Json& value, std::string_view label) {
  if (!value.is_array()) fail(fmt::format("{} must be an array", label));
  return value.get_ref<const Json::array_t&>();
}

bool is_known_api_style(std::string_view t) {
  return t == "responses" || t == "chat_completions" || t == "openai_codex_responses" || t == "opencode_go" ||
         t == "kivo_messages" || t == "anthropic_messages" || t == "google_generative_ai";
}

// Providers without credentials declare "none". providers() refuses an oauth member before this
// list is consulted.
bool is_known_auth_kind(std::string_view t) { return t == "none" || t == "api_key"; }

// Dot-separated topic of at most 128 bytes and 8 segments. With wildcards on, "*" stands as a
// whole segment and "**" only as the last one: "a.*.c" and "a.**" pass, "a.**.c" does not. With
// wildcards off, a "*" falls through to the character test and fails there.
bool is_bus_topic(std::string_view text, bool wildcards) {
  if (text.empty() || text.size() > 128) return false;
  const auto segs = split(text, '.');
  if (segs.size() > 8) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto s = segs[i];
    if (wildcards && s == "*") continue;
    if (wildcards && s == "**") {
      if (i + 1 != segs.size()) return false;
      continue;
    }
    // The emptiness test guards s[0] and also refuses "a..b" and a trailing dot.
    if (s.empty() || !is_alnum(s[0])) return false;
    for (char c : s)
      if (!is_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Modifiers first, then exactly one key, joined by '+'. "Ctrl+K" and "F5" pass, "K" alone does
// not, because without a modifier only a function key is accepted. Names are case-sensitive.
bool is_shortcut_shape(const Json& value) {
  if (!value.is_string()) return false;
  std::vector<std::string_view> parts;
  for (auto p : split(value.get_ref<const std::string&>(), '+'))
    if (!p.empty()) parts.push_back(p);
  if (parts.empty()) return false;
  if (parts.size() == 1) return is_function_key(parts[0]);
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto m = parts[i];
    if (m != "Ctrl" && m != "Alt" && m != "Shift" && m != "Mod") return false;
  }
  // The last part must be a real key: in "Ctrl+Shift" it is "Shift", which is neither a single
  // letter or digit, a function key nor one of the names below.
  const auto key = parts.back();
  if (key.size() == 1 && is_alnum(key[0])) return true;
  if (is_function_key(key)) return true;
  static const std::set<std::string_view> names{
      "Tab",       "End",       "Home",      "Enter",      "Space",       "Comma",       "Equal",
      "Minus",     "Slash",     "Quote",     "Delete",     "Insert",      "PageUp",      "Period",
      "ArrowUp",   "PageDown",  "Backspace", "ArrowDown",  "ArrowLeft",   "Backslash",   "Semicolon",
      "Backquote", "ArrowRight", "BracketLeft", "BracketRight"};
  return names.contains(key);
}

void validate_mcp_url(std::string_view id, std::string_view url) {
  // rest and authority are views into this string, so it has to stay in scope until the function
  // ends. Lower-casing makes the scheme test independent of case.
  const std::string u = ascii_lower(unicode::trim_whitespace(url));
  std::string_view rest;
  if (u.starts_with("https://"))
    rest = std::string_view(u).substr(8);
  else if (u.starts_with("http://"))
    rest = std::string_view(u).substr(7);
  else
    fail(fmt::format("mcp server {} url must use http or https", id));
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) fail(fmt::format("mcp server {} url is missing a host", id));
  if (authority.find('@') != std::string_view::npos) fail(fmt::format("mcp server {} url must not embed credentials", id));
  // Handled apart because the colons of an IPv6 address would mislead the port split further down.
  // close == 1 is the empty pair "[]".
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) fail(fmt::format("mcp server {} url host is malformed", id));
    if (close == 1) fail(fmt::format("mcp server {} url is missing a host", id));
    return;
  }
  if (authority.substr(0, authority.find(':')).empty()) fail(fmt::format("mcp server {} url is missing a host", id));
}

std::optional<std::string> normalize_theme_asset_path(std::string_view raw) {
  std::string t(unicode::trim_whitespace(raw));
  const std::string lower = ascii_lower(t);
  if (lower.starts_with("file://")) {
    // Decoding comes before the segment checks, so "%2e%2e" is already ".." when they run. Paths
    // without the file: prefix are not decoded, and a '%' in them stays literal.
    auto d = percent_decode(std::string_view(t).substr(7));
    if (!d) return std::nullopt;
    t = *d;
  } else if (lower.starts_with("file:")) {
    auto d = percent_decode(std::string_view(t).substr(5));
    if (!d) return std::nullopt;
    t = *d;
  }
  for (char& c : t)
    if (c == '\\') c = '/';
  if (t.size() >= 4 && t[0] == '/' && is_alpha(t[1]) && t[2] == ':' && t[3] == '/') t.erase(0, 1);
  const bool absolute = t.starts_with('/') || (t.size() >= 3 && is_alpha(t[0]) && t[1] == ':' && t[2] == '/');
  if (!absolute) {
    // Strips a single "./"; any further one leaves a "." segment, which is refused below.
    if (t.starts_with("./")) t.erase(0, 2);
    if (t.empty()) return std::nullopt;
    // Keeps out other schemes and drive-relative paths such as "C:a.png", neither of which counts
    // as absolute above.
    if (t.find(':') != std::string::npos) return std::nullopt;
    for (auto seg : split(t, '/'))
      if (seg.empty() || seg == "." || seg == ".." || ascii_lower(seg) == "node_modules") return std::nullopt;
  }
  // Matters for absolute paths, which skipped the block above. Empty segments are allowed here
  // because the leading slash itself produces one.
  for (auto seg : split(t, '/'))
    if (seg == "." || seg == "..") return std::nullopt;
  const auto dot = t.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  // The extension runs from the last dot of the whole path, so a dot in a folder name gives
  // something like "d/logo", which is not in the set.
  const std::string ext = ascii_lower(std::string_view(t).substr(dot + 1));
  static const std::set<std::string_view> allowed{"png", "jpg", "jpeg", "webp", "avif", "svg", "woff2"};
  if (ext.empty() || !allowed.contains(ext)) return std::nullopt;
  return t;
}

// Compares bare text, so the caller has to lower-case the host and take off brackets and port
// first: "::1" matches, "[::1]:80" does not.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || host.starts_with("127.");
}

const std::vector<std::string>& package_host_allow_list() {
  static const std::vector<std::string> list{"github.com", "raw.githubusercontent.com", "gitee.com"};
  return list;
}

// Returns the lower-cased host without port or brackets, and true if the scheme was plain http. It
// only reports the scheme; package_host_allowed decides whether http is acceptable. The host is
// copied out because the views refer to a local string.
std::pair<std::string, bool> package_url_host(std::string_view url) {
  auto refuse = [](std::string_view what) -> void {
    throw Error(fmt::format("PLUGIN_MARKET_UNTRUSTED_HOST: package url {}", what));
  };
  const std::string u = ascii_lower(unicode::trim_whitespace(url));
  bool plain = false;
  std::string_view rest;
  if (u.starts_with("https://")) {
    rest = std::string_view(u).substr(8);
  } else if (u.starts_with("http://")) {
    rest = std::string_view(u).substr(7);
    plain = true;
  } else {
    refuse("must use https");
  }
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) refuse("is missing a host");
  if (authority.find('@') != std::string_view::npos) refuse("must not embed credentials");
  std::string host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) refuse("host is malformed");
    // "[]" gives a length of 0 here and is caught by the empty-host check below.
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  if (host.empty()) refuse("is missing a host");
  return {host, plain};
}

// Returns normally when the URL is allowed and throws otherwise. The host must be on the list, be
// a subdomain of an entry, or equal the host of source_url. Plain http to a loopback host only
// gets past the first test; it still needs one of these matches.
void package_host_allowed(std::string_view url, std::string_view source_url) {
  const auto [host, plain] = package_url_host(url);
  if (plain && !is_loopback_host(host))
    throw Error(fmt::format("PLUGIN_MARKET_UNTRUSTED_HOST: {} must be reached over https", host));
  // The added dot ties the match to a whole label: "codeload.github.com" passes, "notgithub.com"
  // does not.
  for (const auto& entry : package_host_allow_list())
    if (host == entry || host.ends_with("." + entry)) return;
  // A source URL that cannot be parsed counts as no match, so the error thrown at the end names
  // the package host and not the source. Scheme and port play no part in the comparison.
  try {
    if (!source_url.empty() && package_url_host(source_url).first == host) return;
  } catch (const Error&) {
  }
  throw Error(fmt::format("PLUGIN_MARKET_UNTRUSTED_HOST: {} is not an allowed package host", host));
}

}  // namespace kivo::plugins
