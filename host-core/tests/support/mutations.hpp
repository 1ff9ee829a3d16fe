#pragma once
// Seeded mutations of valid inputs, for the tests that feed damaged text to a reader: bytes
// flipped, the text cut, a piece repeated, and two inputs spliced together.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kivo::testing {

inline std::vector<std::string> mutations(const std::vector<std::string>& valid, uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string s = valid[pick(valid.size())];
    switch (i % 4) {
      case 0:  // flip one to three bytes
        for (size_t k = 0, n = 1 + pick(3); k < n && !s.empty(); ++k) s[pick(s.size())] ^= static_cast<char>(1 + pick(255));
        break;
      case 1:  // cut
        s.resize(pick(s.size() + 1));
        break;
      case 2: {  // repeat a piece in place
        const size_t at = pick(s.size() + 1);
        const size_t len = pick(s.size() - at + 1);
        s.insert(at, s.substr(at, len));
        break;
      }
      default: {  // splice: the head of one input, the tail of another
        const std::string& other = valid[pick(valid.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kivo::testing
