#pragma once
// Seeded mutations of valid inputs, for the tests that every reader of outside input gets: each
// mutant is a valid sample with bytes flipped, cut, repeated or spliced with another sample.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // One mutant of a sample drawn from `samples` (1 to 4 edits on top of each other).
  std::string next(const std::vector<std::string>& samples) {
    std::string s = samples[pick(samples.size())];
    const size_t edits = 1 + pick(4);
    for (size_t i = 0; i < edits; ++i) edit(s, samples);
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void edit(std::string& s, const std::vector<std::string>& samples) {
    switch (pick(6)) {
      case 0:  // flip one bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // replace a byte with one of the characters that steer a JSON reader
        if (!s.empty()) s[pick(s.size())] = "{}[]\",:\\0-.e \x80\xff"[pick(16)];
        break;
      case 2:  // cut at a point
        s.resize(pick(s.size() + 1));
        break;
      case 3: {  // remove a slice
        const size_t at = pick(s.size() + 1);
        s.erase(at, pick(s.size() - at + 1));
        break;
      }
      case 4: {  // repeat a slice in place
        const size_t at = pick(s.size() + 1);
        const std::string slice = s.substr(at, pick(s.size() - at + 1));
        s.insert(at, slice);
        break;
      }
      default: {  // splice: our head, another sample's tail
        const std::string& other = samples[pick(samples.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
};

}  // namespace kivo::testing
