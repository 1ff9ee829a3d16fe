// The configSync error mapping and the adoption of a remote vault header.
#include <gtest/gtest.h>

#include "rpc/config_sync_rpc.hpp"
#include "sync/handlers.hpp"
#include "error_text.hpp"
#include "sync_test_vault.hpp"

namespace kivo::sync {
namespace {

// The token is the text before the first colon, trimmed but compared with its case. Text without a
// colon becomes INTERNAL, and an unknown or empty token is passed on with the general code 1000.
TEST(ConfigSyncRpcErr, TokenPicksTheCode) {
  struct Case {
    const char* text;
    int64_t code;
    const char* token;
  };
  const Case cases[] = {{"CONFIG_SYNC_REMOTE: remote vault header is missing", 1000, "CONFIG_SYNC_REMOTE"},
                        {"CONFIG_SYNC_CONFLICT: approval digest is stale", 1008, "CONFIG_SYNC_CONFLICT"},
                        {"CONFIG_SYNC_LOCKED: backup vault is locked", 1001, "CONFIG_SYNC_LOCKED"},
                        {"CONFIG_SYNC_CRYPTO: authentication failed", 1002, "CONFIG_SYNC_CRYPTO"},
                        {"CONFIG_SYNC_SECURITY: x", 1003, "CONFIG_SYNC_SECURITY"},
                        {"CONFIG_SYNC_DEPENDENCY: defaultProviderId references missing provider p; approve that "
                         "provider first",
                         1002, "CONFIG_SYNC_DEPENDENCY"},
                        {"decode remote vault header", 1000, "INTERNAL"},
                        {" CONFIG_SYNC_CONFLICT : spaced", 1008, "CONFIG_SYNC_CONFLICT"},
                        {": empty", 1000, ""},
                        {"config_sync_locked: case", 1000, "config_sync_locked"}};
  for (const auto& c : cases) {
    // The error also carries a cause, which must not show up in the message sent to the client.
    const auto e = rpc::config_sync_rpc_err(Error(c.text, {"a cause"}));
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.message, c.text);
    EXPECT_EQ((*e.data)["errorCode"], c.token) << c.text;
  }
}

TEST(ConfigSyncAdopt, WithoutPasswordOnlyAnIdenticalWrapReplacesTheHeader) {
  StoredConfig config;
  config.vault_id = "v";
  config.vault_header = testing::test_vault_header("v");
  // A recognizable fill, so a key that was replaced would show in its first byte.
  VaultKey key{};
  key.fill(7);
  VaultHeader other = config.vault_header;
  // Same vault id, different wrap: without a password the call leaves header and key alone and
  // raises no error. A header of another vault id, tried below, fails as locked instead.
  other.wrapped_key = "BBBB";
  adopt_remote_vault(key, config, other, "");
  EXPECT_EQ(config.vault_header.wrapped_key, "AAAA");
  EXPECT_EQ(key[0], 7);
  EXPECT_EQ(testing::error_of([&] { adopt_remote_vault(key, config, testing::test_vault_header("w"), ""); }),
            "CONFIG_SYNC_LOCKED: enter the vault password to open this backup");
  // The throwaway header of configSync.test is random every time.
  EXPECT_NE(throwaway_header("a").wrapped_key, throwaway_header("a").wrapped_key);
}

}  // namespace
}  // namespace kivo::sync
