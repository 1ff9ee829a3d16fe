#pragma once
// The text of the domain error a call throws, for tests that compare refusals word for word.
#include <functional>
#include <string>

#include "support/error.hpp"

namespace kivo::testing {

inline constexpr const char* kNoError = "(no error)";

// The outermost message of the kivo::Error that `fn` throws, or "(no error)" when it returns.
inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return kNoError;
}

}  // namespace kivo::testing
