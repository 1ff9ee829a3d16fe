#pragma once
// Seeded mutations of valid inputs for reader tests: bytes flipped, cut, repeated and spliced.
#include <random>
#include <string>
#include <vector>

namespace kivo::testing {

// One mutation of `input`, drawn from `rng`; `donors` supply spliced-in pieces.
inline std::string mutate(const std::string& input, std::mt19937_64& rng, const std::vector<std::string>& donors = {}) {
  std::string s = input;
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  switch (rng() % 5) {
    case 0:  // flip a byte
      if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
      break;
    case 1:  // cut at a point
      s.resize(pick(s.size() + 1));
      break;
    case 2: {  // repeat a span
      const size_t at = pick(s.size() + 1);
      const size_t len = pick(s.size() - at + 1);
      s.insert(at, s.substr(at, len));
      break;
    }
    case 3: {  // splice a piece of a donor in
      if (donors.empty()) break;
      const std::string& d = donors[pick(donors.size())];
      const size_t from = pick(d.size() + 1);
      const std::string piece = d.substr(from, pick(d.size() - from + 1));
      s.insert(pick(s.size() + 1), piece);
      break;
    }
    default: {  // drop a span
      const size_t at = pick(s.size() + 1);
      s.erase(at, pick(s.size() - at + 1));
      break;
    }
  }
  return s;
}

}  // namespace kivo::testing
