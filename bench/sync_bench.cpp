// Config sync engines on a revision at its limits (4096 entities), each next to a baseline
// measured in the same run: digests against one SHA-256 of the manifest's bytes, the strict
// manifest reader against the plain JSON parser, the three-way merge against a copy of the
// entity lists, the listing scan of 4096 hrefs against a count of its '<' bytes, and sealing
// a 2 MiB resource against a SHA-256 of it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_args.hpp"
#include "bench_stats.hpp"
#include "support/hash.hpp"
#include "support/json.hpp"
#include "support/url.hpp"
#include "sync/crypto.hpp"
#include "sync/merge.hpp"
#include "sync/portable.hpp"
#include "sync/webdav.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kivo;

// Runs fn rounds times and returns the median in microseconds, so a single slow run barely moves
// the result. The clock is read straight before and after fn, which keeps the growth of samples
// out of the timing. Set-up a caller does not want measured has to happen before this call.
double median_us(int rounds, const std::function<void()>& fn) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return bench::median(std::move(samples));
}

// Both times are in microseconds and the ratio is us / base_us: 300 against 100 prints 3.00x. A
// baseline of zero prints 0.00x instead of dividing by zero.
void row(const char* what, double us, const char* baseline, double base_us) {
  std::printf("%-34s %10.1f us   %-34s %10.1f us   ratio %6.2fx\n", what, us, baseline, base_us,
              base_us > 0 ? us / base_us : 0.0);
}

// Each measured lambda adds a size to this. Because it is volatile, the compiler must perform
// those writes and cannot drop the measured work as unused.
volatile size_t g_sink = 0;

}  // namespace

int main(int argc, char** argv) {
  const auto args = bench::parse_bench_args(argc, argv);
  const int rounds = args.smoke ? 2 : 30;

  sync::RevisionManifest m;
  m.revision_id = "bench";
  m.created_at = "2026-12-15T10:00:00+00:00";
  for (int i = 0; i < 4096; ++i) {
    Json payload = {{"id", "provider-" + std::to_string(i)},
                    {"name", "Provider " + std::to_string(i)},
                    {"baseUrl", "https://api.example.com/v1"},
                    {"models", Json::array({{{"id", "model-a"}, {"contextWindow", 200000}, {"temperature", 0.7}}})},
                    {"enabled", i % 2 == 0}};
    m.entities.push_back(sync::entity("providers", "provider:" + std::to_string(i), "Provider", std::move(payload), true,
                                      true, false, {}));
  }
  sync::LocalSnapshot snapshot{m, {}};
  // Serialized once, outside any timing. The SHA-256 baseline and both readers below then work on
  // exactly the same bytes.
  const std::string text = sync::manifest_json(m);

  // One sample covers 4096 entity digests plus the digest of the whole snapshot, while its
  // baseline hashes the serialized text in a single pass.
  const double digest_us = median_us(rounds, [&] {
    for (const auto& e : m.entities) g_sink = g_sink + sync::recompute_digest(e).size();
    g_sink = g_sink + sync::snapshot_digest(snapshot).size();
  });
  const double sha_us = median_us(rounds, [&] { g_sink = g_sink + hash::sha256_hex(text).size(); });
  row("digests of 4096 entities", digest_us, "sha256 of the manifest bytes", sha_us);

  const double read_us = median_us(rounds, [&] { g_sink = g_sink + sync::read_manifest(text)->entities.size(); });
  const double parse_us = median_us(rounds, [&] { g_sink = g_sink + json::parse_strict(text)->size(); });
  row("read_manifest (4096 entities)", read_us, "parse_strict of the same text", parse_us);

  // Both sides start as full copies of the base m and then change one entity each, at index 10 and
  // at index 20, so the two edits never meet in the same entity.
  sync::RevisionManifest local = m, remote = m;
  local.entities[10].payload["name"] = "changed here";
  // The digest was made from the old payload, so it has to be recomputed after the edit or the
  // entity would carry a digest that no longer matches its content.
  local.entities[10].digest = sync::recompute_digest(local.entities[10]);
  remote.entities[20].payload["name"] = "changed there";
  remote.entities[20].digest = sync::recompute_digest(remote.entities[20]);
  const double merge_us = median_us(rounds, [&] { g_sink = g_sink + sync::three_way(&m, local, &remote).entities.size(); });
  // Copies 3 x 4096 = 12288 entities per round. The copies are locals of the lambda, so freeing
  // them is timed too.
  const double copy_us = median_us(rounds, [&] {
    std::vector<sync::PortableEntity> a = m.entities, b = local.entities, c = remote.entities;
    g_sink = g_sink + a.size() + b.size() + c.size();
  });
  row("three_way of 4096 entities", merge_us, "copy of the three entity lists", copy_us);

  // Each response adds nine '<' and the frame adds three, so the baseline counts 9 x 4096 + 3 =
  // 36867 of them.
  std::string listing = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  for (int i = 0; i < 4096; ++i) {
    listing += "<D:response><D:href>/dav/vault/x/heads/device-" + std::to_string(i) +
               "</D:href><D:propstat><D:prop><D:resourcetype/></D:prop></D:propstat></D:response>";
  }
  listing += "</D:multistatus>";
  // Its path is the parent of every href in the listing, so each device name sits directly below
  // the collection.
  const url::Url collection = *url::parse("https://dav.example.com/dav/vault/x/heads");
  const double scan_us = median_us(rounds, [&] { g_sink = g_sink + sync::listing_names(listing, collection).size(); });
  const double count_us = median_us(rounds, [&] {
    g_sink = g_sink + static_cast<size_t>(std::count(listing.begin(), listing.end(), '<'));
  });
  row("listing_names (4096 hrefs)", scan_us, "count of '<' in the body", count_us);

  const sync::VaultKey key = sync::random_key();
  const std::string resource(2097152, 'r');
  // A sample holds both directions, sealing and opening, against one hash pass over the same
  // 2097152 bytes. The key and the two strings passed with it are the same in both calls.
  const double seal_us = median_us(rounds, [&] {
    const std::string o = sync::encrypt_with_key(key, "resource/x", "v", resource);
    g_sink = g_sink + sync::decrypt_with_key(key, "resource/x", "v", o).size();
  });
  const double hash_us = median_us(rounds, [&] { g_sink = g_sink + hash::sha256_hex(resource).size(); });
  row("seal and open a 2 MiB resource", seal_us, "sha256 of the resource", hash_us);
  return 0;
}
