// The randomized simulation of several config sync devices: a fixed set of seeds in both remote
// modes for every run of the suite, and a longer run from the command line. The hosts run with
// their cleanup lowered (three revisions kept, no minimum age), and the action kinds include
// backup password changes (while another device is away or locked, or two at once):
//
//   build/host-core/tests/config_sync_simulation --seeds 2000            (seeds 1..2000, both modes)
//   build/host-core/tests/config_sync_simulation --seed 17 --mode strict (one seed, to reproduce)
//
// More flags: --first S (the first seed of --seeds), --mode strict|appendOnly|both, --steps N
// (steps a seed draws, 24), --devices N (3), --all-actions (also the action kinds the fixed
// seeds leave off while a fault keeps them off), --no-shrink (report a failing seed's whole
// sequence, quicker for a first survey), --without kind,kind (leave action kinds off, by the
// names the reports print), --keep 3,5,9 (run only those steps of the seed's sequence, by the
// numbers every report prints). A failing seed prints its steps shrunk to the fewest that still
// fail, by their numbers in the drawn sequence, and a command that replays them; --help lists
// the flags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

#include "config_sync_simulation.hpp"

namespace kivo::testing::sim {
namespace {

struct Flags {
  std::optional<uint64_t> seed;
  uint64_t seeds = 0;
  uint64_t first = 1;
  std::string mode = "both";
  int steps = 24;
  int devices = 3;
  bool all_actions = false;
  bool shrink = true;
  std::set<std::string> without;
  std::vector<int> keep;
  std::string program;
};

Flags& flags() {
  static Flags f;
  return f;
}

std::vector<RemoteMode> modes() {
  if (flags().mode == "strict") return {RemoteMode::strict};
  if (flags().mode == "appendOnly") return {RemoteMode::append_only};
  return {RemoteMode::strict, RemoteMode::append_only};
}

Options options_for(uint64_t seed, RemoteMode mode) {
  Options o;
  o.seed = seed;
  o.mode = mode;
  o.steps = flags().steps;
  o.devices = flags().devices;
  o.shrink = flags().shrink;
  o.keep = flags().keep;
  if (!flags().program.empty()) o.program = flags().program;
  if (flags().all_actions) {
    o.actions.insert(all_actions().begin(), all_actions().end());
  } else {
    o.actions = ci_actions();
  }
  for (ActionKind k : all_actions()) {
    if (flags().without.contains(std::string(action_name(k)))) o.actions.erase(k);
  }
  return o;
}

void run_seeds(const std::vector<uint64_t>& seeds, RemoteMode mode) {
  for (uint64_t seed : seeds) {
    const std::string report = check_seed(options_for(seed, mode));
    if (!report.empty()) ADD_FAILURE() << report;
  }
}

// The seeds every run of the suite checks.
const std::vector<uint64_t> kCiSeeds = {1, 2, 3, 4};

TEST(ConfigSyncSimulation, FixedSeedsStrict) { run_seeds(kCiSeeds, RemoteMode::strict); }

TEST(ConfigSyncSimulation, FixedSeedsAppendOnly) { run_seeds(kCiSeeds, RemoteMode::append_only); }

// Only with --seed or --seeds.
TEST(ConfigSyncSimulation, SeedsFromTheCommandLine) {
  if (!flags().seed && flags().seeds == 0) GTEST_SKIP() << "no --seed or --seeds given";
  std::vector<uint64_t> seeds;
  if (flags().seed) {
    seeds.push_back(*flags().seed);
  } else {
    for (uint64_t s = flags().first; s < flags().first + flags().seeds; ++s) seeds.push_back(s);
  }
  for (RemoteMode mode : modes()) run_seeds(seeds, mode);
}

}  // namespace
}  // namespace kivo::testing::sim

constexpr const char* kUsage = R"(The config sync simulation's flags (besides gtest's):
  --seed S            run one seed (with --gtest_filter=ConfigSyncSimulation.SeedsFromTheCommandLine)
  --seeds N           run seeds --first .. --first+N-1
  --first S           the first seed of --seeds (1)
  --mode M            strict, appendOnly or both (both)
  --steps N           steps a seed draws (24)
  --devices N         devices on the vault (3)
  --all-actions       also the action kinds the fixed seeds leave off
  --without a,b       leave these action kinds off, by the names the reports print
  --keep 3,5,9        run only these steps of the drawn sequence, by the numbers the reports print
  --no-shrink         report a failing seed's steps as run, without shrinking them
  --help              this list (--gtest_help: gtest's flags)
)";

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  using kivo::testing::sim::flags;
  flags().program = argv[0];
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed") {
      flags().seed = std::stoull(next());
    } else if (a == "--seeds") {
      flags().seeds = std::stoull(next());
    } else if (a == "--first") {
      flags().first = std::stoull(next());
    } else if (a == "--mode") {
      flags().mode = next();
    } else if (a == "--steps") {
      flags().steps = std::stoi(next());
    } else if (a == "--devices") {
      flags().devices = std::stoi(next());
    } else if (a == "--without") {
      std::string list = next();
      for (size_t start = 0; start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        flags().without.insert(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (a == "--keep") {
      std::string list = next();
      for (size_t start = 0; start < list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        flags().keep.push_back(std::stoi(list.substr(start, comma - start)));
        start = comma + 1;
      }
    } else if (a == "--no-shrink") {
      flags().shrink = false;
    } else if (a == "--all-actions") {
      flags().all_actions = true;
    } else {
      std::cerr << "unknown flag " << a << "\n";
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
