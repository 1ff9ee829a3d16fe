/*
 * Fills a string of the requested length through OpenSSL's RAND_bytes; a request for zero bytes
 * succeeds without calling it.
 */
#include "support/random.hpp"

#include <openssl/rand.h>

namespace kivo::phone::random {

std::optional<std::string> bytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return std::nullopt;
  return out;
}

}  // namespace kivo::phone::random
