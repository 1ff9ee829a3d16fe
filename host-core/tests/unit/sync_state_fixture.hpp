#pragma once
// A real host state on a private data folder, configured for config sync: stored settings
// naming a vault, the vault key in the secret store, and HOME and the capability root inside
// the folder so global files stay private to the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/settings.hpp"
#include "outbox/line_queue.hpp"
#include "scoped_env.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "support/files.hpp"
#include "sync/crypto.hpp"
#include "sync/local_state.hpp"
#include "sync/settings.hpp"
#include "sync/vault.hpp"
#include "sync_test_vault.hpp"

namespace kivo::testing {

inline sync::StoredConfig test_config(const std::string& vault_id = "vault-1") {
  return sync::config_from_input(std::nullopt, Json{{"endpoint", "https://dav.example/remote.php"}},
                                 test_vault_header(vault_id));
}

class SyncDevice {
 public:
  explicit SyncDevice(const std::filesystem::path& root)
      : root_(root), home_("HOME", (root / "home").c_str()),
        agents_("KIVO_DESKTOP_AGENTS_DIR", (root / "agents").c_str()) {
    std::filesystem::create_directories(root / "home");
    state_ = AppState::open(root / "data");
  }

  AppState& state() { return *state_; }
  db::Connection& conn() { return state_->db->conn(); }
  const std::filesystem::path& root() const { return root_; }

  // Settings and key as a configured device has them.
  sync::StoredConfig configure(const std::string& vault_id = "vault-1") {
    sync::StoredConfig c = test_config(vault_id);
    sync::save_config(conn(), c);
    state_->secrets->set(sync::vault_key_ref(vault_id), base64::encode(std::string(key_.begin(), key_.end())));
    return c;
  }
  sync::StoredConfig config() { return *sync::load_config(conn()); }
  const sync::VaultKey& key() const { return key_; }
  void reopen() {
    state_.reset();
    state_ = AppState::open(root_ / "data");
  }

 private:
  std::filesystem::path root_;
  ScopedEnv home_;
  ScopedEnv agents_;
  std::unique_ptr<AppState> state_;
  sync::VaultKey key_ = [] {
    sync::VaultKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 7 + 1);
    return k;
  }();
};

// One configured device on a real host state: its own data folder and line queue; HOME is
// the test's.
class SyncPeer {
 public:
  SyncPeer(const std::filesystem::path& data, const std::string& endpoint,
           sync::RemoteMode mode = sync::RemoteMode::strict)
      : shared_(std::make_shared<SharedState>(AppState::open(data))), queue_(std::make_shared<outbox::LineQueue>()),
        sender_(queue_) {
    auto g = shared_->lock();
    config_ = test_config("vault-1");
    config_.endpoint = endpoint;
    config_.remote_mode = mode;
    sync::save_config(g->db->conn(), config_);
    sync::VaultKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i * 5 + 3);
    g->secrets->set(sync::vault_key_ref("vault-1"), base64::encode(std::string(k.begin(), k.end())));
  }
  SharedState& shared() { return *shared_; }
  const outbox::LineSender& sender() const { return sender_; }
  sync::StoredConfig config() {
    auto g = shared_->lock();
    return *sync::load_config(g->db->conn());
  }
  void edit(const std::function<void(sync::StoredConfig&)>& f) {
    auto g = shared_->lock();
    sync::StoredConfig c = *sync::load_config(g->db->conn());
    f(c);
    sync::save_config(g->db->conn(), c);
  }
  void set_theme(const std::string& theme) {
    auto g = shared_->lock();
    Json s = db::get_setting(g->db->conn(), db::kAppSettingsKey).value_or(Json::object());
    s["theme"] = theme;
    db::set_setting(g->db->conn(), db::kAppSettingsKey, s);
  }
  std::string theme() {
    auto g = shared_->lock();
    auto s = db::get_setting(g->db->conn(), db::kAppSettingsKey);
    return s && s->contains("theme") ? (*s)["theme"].get<std::string>() : "";
  }
  // The params of the queued "configSync.changed" notifications, in order, left in the queue.
  std::vector<Json> changed_states() {
    std::vector<Json> out;
    std::lock_guard lk(queue_->mu);
    for (const auto& line : queue_->lines) {
      Json v = Json::parse(line);
      if (v["method"] == "configSync.changed") out.push_back(v["params"]);
    }
    return out;
  }
  // The methods of the queued notifications, taken out of the queue.
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    std::lock_guard lk(queue_->mu);
    for (const auto& line : queue_->lines) out.push_back(Json::parse(line)["method"].get<std::string>());
    queue_->lines.clear();
    return out;
  }

 private:
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<outbox::LineQueue> queue_;
  outbox::LineSender sender_;
  sync::StoredConfig config_;
};

// A private folder removed at the end of the test.
class SyncTempRoot : public ::testing::Test {
 protected:
  SyncTempRoot()
      : root_(std::filesystem::canonical(
            files::make_private_temp_dir(std::filesystem::temp_directory_path(), "kivo-sync-local-"))) {}
  ~SyncTempRoot() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

}  // namespace kivo::testing
