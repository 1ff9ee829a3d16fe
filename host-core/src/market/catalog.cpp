/*
 * Converts the marketplace catalog between JSON text and structs. Reading is driven by record
 * tables, one per struct, that tie each key to a member and nest from the document down to
 * provenance and review. Writing uses a matching set of form functions that build ordered JSON, so
 * the order of their statements is the key order in the output. The two sides share no key list: a
 * new field needs a line in its table and one in its form function, or it is lost when the catalog
 * is rewritten. The RPC values reuse the form function for versions.
 */
#include "market/catalog.hpp"

#include "support/record_reader.hpp"

namespace kivo::market {
namespace {

using OJson = nlohmann::ordered_json;

// Far beyond any valid catalog (about six levels), well below what would strain the reader.
constexpr size_t kMaxDepth = 100;

// Built once, on first use, and returned by reference, as are the other tables. The initialization
// of a function's static is thread-safe in C++, so no lock is needed. All three texts are
// `defaulted()`, so a translation may supply only some of them.
const record::Record<PluginDisplayI18n>& i18n_record() {
  static const record::Record<PluginDisplayI18n> r(
      "PluginDisplayI18n", {
                               record::optional_text<&PluginDisplayI18n::name>("name").defaulted(),
                               record::optional_text<&PluginDisplayI18n::description>("description").defaulted(),
                               record::optional_text<&PluginDisplayI18n::safety_notes>("safetyNotes").defaulted(),
                           });
  return r;
}

// Only `sourceRepository` lacks `defaulted()`: provenance may be left out of a version, but when
// given it must name its repository. `provenance_form` relies on the same rule and writes that key
// unconditionally.
const record::Record<MarketProvenance>& provenance_record() {
  static const record::Record<MarketProvenance> r(
      "MarketProvenance", {
                              record::text<&MarketProvenance::source_repository>("sourceRepository"),
                              record::optional_text<&MarketProvenance::source_ref>("sourceRef").defaulted(),
                              record::optional_text<&MarketProvenance::source_commit>("sourceCommit").defaulted(),
                              record::optional_text<&MarketProvenance::source_path>("sourcePath").defaulted(),
                              record::optional_text<&MarketProvenance::builder>("builder").defaulted(),
                              record::optional_text<&MarketProvenance::built_at>("builtAt").defaulted(),
                          });
  return r;
}

// No key is required, so an empty review object is acceptable.
const record::Record<MarketReview>& review_record() {
  static const record::Record<MarketReview> r(
      "MarketReview", {
                          record::optional_text<&MarketReview::decision>("decision").defaulted(),
                          record::optional_text<&MarketReview::risk>("risk").defaulted(),
                          record::optional_text<&MarketReview::policy_version>("policyVersion").defaulted(),
                          record::optional_text<&MarketReview::reviewed_at>("reviewedAt").defaulted(),
                      });
  return r;
}

// `version`, `publishedAt` and `permissions` must be present; the rest may be missing, even
// `shasum`, `url` and `sizeBytes`. Code that uses those three has to expect the member's initial
// value, such as a size of 0. The nested tables are fetched during this one's initialization, so
// they are complete before it and are destroyed after it.
const record::Record<MarketVersion>& version_record() {
  static const record::Record<MarketVersion> r(
      "MarketVersion", {
                           record::text<&MarketVersion::version>("version"),
                           record::text<&MarketVersion::published_at>("publishedAt"),
                           record::optional_text<&MarketVersion::changelog>("changelog").defaulted(),
                           record::optional_text<&MarketVersion::min_kivo_desktop>("minKivoDesktop").defaulted(),
                           record::text<&MarketVersion::shasum>("shasum").defaulted(),
                           record::text<&MarketVersion::url>("url").defaulted(),
                           record::uint64<&MarketVersion::size_bytes>("sizeBytes").defaulted(),
                           record::text_list<&MarketVersion::permissions>("permissions"),
                           record::flag<&MarketVersion::yanked>("yanked").defaulted(),
                           record::optional_text<&MarketVersion::yanked_reason>("yankedReason").defaulted(),
                           record::optional_nested<&MarketVersion::provenance>("provenance", provenance_record()).defaulted(),
                           record::optional_nested<&MarketVersion::review>("review", review_record()).defaulted(),
                           record::optional_text<&MarketVersion::signature>("signature").defaulted(),
                           record::optional_text<&MarketVersion::signature_alg>("signatureAlg").defaulted(),
                           record::optional_text<&MarketVersion::key_id>("keyId").defaulted(),
                       });
  return r;
}

// An entry must give `id`, `name`, `description`, `author` and `versions`. The keys are snake case
// here and lower camel case one level down, so the notes are `safety_notes` in an entry but
// `safetyNotes` in its translations.
const record::Record<MarketCatalogEntry>& entry_record() {
  static const record::Record<MarketCatalogEntry> r(
      "MarketCatalogEntry",
      {
          record::text<&MarketCatalogEntry::id>("id"),
          record::text<&MarketCatalogEntry::name>("name"),
          record::text<&MarketCatalogEntry::description>("description"),
          record::text<&MarketCatalogEntry::author>("author"),
          record::optional_text<&MarketCatalogEntry::icon_url>("icon_url").defaulted(),
          record::text_list<&MarketCatalogEntry::categories>("categories").defaulted(),
          record::flag<&MarketCatalogEntry::verified>("verified").defaulted(),
          record::optional_text<&MarketCatalogEntry::trust>("trust").defaulted(),
          record::optional_text<&MarketCatalogEntry::publisher_id>("publisher_id").defaulted(),
          record::optional_uint64<&MarketCatalogEntry::downloads>("downloads").defaulted(),
          record::optional_text<&MarketCatalogEntry::homepage>("homepage").defaulted(),
          record::optional_text<&MarketCatalogEntry::repository>("repository").defaulted(),
          record::optional_text<&MarketCatalogEntry::readme_markdown>("readme_markdown").defaulted(),
          record::optional_record_map<&MarketCatalogEntry::i18n>("i18n", i18n_record()).defaulted(),
          record::optional_text<&MarketCatalogEntry::safety_notes>("safety_notes").defaulted(),
          record::list<&MarketCatalogEntry::versions>("versions", version_record()),
      });
  return r;
}

// The root table, which pulls in all the others through `plugins`. Each of its keys is
// `defaulted()`, so a document without `plugins` is read as one with an empty list.
const record::Record<MarketCatalogFile>& file_record() {
  static const record::Record<MarketCatalogFile> r(
      "MarketCatalogFile",
      {
          record::uint32<&MarketCatalogFile::schema_version>("schema_version").defaulted(),
          record::text<&MarketCatalogFile::provider_id>("provider_id").defaulted(),
          record::optional_text<&MarketCatalogFile::catalog_id>("catalog_id").defaulted(),
          record::optional_text<&MarketCatalogFile::name>("name").defaulted(),
          record::optional_text<&MarketCatalogFile::homepage>("homepage").defaulted(),
          record::optional_text<&MarketCatalogFile::updated_at>("updated_at").defaulted(),
          record::optional_text<&MarketCatalogFile::generated_at>("generated_at").defaulted(),
          record::optional_text<&MarketCatalogFile::policy_version>("policy_version").defaulted(),
          record::optional_text<&MarketCatalogFile::artifact_base_url>("artifact_base_url").defaulted(),
          record::list<&MarketCatalogFile::plugins>("plugins", entry_record()).defaulted(),
      });
  return r;
}

// Document and entry keys are always written, absent ones as null.
template <class T>
OJson or_null(const std::optional<T>& v) {
  // Both branches are spelled as OJson because the conditional needs one common type; `nullptr`
  // becomes JSON null.
  return v ? OJson(*v) : OJson(nullptr);
}
// Everything below an entry leaves absent keys out (json::put_optional).
OJson i18n_form(const PluginDisplayI18n& t) {
  OJson o = OJson::object();
  json::put_optional(o, "name", t.name);
  json::put_optional(o, "description", t.description);
  json::put_optional(o, "safetyNotes", t.safety_notes);
  return o;
}

// Takes the struct itself, not the optional, so the caller must have checked that provenance is
// present.
OJson provenance_form(const MarketProvenance& p) {
  OJson o = OJson::object();
  o["sourceRepository"] = p.source_repository;
  json::put_optional(o, "sourceRef", p.source_ref);
  json::put_optional(o, "sourceCommit", p.source_commit);
  json::put_optional(o, "sourcePath", p.source_path);
  json::put_optional(o, "builder", p.builder);
  json::put_optional(o, "builtAt", p.built_at);
  return o;
}

// A review with no values set becomes an empty object, which stays distinct from a version without
// a review.
OJson review_form(const MarketReview& r) {
  OJson o = OJson::object();
  json::put_optional(o, "decision", r.decision);
  json::put_optional(o, "risk", r.risk);
  json::put_optional(o, "policyVersion", r.policy_version);
  json::put_optional(o, "reviewedAt", r.reviewed_at);
  return o;
}

// Serves both the cached catalog and the RPC values, so a key changed here changes in both.
OJson version_form(const MarketVersion& v) {
  OJson o = OJson::object();
  o["version"] = v.version;
  o["publishedAt"] = v.published_at;
  json::put_optional(o, "changelog", v.changelog);
  json::put_optional(o, "minKivoDesktop", v.min_kivo_desktop);
  // These plain members are written even at their initial values: a version read without a size
  // comes out with `sizeBytes` 0.
  o["shasum"] = v.shasum;
  o["url"] = v.url;
  o["sizeBytes"] = v.size_bytes;
  o["permissions"] = v.permissions;
  o["yanked"] = v.yanked;
  json::put_optional(o, "yankedReason", v.yanked_reason);
  // Nested records need their own form function, so the presence test is made here; it also guards
  // the dereference. Without a value the key is left out, not written as null.
  if (v.provenance) o["provenance"] = provenance_form(*v.provenance);
  if (v.review) o["review"] = review_form(*v.review);
  json::put_optional(o, "signature", v.signature);
  json::put_optional(o, "signatureAlg", v.signature_alg);
  json::put_optional(o, "keyId", v.key_id);
  return o;
}

// Optional members go through `or_null`, so an entry has the same 16 keys whatever is set. The
// required and list members are written directly.
OJson entry_form(const MarketCatalogEntry& e) {
  OJson o = OJson::object();
  o["id"] = e.id;
  o["name"] = e.name;
  o["description"] = e.description;
  o["author"] = e.author;
  o["icon_url"] = or_null(e.icon_url);
  o["categories"] = e.categories;
  o["verified"] = e.verified;
  o["trust"] = or_null(e.trust);
  o["publisher_id"] = or_null(e.publisher_id);
  o["downloads"] = or_null(e.downloads);
  o["homepage"] = or_null(e.homepage);
  o["repository"] = or_null(e.repository);
  o["readme_markdown"] = or_null(e.readme_markdown);
  // `or_null` does not fit here because each locale's texts must be converted first. A map that is
  // present but empty gives an empty object, while an absent one gives null.
  if (e.i18n) {
    OJson m = OJson::object();
    for (const auto& [tag, texts] : *e.i18n) m[tag] = i18n_form(texts);  // the map keeps byte order
    o["i18n"] = std::move(m);
  } else {
    o["i18n"] = nullptr;
  }
  o["safety_notes"] = or_null(e.safety_notes);
  // Starts as an array so that an entry without versions gives [] and not null. The versions keep
  // their order.
  OJson versions = OJson::array();
  for (const auto& v : e.versions) versions.push_back(version_form(v));
  o["versions"] = std::move(versions);
  return o;
}

}  // namespace

// Only the nesting limit is set here; the other read options keep their defaults. The result is
// either a complete catalog or the error text, so a caller never gets a partly filled one.
std::expected<MarketCatalogFile, std::string> read_catalog(std::string_view text) {
  record::ReadOptions options;
  options.max_depth = kMaxDepth;
  return file_record().from_text(text, options);
}

// Writes whatever the struct holds without checking it against the reader's rules.
std::string catalog_text(const MarketCatalogFile& c) {
  OJson o = OJson::object();
  o["schema_version"] = c.schema_version;
  o["provider_id"] = c.provider_id;
  o["catalog_id"] = or_null(c.catalog_id);
  o["name"] = or_null(c.name);
  o["homepage"] = or_null(c.homepage);
  o["updated_at"] = or_null(c.updated_at);
  o["generated_at"] = or_null(c.generated_at);
  o["policy_version"] = or_null(c.policy_version);
  o["artifact_base_url"] = or_null(c.artifact_base_url);
  OJson plugins = OJson::array();
  for (const auto& e : c.plugins) plugins.push_back(entry_form(e));
  o["plugins"] = std::move(plugins);
  // The `replace` handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  // The `false` leaves non-ASCII characters as they are instead of escaping them.
  return o.dump(2, ' ', false, OJson::error_handler_t::replace);
}

// Goes through compact text to get from the insertion-ordered JSON type to the sorted one. Invalid
// UTF-8 is replaced on the way, so the parse gets well-formed input.
Json version_json(const MarketVersion& v) {
  return Json::parse(version_form(v).dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// Starting from an explicit array makes an empty list come out as [] and not null. Each version
// takes its own trip through text, so the cost grows with the number of versions and the length of
// their changelogs.
Json versions_json(const std::vector<MarketVersion>& versions) {
  Json out = Json::array();
  for (const auto& v : versions) out.push_back(version_json(v));
  return out;
}

}  // namespace kivo::market
