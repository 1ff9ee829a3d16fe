#pragma once
// The device id the marketplace sends: SHA-256 of "kivo-desktop.device.v1:" and the machine's
// host UUID (on Linux /etc/machine-id, else /var/lib/dbus/machine-id), or, without one, a
// random id kept in {data}/plugins/market/device.json. Computed once per process.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::plugins {

std::string derive_device_id(std::optional<std::string_view> host_uuid, const std::filesystem::path& data_dir);
// The machine's host UUID as 32 lower-case hex digits, or nullopt.
std::optional<std::string> host_uuid();
std::string device_id(const std::filesystem::path& data_dir);

}  // namespace kivo::plugins
