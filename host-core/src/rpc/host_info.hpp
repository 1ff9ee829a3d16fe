#pragma once
// What the host says of itself, the same wherever it is reported.
#include <array>
#include <cstdint>
#include <string_view>

namespace kivo::rpc {

inline constexpr uint32_t kProtocolVersion = 11;
inline constexpr std::string_view kHostVersion = "0.25.2";
inline constexpr std::string_view kHostName = "kivo-desktop-host-core";
inline constexpr std::array<std::string_view, 12> kCapabilities{
    "tools",   "sessions",  "providers", "secrets", "plugins", "permissions",
    "scheduled", "artifacts", "plans",   "search",  "turns",   "notifications"};

}  // namespace kivo::rpc
