#pragma once
// A fixture for the skill, sub-agent and MCP server methods: one host past its handshake whose
// global capability root is a private folder, and a project folder next to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_client.hpp"

namespace kivo::testing {

class CapabilityHostTest : public ::testing::Test {
 protected:
  CapabilityHostTest()
      : agents_dir(std::filesystem::canonical(agents_tmp.path())),
        project(std::filesystem::canonical(project_tmp.path()).string()),
        host(HostOptions{.env = {{"KIVO_DESKTOP_AGENTS_DIR", agents_dir.string()}}}) {}
  void SetUp() override { host.handshake(); }

  void expect_error(const std::string& method, const Json& params, int64_t code, const std::string& message,
                    const std::string& token) {
    Json err = host.call_error(method, params);
    EXPECT_EQ(err["code"], code) << method << " " << params.dump();
    EXPECT_EQ(err["message"], message) << method << " " << params.dump();
    EXPECT_EQ(err["data"]["errorCode"], token) << method << " " << params.dump();
  }
  // The folder of one kind ("skills", "subagents", "servers") at the global level or in the project.
  std::filesystem::path global(const std::string& kind) const { return agents_dir / kind; }
  std::filesystem::path in_project(const std::string& kind) const {
    return std::filesystem::path(project) / ".agents" / kind;
  }
  std::filesystem::path state_file(const std::string& kind) const {
    return host.data_dir() / "agent-capabilities" / (kind + ".json");
  }

  TempDir agents_tmp;
  TempDir project_tmp;
  std::filesystem::path agents_dir;
  std::string project;
  HostProcess host;
};

}  // namespace kivo::testing
