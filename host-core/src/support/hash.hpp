#pragma once
// Digests as lower-case hex, through OpenSSL EVP.
#include <string>
#include <string_view>

struct evp_md_ctx_st;
struct evp_md_st;

namespace kivo::hash {

// OpenSSL's SHA-256, fetched once for the process.
const evp_md_st* sha256_method();

// Lower-case hex of arbitrary bytes.
std::string hex_lower(std::string_view bytes);

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// Incremental SHA-256 for input that arrives in parts. After finish_hex the object starts
// over, so it can hash the next input.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  std::string finish_hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace kivo::hash
