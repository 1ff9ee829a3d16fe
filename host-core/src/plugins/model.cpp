/*
 * Converts plugin entries between JSON and structs, picks their display texts and formats
 * timestamps. Reading goes through the static record tables, writing through the `*_form`
 * functions, which build ordered JSON so that keys keep the order of the assignments. A field kept
 * in the registry needs its line on both sides, or it is lost at the next load or save.
 * registry_text prints the ordered form directly, while the to_json functions turn it into the
 * sorted Json type.
 */
#include "plugins/model.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "support/record_reader.hpp"
#include "support/unicode.hpp"

namespace kivo::plugins {
namespace {

using OJson = nlohmann::ordered_json;

// All three texts are optional, so an empty object is a valid entry; first_text then moves on to
// the next locale.
const record::Record<PluginDisplayI18n>& i18n_entry_record() {
  static const record::Record<PluginDisplayI18n> r(
      "PluginDisplayI18n", {
                               record::optional_text<&PluginDisplayI18n::name>("name"),
                               record::optional_text<&PluginDisplayI18n::description>("description"),
                               record::optional_text<&PluginDisplayI18n::safety_notes>("safetyNotes"),
                           });
  return r;
}

// `title` is accepted as any JSON value and kept unread, and ui_form writes it back as it came.
const record::Record<PluginUiMeta>& ui_record() {
  static const record::Record<PluginUiMeta> r(
      "PluginUiMeta", {
                          record::optional_text<&PluginUiMeta::panel>("panel"),
                          record::optional_uint32<&PluginUiMeta::width>("width"),
                          record::optional_uint32<&PluginUiMeta::height>("height"),
                          record::optional_any<&PluginUiMeta::title>("title"),
                          record::optional_text<&PluginUiMeta::shape>("shape"),
                          record::optional_flag<&PluginUiMeta::always_on_top>("alwaysOnTop"),
                          record::optional_flag<&PluginUiMeta::resizable>("resizable"),
                      });
  return r;
}

const record::Record<PluginSettingOption>& option_record() {
  static const record::Record<PluginSettingOption> r(
      "PluginSettingOption", {
                                 record::text<&PluginSettingOption::label>("label"),
                                 record::any<&PluginSettingOption::value>("value"),
                             });
  return r;
}

// "default" and "enum" are C++ keywords, hence the different member names. A key marked defaulted
// may be absent, which matches setting_form leaving out an empty "enum".
const record::Record<PluginSettingDefinition>& setting_record() {
  static const record::Record<PluginSettingDefinition> r(
      "PluginSettingDefinition",
      {
          record::text<&PluginSettingDefinition::key>("key"),
          record::text<&PluginSettingDefinition::title>("title"),
          record::optional_text<&PluginSettingDefinition::description>("description"),
          record::text<&PluginSettingDefinition::type>("type"),
          record::optional_any<&PluginSettingDefinition::default_value>("default"),
          record::list<&PluginSettingDefinition::options>("enum", option_record()).defaulted(),
          record::optional_text<&PluginSettingDefinition::command>("command"),
          record::text<&PluginSettingDefinition::scope>("scope").defaulted(),
      });
  return r;
}

// Once a provenance object is present, its source repository is the one required field.
const record::Record<MarketProvenance>& provenance_record() {
  static const record::Record<MarketProvenance> r(
      "MarketProvenance", {
                              record::text<&MarketProvenance::source_repository>("sourceRepository"),
                              record::optional_text<&MarketProvenance::source_ref>("sourceRef"),
                              record::optional_text<&MarketProvenance::source_commit>("sourceCommit"),
                              record::optional_text<&MarketProvenance::source_path>("sourcePath"),
                              record::optional_text<&MarketProvenance::builder>("builder"),
                              record::optional_text<&MarketProvenance::built_at>("builtAt"),
                          });
  return r;
}

// `provenance` is read through its own table, so a fault inside it refuses the whole marketplace
// object, and with it the entry that holds it.
const record::Record<PluginMarketplaceMeta>& marketplace_record() {
  static const record::Record<PluginMarketplaceMeta> r(
      "PluginMarketplaceMeta",
      {
          record::text<&PluginMarketplaceMeta::provider_id>("providerId"),
          record::optional_text<&PluginMarketplaceMeta::shasum>("shasum"),
          record::optional_text<&PluginMarketplaceMeta::publisher_id>("publisherId"),
          record::optional_text<&PluginMarketplaceMeta::trust>("trust"),
          record::optional_nested<&PluginMarketplaceMeta::provenance>("provenance", provenance_record()),
      });
  return r;
}

const record::Record<PluginUpdateInfo>& update_record() {
  static const record::Record<PluginUpdateInfo> r(
      "PluginUpdateInfo", {
                              record::text<&PluginUpdateInfo::version>("version"),
                              record::optional_text<&PluginUpdateInfo::changelog>("changelog"),
                              record::text<&PluginUpdateInfo::shasum>("shasum"),
                              record::text<&PluginUpdateInfo::url>("url"),
                              record::text_list<&PluginUpdateInfo::permission_diff>("permissionDiff").defaulted(),
                          });
  return r;
}

const record::Record<PluginYankNotice>& yank_record() {
  static const record::Record<PluginYankNotice> r(
      "PluginYankNotice", {
                              record::text<&PluginYankNotice::version>("version"),
                              record::optional_text<&PluginYankNotice::reason>("reason"),
                          });
  return r;
}

// The fields that are neither optional nor defaulted, such as `status` and `permissions`, must be
// in each entry. One entry without them makes read_registry refuse the whole text, and
// load_registry then starts with an empty list. A new field should therefore be optional or
// defaulted, so that registries already on disk still load. The keys must match those of
// summary_form.
const record::Record<PluginSummary>& summary_record() {
  static const record::Record<PluginSummary> r(
      "PluginSummary",
      {
          record::text<&PluginSummary::id>("id"),
          record::text<&PluginSummary::name>("name"),
          record::text<&PluginSummary::version>("version"),
          record::flag<&PluginSummary::enabled>("enabled"),
          record::nested<&PluginSummary::scope>("scope", capabilities::activation_scope_record()).defaulted(),
          record::text<&PluginSummary::source>("source"),
          record::flag<&PluginSummary::bundled>("bundled").defaulted(),
          record::text<&PluginSummary::status>("status"),
          record::optional_text<&PluginSummary::error_message>("errorMessage"),
          record::text_list<&PluginSummary::permissions>("permissions"),
          record::optional_text<&PluginSummary::path>("path"),
          record::text_list<&PluginSummary::capabilities>("capabilities").defaulted(),
          record::optional_text<&PluginSummary::description>("description"),
          record::optional_text<&PluginSummary::author>("author"),
          record::optional_text<&PluginSummary::installed_at>("installedAt"),
          record::optional_text<&PluginSummary::updated_at>("updatedAt"),
          record::optional_nested<&PluginSummary::marketplace>("marketplace", marketplace_record()),
          record::optional_flag<&PluginSummary::auto_update>("autoUpdate"),
          record::optional_nested<&PluginSummary::update_available>("updateAvailable", update_record()),
          record::optional_nested<&PluginSummary::yanked>("yanked", yank_record()),
          record::optional_nested<&PluginSummary::ui>("ui", ui_record()),
          record::optional_any<&PluginSummary::fs>("fs"),
          record::list<&PluginSummary::settings>("settings", setting_record()).defaulted(),
          record::optional_any<&PluginSummary::i18n>("i18n"),
      });
  return r;
}

// A sorted Json value as an ordered one; object members of free values keep their sorted order.
OJson ordered(const Json& value) { return OJson::parse(json::dump(value)); }

// An absent value leaves the key out and does not write null; the tables read a missing optional
// key back as empty.
void put_opt_any(OJson& o, const char* key, const std::optional<Json>& v) {
  if (v) o[key] = ordered(*v);
}

// The order of these calls is the key order in registry.json. The same form serves to_json, where
// sorting discards that order.
OJson ui_form(const PluginUiMeta& ui) {
  OJson o = OJson::object();
  json::put_optional(o, "panel", ui.panel);
  json::put_optional(o, "width", ui.width);
  json::put_optional(o, "height", ui.height);
  put_opt_any(o, "title", ui.title);
  json::put_optional(o, "shape", ui.shape);
  json::put_optional(o, "alwaysOnTop", ui.always_on_top);
  json::put_optional(o, "resizable", ui.resizable);
  return o;
}

OJson setting_form(const PluginSettingDefinition& d) {
  OJson o = OJson::object();
  o["key"] = d.key;
  o["title"] = d.title;
  json::put_optional(o, "description", d.description);
  o["type"] = d.type;
  put_opt_any(o, "default", d.default_value);
  // Left out when empty; setting_record marks the key as defaulted, so it comes back as an empty
  // list.
  if (!d.options.empty()) {
    OJson list = OJson::array();
    for (const auto& opt : d.options) {
      OJson e = OJson::object();
      e["label"] = opt.label;
      e["value"] = ordered(opt.value);
      list.push_back(std::move(e));
    }
    o["enum"] = std::move(list);
  }
  json::put_optional(o, "command", d.command);
  o["scope"] = d.scope;
  return o;
}

OJson marketplace_form(const PluginMarketplaceMeta& m) {
  OJson o = OJson::object();
  o["providerId"] = m.provider_id;
  json::put_optional(o, "shasum", m.shasum);
  json::put_optional(o, "publisherId", m.publisher_id);
  json::put_optional(o, "trust", m.trust);
  // Nested under its own key only when present, the counterpart of optional_nested in
  // marketplace_record.
  if (m.provenance) {
    const auto& p = *m.provenance;
    OJson po = OJson::object();
    po["sourceRepository"] = p.source_repository;
    json::put_optional(po, "sourceRef", p.source_ref);
    json::put_optional(po, "sourceCommit", p.source_commit);
    json::put_optional(po, "sourcePath", p.source_path);
    json::put_optional(po, "builder", p.builder);
    json::put_optional(po, "builtAt", p.built_at);
    o["provenance"] = std::move(po);
  }
  return o;
}

// Writes one registry entry, the counterpart of summary_record. Required fields and the plain
// lists are written even when empty, since the reader insists on `permissions`; optional fields
// appear only when they hold a value.
OJson summary_form(const PluginSummary& s) {
  OJson o = OJson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["version"] = s.version;
  o["enabled"] = s.enabled;
  OJson scope = OJson::object();
  // Any mode other than global is written as "projects". The project list is written in both
  // cases, so an entry in global mode keeps the projects it holds.
  scope["mode"] = s.scope.mode == capabilities::ActivationMode::global ? "global" : "projects";
  scope["projects"] = s.scope.projects;
  o["scope"] = std::move(scope);
  o["source"] = s.source;
  o["bundled"] = s.bundled;
  o["status"] = s.status;
  json::put_optional(o, "errorMessage", s.error_message);
  o["permissions"] = s.permissions;
  json::put_optional(o, "path", s.path);
  o["capabilities"] = s.capabilities;
  json::put_optional(o, "description", s.description);
  json::put_optional(o, "author", s.author);
  json::put_optional(o, "installedAt", s.installed_at);
  json::put_optional(o, "updatedAt", s.updated_at);
  if (s.marketplace) o["marketplace"] = marketplace_form(*s.marketplace);
  json::put_optional(o, "autoUpdate", s.auto_update);
  // Written whenever it is set, so marks placed by set_market_marks reach the disk with the next
  // save, whichever change causes it.
  if (s.update_available) {
    const auto& u = *s.update_available;
    OJson uo = OJson::object();
    uo["version"] = u.version;
    json::put_optional(uo, "changelog", u.changelog);
    uo["shasum"] = u.shasum;
    uo["url"] = u.url;
    uo["permissionDiff"] = u.permission_diff;
    o["updateAvailable"] = std::move(uo);
  }
  if (s.yanked) {
    OJson yo = OJson::object();
    yo["version"] = s.yanked->version;
    json::put_optional(yo, "reason", s.yanked->reason);
    o["yanked"] = std::move(yo);
  }
  if (s.ui) o["ui"] = ui_form(*s.ui);
  put_opt_any(o, "fs", s.fs);
  // An empty list is left out, which summary_record accepts because "settings" is defaulted there.
  if (!s.settings.empty()) {
    OJson list = OJson::array();
    for (const auto& d : s.settings) list.push_back(setting_form(d));
    o["settings"] = std::move(list);
  }
  return o;
}

// An indent of -1 gives a single line. Non-ASCII characters are written as they are, and the
// replace handler turns invalid UTF-8 into U+FFFD where the library would otherwise throw, so one
// bad text cannot make a save fail.
std::string dump_ordered(const OJson& o, int indent) {
  return o.dump(indent, ' ', false, OJson::error_handler_t::replace);
}

// Goes through text because the two JSON types differ in how they store object members. The
// replacement of bad UTF-8 in dump_ordered keeps this parse from failing on it.
Json interface_form(const OJson& o) { return Json::parse(dump_ordered(o, -1)); }

// The first candidate locale whose entry has a non-blank text for `pick`.
template <class Pick>
const std::string* first_text(const I18nMap& map, const std::string (&candidates)[2], Pick pick) {
  // Candidates are tried in order, and an entry that exists but lacks the text, or has it blank,
  // passes the turn to the next one.
  for (const auto& c : candidates) {
    auto it = map.find(c);
    if (it == map.end()) continue;
    // `pick` must return a reference to the member. A returned copy would end with this scope and
    // leave the result dangling. The pointer handed back goes into `map` and lives only as long as
    // the map does.
    const auto& v = pick(it->second);
    if (v && !unicode::is_blank(*v)) return &*v;
  }
  return nullptr;
}

}  // namespace

// Reduces a locale to one of two display languages. Underscores become hyphens and case is dropped
// before the comparison: "zh_Hans_CN" becomes "zh-hans-cn", matches the "zh-hans-" prefix and
// gives "zh-CN". "zh-TW" becomes "zh-tw", matches nothing and gives "en", as blank text does.
std::string plugin_display_locale(std::string_view locale) {
  std::string t(unicode::trim_whitespace(locale));
  for (char& c : t)
    if (c == '_') c = '-';
  t = unicode::to_lower(t);
  if (t == "zh" || t == "zh-cn" || t == "zh-sg" || t == "zh-hans" || t.starts_with("zh-cn-") ||
      t.starts_with("zh-hans-") || t.starts_with("zh-sg-"))
    return "zh-CN";
  return "en";
}

std::string default_provider_id() { return "official"; }
std::string plugin_setting_scope() { return "plugin"; }

// Returns a copy with `name` and `description` replaced where the i18n map has a text for them;
// the entry itself is untouched, so the registry keeps the original texts. With no map, or one
// read_i18n refuses, the copy is unchanged.
PluginSummary PluginSummary::localized(std::string_view locale) const {
  PluginSummary copy = *this;
  if (!i18n) return copy;
  auto map = read_i18n(*i18n);
  if (!map) return copy;
  const std::string l = plugin_display_locale(locale);
  // The other language is the fallback: "zh_CN" gives zh-CN then en, "fr" gives en then zh-CN. Map
  // keys are compared literally, so an entry under "zh" is not found.
  const std::string candidates[2] = {l, l == "en" ? "zh-CN" : "en"};
  // Name and description are looked up separately, so one can come from the first locale and the
  // other from the fallback. When neither has a text, the stored one stays.
  if (auto* n = first_text(*map, candidates, [](const PluginDisplayI18n& e) -> const auto& { return e.name; }))
    copy.name = *n;
  if (auto* d =
          first_text(*map, candidates, [](const PluginDisplayI18n& e) -> const auto& { return e.description; }))
    copy.description = *d;
  return copy;
}

Json to_json(const PluginSummary& summary) { return interface_form(summary_form(summary)); }
Json to_json(const std::vector<PluginSummary>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(to_json(s));
  return out;
}
Json to_json(const InstallResult& result) {
  return Json{{"plugin", to_json(result.plugin)}, {"upgraded", result.upgraded}, {"permissionDiff", result.permission_diff}};
}
Json to_json(const PluginSettingDefinition& d) { return interface_form(setting_form(d)); }
Json to_json(const PluginUiMeta& ui) { return interface_form(ui_form(ui)); }
Json to_json(const PluginMarketplaceMeta& m) { return interface_form(marketplace_form(m)); }

// Two-space indentation and the key order of summary_form give the file its layout. An empty list
// is written as "[]", which is different from having no file: load_registry parses it and arrives
// at an empty list.
std::string registry_text(const std::vector<PluginSummary>& list) {
  OJson arr = OJson::array();
  for (const auto& s : list) arr.push_back(summary_form(s));
  return dump_ordered(arr, 2);
}

// All or nothing: one faulty entry refuses the whole text, and the caller gets a message instead
// of a partial list.
std::expected<std::vector<PluginSummary>, std::string> read_registry(std::string_view text) {
  auto list = summary_record().list_from_text(text);
  if (!list) return std::unexpected(std::move(list.error()));
  for (const auto& s : *list) {
    if (!s.i18n) continue;
    // The table takes i18n as any value, so its shape is checked here. A loaded entry therefore
    // has a map that `localized` can read, until the entry is changed.
    if (auto m = read_i18n(*s.i18n); !m) return std::unexpected(std::move(m.error()));
  }
  return list;
}

// Maps locale keys to display texts. The keys are not checked, so unknown locales are kept and
// simply never match a candidate. A value that is not an object, null included, or a faulty entry
// refuses the whole map, with the text of the first fault.
std::expected<I18nMap, std::string> read_i18n(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: " + json::unexpected_text(value) + ", expected a map");
  I18nMap out;
  for (const auto& [k, v] : value.items()) {
    auto e = i18n_entry_record().from_value(v);
    if (!e) return std::unexpected(e.error());
    out[k] = std::move(*e);
  }
  return out;
}

std::expected<PluginUiMeta, std::string> read_ui(Json value) { return ui_record().from_value(std::move(value)); }

// Formats nanoseconds since the Unix epoch as UTC, with as few fraction digits as the value needs;
// times before 1970 work too.
std::string rfc3339_from_ns(int64_t unix_ns) {
  int64_t secs = unix_ns / 1'000'000'000;
  int64_t frac = unix_ns % 1'000'000'000;
  // Division truncates toward zero, so a negative time leaves a negative remainder. For -1 ns,
  // secs is 0 and frac is -1; the step makes them -1 and 999999999, which prints as
  // 1969-12-31T23:59:59.999999999+00:00.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // The reentrant form fills the local `tm` and not a shared buffer. It yields UTC, which is why
  // the suffix is a fixed "+00:00".
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The fraction takes 3, 6 or 9 digits, the shortest that loses nothing: 500000000 gives ".500",
  // 1000 gives ".000001" and 1500 gives ".000001500". Whole seconds get no fraction, so texts
  // differ in length and do not sort reliably as plain strings.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string now_rfc3339() {
  // The cast is needed because the tick of system_clock depends on the standard library, while
  // rfc3339_from_ns expects nanoseconds.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return rfc3339_from_ns(ns);
}

}  // namespace kivo::plugins
