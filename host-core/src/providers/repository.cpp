#include "providers/repository.hpp"

namespace kivo::providers {

bool provider_exists(db::Connection& conn, std::string_view id) {
  auto st = conn.cached("SELECT 1 FROM providers WHERE id = ?1");
  st->bind(1, id);
  return st->step();
}

}  // namespace kivo::providers
