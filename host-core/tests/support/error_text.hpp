#pragma once
// The message of the kivo::Error a call throws, or "no error", for tables of refusals.
#include <string>

#include "support/error.hpp"

namespace kivo::testing {

inline constexpr const char* kNoError = "(no error)";

template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return kNoError;
}

}  // namespace kivo::testing
