#pragma once
// Seeded mutations of valid input for the tests that every reader of outside input gets:
// bytes flipped, cut, repeated and spliced from another sample.
#include <random>
#include <string>
#include <vector>

namespace kivo::testing {

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  // One mutation of one of the samples (the splice takes its tail from another).
  std::string next(const std::vector<std::string>& samples) {
    std::string s = samples[pick(samples.size())];
    if (s.empty()) return s;
    switch (pick(4)) {
      case 0:  // flip one to three bytes
        for (size_t n = 1 + pick(3); n > 0; --n) s[pick(s.size())] ^= static_cast<char>(1 + pick(255));
        break;
      case 1:  // cut at a random point
        s.resize(pick(s.size()));
        break;
      case 2: {  // repeat a slice
        const size_t at = pick(s.size());
        const size_t len = 1 + pick(s.size() - at);
        s.insert(at, s.substr(at, len));
        break;
      }
      default: {  // splice the tail of another sample
        const std::string& other = samples[pick(samples.size())];
        s.resize(pick(s.size()));
        if (!other.empty()) s += other.substr(pick(other.size()));
        break;
      }
    }
    return s;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

}  // namespace kivo::testing
