#pragma once
// The secure random source.
#include <cstddef>
#include <optional>
#include <string>

namespace kivo::phone::random {

// `n` bytes from the system's secure source, or none when it fails.
std::optional<std::string> bytes(size_t n);

}  // namespace kivo::phone::random
