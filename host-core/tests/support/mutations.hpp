#pragma once
// Seeded mutations of valid inputs, for tests of readers of outside input: bytes flipped, the
// text cut, a slice repeated, two inputs spliced. The same seed gives the same inputs.
#include <random>
#include <string>
#include <vector>

namespace kivo::testing {

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // One mutation of `base`; `other` is the partner of a splice.
  std::string mutate(const std::string& base, const std::string& other) {
    std::string s = base;
    switch (pick(4)) {
      case 0: {  // a few bytes flipped to any value
        const size_t n = 1 + pick(3);
        for (size_t i = 0; i < n && !s.empty(); ++i) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      }
      case 1:  // cut short
        s.resize(pick(s.size() + 1));
        break;
      case 2: {  // a slice repeated in place, up to a few times
        if (s.empty()) break;
        const size_t from = pick(s.size());
        const size_t len = 1 + pick(std::min<size_t>(s.size() - from, 64));
        const std::string slice = s.substr(from, len);
        const size_t times = 1 + pick(4);
        for (size_t i = 0; i < times; ++i) s.insert(from, slice);
        break;
      }
      default:  // the head of one joined to the tail of the other
        s = base.substr(0, pick(base.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
    }
    return s;
  }

  // `count` mutations of inputs drawn from `seeds`, sometimes mutated twice.
  std::vector<std::string> corpus(const std::vector<std::string>& seeds, size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const std::string& a = seeds[pick(seeds.size())];
      const std::string& b = seeds[pick(seeds.size())];
      std::string m = mutate(a, b);
      if (pick(3) == 0) m = mutate(m, a);
      out.push_back(std::move(m));
    }
    return out;
  }

  // `base` with one of `tokens` put in at a random place: the structure bytes or awkward values
  // of a format, which plain byte damage rarely hits.
  std::string insert(const std::string& base, const std::vector<std::string>& tokens) {
    std::string s = base;
    if (!tokens.empty()) s.insert(pick(s.size() + 1), tokens[pick(tokens.size())]);
    return s;
  }

  size_t pick(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace kivo::testing
