#pragma once
// Start-up of the JSON-RPC host: logging, the data directory, the state, the sweeps, the loop.
#include <expected>
#include <filesystem>
#include <optional>

#include "support/error.hpp"

namespace kivo {

// KIVO_DESKTOP_DATA_DIR when set to valid UTF-8 (used unchanged, even empty), else
// ".kivo-desktop" under the home directory, or under "." when there is none.
std::filesystem::path choose_data_dir();

// Creates the data directory and the folders the host keeps in it; the first failure is
// thrown with the operating system's text.
void create_data_layout(const std::filesystem::path& data_dir);

// Runs the host until its input ends. Returns the process exit status.
int run_host(int argc, char** argv);

}  // namespace kivo
