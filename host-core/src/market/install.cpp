/*
 * Carries one marketplace install from the catalog to the committed plugin. install_from_market
 * picks the version, tries the resolver's mirrors and then the catalog URL through
 * download_market_package, and hands the checked file to the plugin manager. Downloads run outside
 * the access windows, so the installed entry may change meanwhile; for an update, adjust_update
 * therefore judges it again in the same window that installs. A user's cancel and the host's
 * shutdown reach each step through one observer.
 */
#include "market/install.hpp"

#include <fcntl.h>

#include "market/search.hpp"
#include "market/source.hpp"
#include "market/versions.hpp"
#include "plugins/device.hpp"
#include "plugins/permissions.hpp"
#include "plugins/validation.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using plugins::DownloadReport;
using plugins::InstallPhase;
using plugins::TriedMirror;

constexpr std::string_view kInstallLog = "kivo_desktop_host_core::plugins::install";
constexpr std::string_view kCancelled = "PLUGIN_CANCELLED: the install was cancelled";

Error cancelled_error() { return Error(std::string(kCancelled)); }

using unicode::ascii_lower;

// What one install carries through its downloads.
struct InstallContext {
  std::filesystem::path data_dir;
  plugins::DownloadConfig config;  // local_root set only when local package files may be read
  // The catalog's own source, against which package_host_allowed judges a package URL.
  std::string source_url;
  bool local_packages = false;
};

// The install's observer, also cancelled by the host's shutdown.
class StoppableObserver : public plugins::InstallObserver {
 public:
  // inner must not be null, as it is called unchecked; stopping may be empty, and then only inner
  // can cancel.
  StoppableObserver(std::shared_ptr<plugins::InstallObserver> inner, std::function<bool()> stopping)
      : inner_(std::move(inner)), stopping_(std::move(stopping)) {}
  void progress(plugins::InstallProgress event) override { inner_->progress(std::move(event)); }
  bool cancelled() override { return inner_->cancelled() || (stopping_ && stopping_()); }

 private:
  std::shared_ptr<plugins::InstallObserver> inner_;
  std::function<bool()> stopping_;
};

// An update's commit: whether it still applies to the entry as it is now, and with what.
bool adjust_update(const plugins::PluginManager& manager, const MarketInstallRequest& request,
                   const std::vector<std::string>& new_permissions, plugins::InstallOptions& options) {
  const plugins::PluginSummary* entry = nullptr;
  for (const auto& p : manager.entries())
    if (p.id == request.plugin_id) {
      entry = &p;
      break;
    }
  // The plugin may have been removed or updated while the package was downloading. False makes
  // install_from_market return nullopt and leaves the plugin as it is.
  if (!entry || entry->version != request.replacing->version) return false;
  const auto added = plugins::permission_diff(entry->permissions, new_permissions);
  // An entry without the setting counts as off.
  const bool auto_update = entry->auto_update.value_or(false);
  // An automatic update goes ahead only while the switch is still on and nothing new is asked for;
  // otherwise it is dropped without an error.
  if (request.replacing->only_auto && (!auto_update || !added.empty())) return false;
  // Starts from what the entry already has and only adds, so permissions the new version no longer
  // names stay in the list. With ui.panel on the entry and net.fetch added, the grant is ui.panel,
  // net.fetch.
  std::vector<std::string> grant = entry->permissions;
  for (const auto& name : added)
    if (std::find(grant.begin(), grant.end(), name) == grant.end()) grant.push_back(name);
  // Replaces the grant and the auto-update setting taken from the request; the request's enable
  // stays in force.
  options.granted_permissions = std::move(grant);
  options.auto_update = auto_update;
  return true;
}

std::string read_local_package(const InstallContext& ctx, std::string_view url, uint64_t expected,
                               const DownloadReport& report) {
  const std::string path(url.starts_with("file://") ? url.substr(7) : url);
  // True only when the catalog itself was a local file. A catalog from elsewhere cannot make the
  // host read a file from its own disk.
  if (!ctx.local_packages)
    throw Error(fmt::format("PLUGIN_MARKET_UNTRUSTED_HOST: {} is not an allowed package host", url));
  try {
    return plugins::download_url_observed(ctx.config, "file://" + path, std::nullopt, expected, report);
  } catch (const Error& e) {
    // Errors that already carry a PLUGIN_ code go on unchanged, since the code has to stay at the
    // front of the message; others gain the path.
    if (e.message().starts_with("PLUGIN_")) throw;
    throw e.context("read market package " + path);
  }
}

