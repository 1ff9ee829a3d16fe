// A config sync apply killed half-way is finished by the next start of the host.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host_client.hpp"
#include "scheduled/store.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "sync/apply.hpp"
#include "sync/local_state.hpp"
#include "sync/settings.hpp"
#include "sync_test_vault.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Prepares a data directory in-process with a pending bundle of three tasks, lets a real host
// apply part of it, kills that host and checks that a plain start completes the rest. The
// in-process state and the host processes take turns on the same directory, each in its own block,
// so that one is closed before the next opens it.
sync::PortableEntity task(const char* id) {
  return sync::entity("automation", std::string("automation:") + id, id,
                      Json{{"id", id}, {"title", id}, {"prompt", "p"}, {"cadence", "manual"}}, true, true, false, {});
}

TEST(SyncJournalCrash, KilledDuringApplyThenFinishedAtStart) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  sync::VaultKey key{};
  key.fill(0x5a);
  {
    // A configured device whose sync run stored its bundle as "applying" just before the apply.
    auto state = AppState::open(data);
    sync::StoredConfig config = sync::config_from_input(std::nullopt, Json{{"endpoint", "https://dav.example"}},
                                                        test_vault_header("vault-crash"));
    sync::save_config(state->db->conn(), config);
    // The host process gets the vault key from the secret store, so it must be the same key that
    // encrypts the pending bundle below.
    state->secrets->set(sync::vault_key_ref("vault-crash"), base64::encode(std::string(key.begin(), key.end())));
    sync::PendingBundle bundle;
    bundle.manifest.revision_id = "rev-2";
    bundle.manifest.entities = {task("a"), task("b"), task("c")};
    bundle.local_before = sync::RevisionManifest{};
    bundle.remote_revision_id = "rev-2";
    bundle.journal_state = "applying";
    sync::store_pending(*state, key, bundle);
  }
  const std::map<std::string, std::optional<std::string>> env{{"HOME", home.string()},
                                                              {"KIVO_DESKTOP_AGENTS_DIR", (home / "agents").string()}};
  {
    // Only this copy carries the pause setting; the later start uses the plain environment and
    // runs through.
    auto paused_env = env;
    paused_env[std::string(sync::kApplyPauseEnv)] = "1";
    HostProcess host(HostOptions{.data_dir = data, .env = paused_env});
    const fs::path marker = data / "config-sync" / "apply-paused";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop also ends at the deadline, so the assertion after it decides whether the marker
    // really appeared.
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(marker)) << host.stderr_text();
    // Signal 9 cannot be caught, so the host gets no chance to finish or tidy up.
    host.kill_now(9);
    // The process must be gone before the test opens its database again.
    host.wait_exit();
    fs::remove(marker);
  }
  {
    // Half done: the first task is in, the bundle is still "applying".
    auto state = AppState::open(data);
    EXPECT_TRUE(scheduled::get_task(state->db->conn(), "a"));
    EXPECT_FALSE(scheduled::get_task(state->db->conn(), "b"));
    auto pending = sync::load_pending(*state, key);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->applying());
  }
  {
    HostProcess host(HostOptions{.data_dir = data, .env = env});
    host.handshake();
    EXPECT_EQ(host.finish(), 0) << host.stderr_text();
  }
  auto state = AppState::open(data);
  auto& conn = state->db->conn();
  EXPECT_TRUE(scheduled::get_task(conn, "a"));
  const auto b = scheduled::get_task(conn, "b");
  ASSERT_TRUE(b);
  // The recovered task is present but switched off.
  EXPECT_FALSE(b->enabled);
  EXPECT_TRUE(scheduled::get_task(conn, "c"));
  // A completed apply leaves no pending bundle, stores a base and moves the config to rev-2.
  EXPECT_FALSE(sync::load_pending(*state, key));
  EXPECT_TRUE(sync::load_base(*state, key));
  const auto config = sync::load_config(conn);
  EXPECT_EQ(config->last_revision_id, "rev-2");
  EXPECT_FALSE(config->last_error);
}

}  // namespace
}  // namespace kivo::testing
