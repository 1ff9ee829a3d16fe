// providers.list's engine (list_providers: every row mapped with its document, its keys looked up
// in the secret store, then sorted by the saved order) over 200 providers of 8 bindings each,
// against the bare SELECT of the same rows with every column read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include "bench_args.hpp"
#include "bench_run.hpp"
#include "bench_stats.hpp"
#include "db/database.hpp"
#include "db/kv.hpp"
#include "host_database.hpp"
#include "providers/records.hpp"
#include "providers/repository.hpp"
#include "secrets.hpp"
#include "support/logging.hpp"

namespace {

namespace fs = std::filesystem;

// 200 providers with 8 bindings each give 1,600 bindings in all. The benchmark names in main
// contain the 200 as plain text and don't follow this constant.
constexpr int kProviders = 200;
constexpr int kBindings = 8;

fs::path g_root;
// Both stores are optional because they can be opened only after main has set g_root, and so that
// main can close them before deleting it.
std::optional<kivo::db::Database> g_db;
std::optional<kivo::SecretStore> g_secrets;
std::vector<double> g_bare_ns, g_list_ns;

using kivo::bench::median;
using kivo::bench::timed;

void BM_BareSelect(benchmark::State& state) {
  auto& conn = g_db->conn();
  // The ORDER BY is appended to the shared column query, with rowid settling equal creation times.
  // Building the text out here keeps the concatenation out of the timing.
  const std::string sql = std::string(kivo::providers::kProviderColumns).append(" ORDER BY created_at ASC, rowid ASC");
  timed(state, g_bare_ns, [&] {
    auto st = conn.cached(sql);
    size_t bytes = 0;
    while (st->step()) {
      // Summing the text lengths gives every column read a visible result, which DoNotOptimize
      // then keeps alive.
      for (int c = 0; c < st->column_count(); ++c) bytes += st->get_text(c).size();
    }
    benchmark::DoNotOptimize(bytes);
  });
}

void BM_ListProviders(benchmark::State& state) {
  auto& conn = g_db->conn();
  timed(state, g_list_ns, [&] {
    auto list = kivo::providers::list_providers(conn, *g_secrets, true);
    // A short or overlong list fails the run, so a timing counts only when all 200 providers came
    // back.
    if (list.size() != kProviders) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(list);
  });
}

void build_fixture() {
  // Logging is switched off before the stores open, so log output doesn't add to the measured
  // times.
  kivo::log::set_filter("off");
  g_db.emplace(kivo::open_host_database(g_root / "kivo.sqlite"));
  g_secrets.emplace(kivo::SecretStore::open(g_root));
  auto& conn = g_db->conn();
  kivo::Json order = kivo::Json::array();
  for (int p = 0; p < kProviders; ++p) {
    kivo::providers::ProviderCreateInput in;
    in.name = fmt::format("Provider {}", p);
    in.base_url = fmt::format("https://api{}.example.com/v1", p);
    // Odd providers get a key and even ones none: p = 1 stores "sk-1", p = 2 nothing. The list
    // therefore mixes 100 providers with a secret and 100 without.
    in.secret_value = p % 2 ? std::optional<std::string>(fmt::format("sk-{}", p)) : std::nullopt;
    in.headers = std::map<std::string, std::string>{{"X-Team", "bench"}, {"X-Trace", fmt::format("{}", p)}};
    in.supported_thinking_levels = std::vector<std::string>{"low", "medium", "high"};
    std::vector<kivo::providers::ModelBinding> models;
    for (int m = 0; m < kBindings; ++m) {
      kivo::providers::ModelBinding b;
      // Ids are unique over the whole fixture, such as model-3-5, while the alias "Model 5" recurs
      // in every provider.
      b.id = fmt::format("model-{}-{}", p, m);
      b.alias = fmt::format("Model {}", m);
      b.thinking_levels = {"off", "high"};
      models.push_back(std::move(b));
    }
    in.models = std::move(models);
    auto created = kivo::providers::create_provider(conn, *g_secrets, in);
    // Inserting at the front turns creations 0, 1, 2 into 2, 1, 0, the opposite of the creation
    // order, so sorting by the saved order has to move rows.
    order.insert(order.begin(), created.id);  // the saved order reverses creation
  }
  // Saved once after the loop, since each id is known only when its provider has been created.
  kivo::db::kv_set(conn, "app", "providers.order", order);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = kivo::bench::parse_bench_args(argc, argv);
  std::vector<char*>& args = parsed.rest;
  std::string tmpl = (fs::temp_directory_path() / "kivo-bench-providers-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_root = fs::canonical(tmpl);
  // Has to run before the benchmarks, which dereference g_db and g_secrets without checking them.
  build_fixture();

  auto* bare = benchmark::RegisterBenchmark("bare_select_200_rows", BM_BareSelect);
  auto* list = benchmark::RegisterBenchmark("list_providers_200", BM_ListProviders);
  // Few iterations suffice for a smoke run; 300 give the median more samples.
  const int iterations = parsed.smoke ? 5 : 300;
  for (auto* b : {bare, list}) b->Iterations(iterations)->Unit(benchmark::kMicrosecond);
  kivo::bench::run_registered_benchmarks(args);

  const double bare_med = median(g_bare_ns), list_med = median(g_list_ns);
  std::printf("median: bare select of %d rows %.1f us, list_providers %.1f us (ratio %.1fx)\n", kProviders,
              bare_med / 1000, list_med / 1000, bare_med > 0 ? list_med / bare_med : 0.0);
  // Both stores live under g_root, so they are released before the folder is removed.
  g_secrets.reset();
  g_db.reset();
  std::error_code ec;
  fs::remove_all(g_root, ec);
  return 0;
}