// Fetches one package, checks it in memory and writes it to the cache path only when size and
// digest fit. Every failure throws, and the caller decides whether another address is worth
// trying.
fs::path download_market_package(const InstallContext& ctx, const MarketDownloadInfo& info, std::string_view url,
                                 std::string_view expected_digest, uint64_t expected_size, const DownloadReport& report) {
  if (report.observer->cancelled()) throw cancelled_error();
  const fs::path target = cached_package_path(ctx.data_dir, info.plugin_id, info.version);
  if (auto ec = files::create_private_dirs(target.parent_path()))
    throw Error(fmt::format("create {}: {}", unicode::to_valid_utf8(target.parent_path().string()), ec.message()));
  std::string bytes;
  if (url.starts_with("file://") || !(url.starts_with("http://") || url.starts_with("https://"))) {
    bytes = read_local_package(ctx, url, expected_size, report);
  } else {
    // Refuses by throwing. Mirrors were already checked in the caller's loop, but the catalog URL
    // is checked only here.
    plugins::package_host_allowed(url, ctx.source_url);
    bytes = plugins::download_url_observed(ctx.config, url, ctx.source_url, expected_size, report);
  }
  if (report.observer->cancelled()) throw cancelled_error();
  report.phase(InstallPhase::verify);
  if (bytes.size() > plugins::kMaxPackageBytes) throw Error("PLUGIN_INVALID: package exceeds 50MB limit");
  // An announced size of 0 means unknown and skips this test; the digest is compared in either
  // case.
  if (expected_size != 0 && bytes.size() != expected_size)
    throw Error(fmt::format("PLUGIN_INTEGRITY: package is {} bytes, {} were announced", bytes.size(), expected_size));
  if (!unicode::equals_ignore_ascii_case(hash::sha256_hex(bytes), expected_digest)) throw Error("PLUGIN_INTEGRITY: checksum mismatch");
  // The path is the same for each attempt at a version, so O_TRUNC clears what an earlier one
  // left, and O_NOFOLLOW makes the open fail if a link sits at that name.
  files::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, files::kPrivateFileMode));
  if (!fd || !files::write_all(fd.get(), bytes)) {
    // The error is built from errno before the remove below, which could change it. The remove
    // then takes away a half-written file.
    const Error e = os_error(errno).context("write " + unicode::to_valid_utf8(target.string()));
    std::error_code ec;
    fs::remove(target, ec);
    throw e;
  }
  return target;
}

}  // namespace

std::string log_text(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > pos && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
    // A URL ends at white space or a quote. The end lies past "://", so each round moves pos
    // forward and the loop terminates.
    size_t end = text.find_first_of(" \t\n\r\"'", sep);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(pos, start - pos));
    out += url_for_log(text.substr(start, end - start));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

// Id and version come from the catalog, so both are sanitised before they become part of a file
// name.
fs::path cached_package_path(const fs::path& data_dir, std::string_view plugin_id, std::string_view version) {
  return data_dir / "plugins" / "cache" / "download" /
         fmt::format("{}-{}.kivoplug", plugins::sanitize_id(plugin_id), plugins::sanitize_id(version));
}

