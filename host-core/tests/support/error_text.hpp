#pragma once
// The message of the kivo::Error a call throws, for tests that compare error texts.
#include <functional>
#include <string>

#include "support/error.hpp"

namespace kivo::testing {

// "" when `fn` throws no kivo::Error.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return {};
}

}  // namespace kivo::testing
