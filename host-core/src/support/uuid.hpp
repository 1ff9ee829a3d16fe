#pragma once
// Random identifiers in the hyphenated 8-4-4-4-12 form.
#include <string>
#include <string_view>

namespace kivo::uuid {

// A random version-4 UUID in lower case. Throws kivo::Error if the system RNG fails.
std::string new_v4();

// True for 36 characters of hex digits (either case) with hyphens at 8, 13, 18 and 23.
bool is_uuid(std::string_view text);

}  // namespace kivo::uuid