// Returns nullopt only when an update no longer applies at the commit; every other failure throws.
// The numbered steps run in order, with the checks that need no download first.
std::optional<plugins::InstallResult> install_from_market(const MarketAccess& access, const MarketInstallRequest& request,
                                                          std::shared_ptr<plugins::InstallObserver> outer,
                                                          const MarketInstallEnv& env) {
  const std::shared_ptr<plugins::InstallObserver> observer =
      std::make_shared<StoppableObserver>(std::move(outer), access.stopping);
  // 1. A fresh catalog, else the cached one; the channel and source it belongs to.
  const LoadedCatalog loaded = fetch_or_cached_catalog(access, [&] { return observer->cancelled(); });
  // These references, and the entry and chosen pointers below, point into loaded, which therefore
  // has to live to the end of the function.
  const MarketCatalogFile& catalog = loaded.catalog;
  const std::string& source_url = loaded.source_url;
  const plugins::MarketChannel& channel = loaded.channel;
  const fs::path data_dir = access.with([](plugins::PluginManager& m) { return m.data_dir(); });

  // 2-7. Entry, version and the checks that need nothing downloaded.
  const MarketCatalogEntry* entry = nullptr;
  for (const auto& e : catalog.plugins)
    if (e.id == request.plugin_id) {
      entry = &e;
      break;
    }
  if (!entry) throw Error("PLUGIN_NOT_FOUND: " + request.plugin_id);
  const MarketVersion* chosen = nullptr;
  // A requested version must match as exact text; without one, latest_version_index picks. If
  // neither finds a version, chosen stays null and the install ends below.
  if (request.version) {
    for (const auto& v : entry->versions)
      if (v.version == *request.version) {
        chosen = &v;
        break;
      }
  } else {
    if (auto i = latest_version_index(*entry)) chosen = &entry->versions[*i];
  }
  if (!chosen) throw Error("PLUGIN_NOT_FOUND: version missing");
  // Applies to a version asked for by name as well. A missing or blank reason is replaced by a
  // general one.
  if (chosen->yanked) {
    const std::string_view reason = chosen->yanked_reason ? unicode::trim_whitespace(*chosen->yanked_reason) : "";
    throw Error(fmt::format("PLUGIN_MARKET_YANKED: version {} was withdrawn: {}", chosen->version,
                            reason.empty() ? std::string_view("withdrawn by the publisher") : reason));
  }
  // The digest is needed even when a mirror serves the package, because it goes into the install
  // options as the expected checksum.
  if (unicode::is_blank(chosen->shasum) || unicode::is_blank(chosen->url))
    throw Error(fmt::format("PLUGIN_MARKET_INVALID: version {} is missing package download metadata", chosen->version));
  if (!host_supports_version(*chosen))
    throw Error(fmt::format("PLUGIN_HOST_TOO_OLD: version {} requires KIVO-Desktop {} or newer, this host is {}",
                            chosen->version, named_min_version(chosen->min_kivo_desktop).value_or(""), kHostVersion));

  // 8. What this install downloads, and its reporter.
  MarketDownloadInfo info{entry->id,          chosen->version,    chosen->url,
                          chosen->shasum,     chosen->size_bytes, chosen->provenance,
                          entry->publisher_id, resolve_trust(*entry, source_url)};
  DownloadReport report(observer, info.plugin_id, info.version);

  InstallContext ctx{data_dir, {}, source_url, loaded.origin == CatalogOrigin::local_file};
  ctx.config.curl = env.curl;
  // Scratch files of downloads live in the plugin tree's private download folder.
  ctx.config.temp_dir = data_dir / "plugins" / "cache" / "download";
  if (auto ec = files::create_private_dirs(ctx.config.temp_dir))
    throw Error(fmt::format("create {}: {}", unicode::to_valid_utf8(ctx.config.temp_dir.string()), ec.message()));
  // Covers the packages folder below it, where demo_packages_dir puts the bundled packages.
  if (ctx.local_packages) ctx.config.local_root = data_dir / "plugins" / "market";

  std::optional<fs::path> package;
  std::vector<TriedMirror> tried;
  // 9-11. The resolver way on the default channel without a catalog override.
  if (channel.kind == "official" && !market_source_env_override()) {
    report.phase(InstallPhase::resolve);
    // Holds the latest error of this way. After the try block either package or failure is set,
    // which is why *failure can be read below.
    std::optional<Error> failure;
    try {
      ResolveHooks hooks;
      hooks.cancelled = [&] { return observer->cancelled(); };
      hooks.sleep = env.resolver_sleep;
      const ResolvedDownload resolved = market::request(ctx.config, source_url, plugins::device_id(data_dir),
                                                        info.plugin_id, info.version, hooks);
      // Mirror downloads are checked against the resolver's digest, while the catalog's shasum
      // still goes to the package install.
      const std::string digest = ascii_lower(unicode::trim_whitespace(resolved.sha256));
      const auto attempts = static_cast<uint32_t>(resolved.downloads.size());
      uint32_t number = 0;
      for (const auto& mirror : resolved.downloads) {
        // Counts blank mirrors too, so the number is the place in the list: with a blank second of
        // three, the last one reports attempt 3 of 3.
        ++number;
        if (observer->cancelled()) {
          failure = cancelled_error();
          break;
        }
        const std::string url(unicode::trim_whitespace(mirror.url));
        if (url.empty()) continue;
        try {
          plugins::package_host_allowed(url, source_url);
        } catch (const Error& refusal) {
          log::warn(kInstallLog, "this mirror is not an allowed package host",
                    {{"source", mirror.source}, {"url", url_for_log(url)}, {"error", log_text(refusal.message())}});
          tried.push_back({mirror.source, url, refusal.message()});
          failure = refusal;
          continue;
        }
        report.source = mirror.source;
        report.attempt = number;
        report.attempts = attempts;
        try {
          package = download_market_package(ctx, info, url, digest, resolved.size_bytes, report);
          break;
        } catch (const Error& e) {
          log::warn(kInstallLog, "this mirror did not serve the package",
                    {{"source", mirror.source}, {"url", url_for_log(url)}, {"error", log_text(e.message())}});
          failure = e;
          // A cancel ends the loop at once and is not listed as a failed mirror.
          if (plugins::is_cancelled(e)) break;
          tried.push_back({mirror.source, url, e.message()});
        }
      }
      // Covers an empty list and one with only blank URLs, where no attempt left an error behind.
      if (!package && !failure) failure = Error("PLUGIN_MARKET_NO_SOURCE: the plugin center listed no usable mirror");
    } catch (const Error& e) {
      failure = e;
    }
    if (!package) {
      // The last failure decides: only a recoverable one that is not a cancel goes on to the
      // catalog URL.
      if (!is_recoverable(*failure) || plugins::is_cancelled(*failure)) throw report.failed(tried, *failure);
      log::warn(kInstallLog, "the plugin center did not answer; using the catalog url",
                {{"plugin", info.plugin_id}, {"version", info.version}, {"error", log_text(failure->message())}});
    }
  }
  // 12. The catalog way.
  if (!package) {
    // The catalog URL is not a mirror; without the reset, progress would go on naming the last one
    // tried.
    report.source.reset();
    report.attempt = 0;
    report.attempts = 0;
    try {
      package = download_market_package(ctx, info, info.url, info.shasum, info.size_bytes, report);
    } catch (const Error& e) {
      // tried adds the mirrors that failed earlier, so the final error accounts for them too.
      throw report.failed(tried, e);
    }
  }

  // 13. The package install, with the marketplace origin.
  plugins::InstallOptions options;
  options.source = "marketplace";
  options.marketplace = plugins::PluginMarketplaceMeta{channel.kind, info.shasum,
                                                       info.publisher_id.value_or("kivo-desktop"), info.trust,
                                                       info.provenance};
  options.expected_shasum = info.shasum;
  // The identity the package is expected to have, taken from the catalog.
  options.catalog_entry = plugins::CatalogIdentity{info.plugin_id, info.version};
  options.granted_permissions = request.granted_permissions;
  options.enable = request.enable;
  options.auto_update = request.auto_update;
  // The cached package goes once the install is done with it, and also when a cancel stops
  // the install here: a cancelled install leaves no package file behind.
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_after{*package};
  // The last time this function asks about a cancel; from here it goes on to the commit.
  if (observer->cancelled()) throw report.failed({}, cancelled_error());
  report.phase(InstallPhase::install);
  // The commit: the entry as it is now decides, whatever it was when the install began.
  std::optional<plugins::InstallResult> result = access.with([&](plugins::PluginManager& m) {
    std::optional<plugins::InstallResult> r;
    // Judged and installed in one window, so the entry cannot change between the two. An empty r
    // means that the update no longer applies.
    if (request.replacing && !adjust_update(m, request, chosen->permissions, options)) return r;
    r = m.install_from_path(*package, options);
    return r;
  });
  if (result) report.phase(InstallPhase::enable);
  return result;
}

plugins::InstallResult install_from_market_observed(plugins::PluginManager& manager, const MarketInstallRequest& request,
                                                    std::shared_ptr<plugins::InstallObserver> observer,
                                                    const MarketInstallEnv& env) {
  MarketInstallRequest plain = request;
  // Without replacing, adjust_update is never asked and the result always holds a value, so the
  // dereference below is valid.
  plain.replacing.reset();
  return *install_from_market(direct_access(manager), plain, std::move(observer), env);
}

}  // namespace kivo::market
