#pragma once
// Seeded mutations of valid inputs, for readers of outside input: bytes flipped, the input cut,
// a piece repeated, and two inputs spliced. The same seed gives the same inputs on every run.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kivo::testing {

inline std::vector<std::string> mutations(const std::vector<std::string>& seeds, uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string s = seeds[pick(seeds.size())];
    switch (pick(4)) {
      case 0: {  // flip a few bytes, some to interesting values
        const size_t flips = 1 + pick(4);
        for (size_t k = 0; k < flips && !s.empty(); ++k) {
          const size_t at = pick(s.size());
          static constexpr char kInteresting[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '-', '\0', '\x80', '\xff'};
          s[at] = pick(2) ? static_cast<char>(s[at] ^ (1 << pick(8))) : kInteresting[pick(sizeof kInteresting)];
        }
        break;
      }
      case 1:  // cut
        s.resize(pick(s.size() + 1));
        break;
      case 2: {  // repeat a piece in place
        if (s.empty()) break;
        const size_t at = pick(s.size());
        const size_t len = 1 + pick(std::min<size_t>(64, s.size() - at));
        const std::string piece = s.substr(at, len);
        const size_t times = 1 + pick(8);
        for (size_t k = 0; k < times; ++k) s.insert(at, piece);
        break;
      }
      default: {  // splice: the head of one input, the tail of another
        const std::string& other = seeds[pick(seeds.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kivo::testing
