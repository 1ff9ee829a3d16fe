#pragma once
// The message of the domain error a call throws, for tests that compare refusal texts.
#include <functional>
#include <string>

#include "support/error.hpp"

namespace kivo::testing {

inline constexpr const char* kNoError = "(no error)";

// The thrown Error's message, or "(no error)" when the call returns.
inline std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return kNoError;
}

}  // namespace kivo::testing
