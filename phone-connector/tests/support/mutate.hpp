#pragma once
// Seeded mutations of valid inputs: bytes flipped, cut, repeated and spliced, for the tests
// that feed a reader every kind of damage.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kivo::phone::testing {

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  // One mutation of `in`, drawn from `corpus` for splices.
  std::string mutate(const std::string& in, const std::vector<std::string>& corpus) {
    std::string s = in;
    int rounds = 1 + pick(3);
    for (int r = 0; r < rounds; ++r) {
      switch (pick(6)) {
        case 0:  // flip bits of one byte
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
          break;
        case 1:  // cut the tail or a middle piece
          if (!s.empty()) {
            size_t at = pick(s.size());
            s.erase(at, pick(s.size() - at + 1));
          }
          break;
        case 2:  // repeat a piece
          if (!s.empty()) {
            size_t at = pick(s.size());
            size_t len = 1 + pick(std::min<size_t>(64, s.size() - at));
            std::string piece = s.substr(at, len);
            int times = 1 + pick(4);
            for (int i = 0; i < times; ++i) s.insert(at, piece);
          }
          break;
        case 3:  // splice in a piece of another input
          if (!corpus.empty()) {
            const std::string& other = corpus[pick(corpus.size())];
            if (!other.empty()) {
              size_t from = pick(other.size());
              std::string piece = other.substr(from, 1 + pick(other.size() - from));
              s.insert(pick(s.size() + 1), piece);
            }
          }
          break;
        case 4: {  // a byte of JSON structure or an awkward value
          static const std::string kBytes[] = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u", "\\ud800", "null",
                                               "1e999", "-0", "99999999999999999999", "\x80", "\xff", "\n", "\0"};
          s.insert(pick(s.size() + 1), kBytes[pick(std::size(kBytes))]);
          break;
        }
        default:  // replace one byte by anything
          if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
          break;
      }
    }
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::mt19937_64 rng_;
};

}  // namespace kivo::phone::testing
