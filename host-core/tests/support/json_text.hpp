#pragma once
// JSON text read by the host's strict reader, for tables of inputs written as text.
#include <gtest/gtest.h>

#include <string_view>

#include "support/json.hpp"

namespace kivo::testing {

// The value of `text`; a text that does not read fails the test and gives null.
inline Json parse_json(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Json();
}

}  // namespace kivo::testing
