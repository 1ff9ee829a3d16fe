/*
 * Turns manifest.json into a PluginManifest in two stages. parse_manifest works on text alone: one
 * pass reads the plain fields, a second reads `ui`, and then the i18n map is checked.
 * read_manifest adds what needs the folder: it loads the file, calls parse_manifest, and checks
 * texts, names and paths in a fixed order, throwing at the first failure. Paths are checked for
 * existence before their location, so a missing file and one outside the folder give different
 * errors.
 */
#include "plugins/manifest.hpp"

#include "plugins/paths.hpp"
#include "plugins/validation.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/record_reader.hpp"
#include "support/unicode.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;

// The manifest as the record reader fills it: `ui` stays a value until its own reader has run.
struct ManifestWire {
  PluginManifest m;
  std::optional<Json> ui;
};

// Built once, on the first call. `ui` is not listed because ui_only_record reads it, which relies
// on the reader passing over keys it does not list. `permissions` may be absent.
const record::Record<PluginManifest>& manifest_record() {
  static const record::Record<PluginManifest> r(
      "PluginManifest",
      {
          record::uint32<&PluginManifest::schema_version>("schemaVersion"),
          record::text<&PluginManifest::id>("id"),
          record::text<&PluginManifest::name>("name"),
          record::text<&PluginManifest::version>("version"),
          record::text<&PluginManifest::main>("main"),
          record::optional_text<&PluginManifest::description>("description"),
          record::optional_any<&PluginManifest::i18n>("i18n"),
          record::optional_text<&PluginManifest::author>("author"),
          record::text_list<&PluginManifest::permissions>("permissions").defaulted(),
          record::optional_any<&PluginManifest::contributes>("contributes"),
          record::optional_any<&PluginManifest::fs>("fs"),
          record::optional_flag<&PluginManifest::enabled_by_default>("enabledByDefault"),
      });
  return r;
}

// `ui` read from the text on its own, so that a fault inside it keeps its position.
struct UiOnly {
  std::optional<Json> ui;
};
// Carries the same record name as manifest_record, although it reads a single key.
const record::Record<UiOnly>& ui_only_record() {
  static const record::Record<UiOnly> r("PluginManifest", {record::optional_any<&UiOnly::ui>("ui")});
  return r;
}

// canonical resolves links and "..", so the comparison is between real locations: with folder
// /p/a, a main of "../b/x.js" becomes /p/b/x.js and is refused, as is a link inside the folder
// that leads out. Joining an absolute path discards the folder, and this check catches that too.
void check_inside(const fs::path& folder, const fs::path& joined, std::string_view what) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) throw Error("PLUGIN_INVALID: plugin package root cannot be resolved");
  const fs::path target = fs::canonical(joined, ec);
  if (ec || !is_within(root, target)) throw Error(fmt::format("PLUGIN_INVALID: {} must lie inside the plugin folder", what));
}

}  // namespace

std::expected<PluginManifest, std::string> parse_manifest(std::string_view text) {
  auto m = manifest_record().from_text(text);
  if (!m) return std::unexpected(std::move(m.error()));
  auto ui = ui_only_record().from_text(text);
  if (!ui) return std::unexpected(std::move(ui.error()));
  // Without a `ui` key the manifest's `ui` stays empty, and read_manifest then skips the panel
  // checks.
  if (ui->ui) {
    auto meta = read_ui(std::move(*ui->ui));
    if (!meta) return std::unexpected("ui: " + meta.error());
    m->ui = std::move(*meta);
  }
  if (m->i18n) {
    // The map is built only to find faults. The manifest keeps the raw value, which
    // PluginSummary::localized reads again.
    if (auto map = read_i18n(*m->i18n); !map) return std::unexpected("i18n: " + map.error());
  }
  return m;
}

PluginManifest read_manifest(const fs::path& folder, const ManifestOptions& options) {
  const fs::path path = folder / "manifest.json";
  std::error_code ec;
  // Does not follow links: a dangling link passes here and fails below as a read error, not as
  // "missing".
  if (!fs::exists(fs::symlink_status(path, ec))) throw Error("PLUGIN_INVALID: manifest.json missing");
  std::string text;
  try {
    text = files::read_file(path);
  } catch (Error& e) {
    throw std::move(e).context("read manifest " + path.string());
  }
  if (!unicode::is_valid_utf8(text))
    throw Error("read manifest " + path.string(), {"stream did not contain valid UTF-8"});
  auto parsed = parse_manifest(text);
  if (!parsed) throw Error("PLUGIN_INVALID: " + parsed.error());
  PluginManifest m = std::move(*parsed);
  // The reader demands that the keys exist but accepts empty text, so "id": "" gets this far.
  if (unicode::is_blank(m.id) || unicode::is_blank(m.main)) throw Error("PLUGIN_INVALID: id/main required");
  if (unicode::is_blank(m.name) || unicode::is_blank(m.version)) throw Error("PLUGIN_INVALID: name/version required");
  // The id and the version name folders of the plugin tree.
  if (!is_safe_name(m.id)) throw Error(fmt::format("PLUGIN_INVALID: plugin id {} is not a safe folder name", kivo::quoted(m.id)));
  if (!is_safe_name(m.version))
    throw Error(fmt::format("PLUGIN_INVALID: plugin version {} is not a safe folder name", kivo::quoted(m.version)));
  // A missing script has its own PLUGIN_LOAD_FAILED text. The test must come first, since
  // check_inside reports a path that does not resolve as lying outside the folder.
  const fs::path main_path = folder / m.main;
  if (!path_exists(main_path)) throw Error("PLUGIN_LOAD_FAILED: main entry missing");
  check_inside(folder, main_path, "main entry");
  if (m.ui && m.ui->panel) {
    const fs::path panel = folder / *m.ui->panel;
    if (!path_exists(panel)) throw Error("PLUGIN_INVALID: ui.panel missing");
    check_inside(folder, panel, "ui.panel");
  }
  validate_contributions(folder, m, options.allow_absolute_assets);
  return m;
}

}  // namespace kivo::plugins
