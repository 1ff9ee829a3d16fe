// configSync.changePassword against the in-memory WebDAV server: the refusals a real server
// cannot be made to produce on cue (a header replaced before the change, between the reads or
// between read and write, a header that vanishes after the write, no strong ETag, another vault
// or another key on the server), the header another device wrote kept only with its proof, the
// proof written before the header, and the writes of both layout modes.
#include <gtest/gtest.h>

#include <atomic>

#include "fake_webdav.hpp"
#include "scoped_env.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "sync/crypto.hpp"
#include "sync/header_proof.hpp"
#include "sync/local_state.hpp"
#include "sync/password_change.hpp"
#include "sync/settings.hpp"
#include "sync/vault.hpp"
#include "error_text.hpp"
#include "sync_state_fixture.hpp"

namespace kivo::sync {
namespace {

using testing::error_of;

constexpr const char* kOld = "old password";
constexpr const char* kNew = "new password";
constexpr const char* kHeaderPath = "/dav/header";
constexpr const char* kChanged = "CONFIG_SYNC_CONFLICT: remote vault header changed while changing password";
// A wrong password: the crypto refusal, whatever its wording.
constexpr const char* kCrypto = "CONFIG_SYNC_CRYPTO:";

bool same_refusal(const std::string& actual, std::string_view expected) {
  return expected == kCrypto ? actual.starts_with(kCrypto) : actual == expected;
}

class PasswordChange : public testing::SyncTempRoot {
 public:  // the case tables arrange the server through a reference to the fixture
  PasswordChange() : home_("HOME", (root_ / "home").c_str()), agents_("KIVO_DESKTOP_AGENTS_DIR", (root_ / "agents").c_str()) {
    std::filesystem::create_directories(root_ / "home");
    shared_ = std::make_shared<SharedState>(AppState::open(root_ / "data"));
  }
  // A configured device whose vault header is also on the server.
  void configure(RemoteMode mode = RemoteMode::strict) {
    const CreatedVault v = create_vault(kOld, "vault-1");
    key_ = v.key;
    header_ = v.header;
    auto g = shared_->lock();
    StoredConfig c = config_from_input(std::nullopt, Json{{"endpoint", dav_.base_url() + "/dav"}, {"deviceLabel", "d"}},
                                       v.header);
    c.vault_id = "vault-1";
    c.remote_mode = mode;
    save_config(g->db->conn(), c);
    g->secrets->set(vault_key_ref("vault-1"), vault_key_to_b64(v.key));
    dav_.put_object(kHeaderPath, write_vault_header(v.header));
  }
  StoredConfig config() {
    auto g = shared_->lock();
    return *load_config(g->db->conn());
  }
  std::string change(const Json& params = Json{{"currentPassword", kOld}, {"newPassword", kNew}}) {
    return error_of([&] { change_password(*shared_, params); });
  }
  // What another device's change leaves on the server: its header, and its proof when `proven`.
  std::string changed_elsewhere(const std::string& password, bool proven) {
    const std::string bytes = write_vault_header(rewrap_vault(header_, key_, password));
    if (proven) put_proof(bytes, write_vault_header(header_));
    return bytes;
  }
  void put_proof(const std::string& bytes, const std::string& replaces) {
    HeaderProof proof;
    proof.device_id = "another-device";
    proof.header = bytes;
    proof.replaces = replaces;
    const std::string id = header_proof_id(key_, bytes);
    dav_.put_object(proof_path(id), encrypt_with_key(key_, "header-proof/" + id, "vault-1", write_header_proof(proof)));
  }
  static std::string proof_path(const std::string& id) { return "/dav/vault/vault-1/header-proofs/" + id; }

  testing::ScopedEnv home_;
  testing::ScopedEnv agents_;
  testing::FakeWebDav dav_;
  std::shared_ptr<SharedState> shared_;
  VaultKey key_{};
  VaultHeader header_;
};

TEST_F(PasswordChange, StrictModeReplacesTheHeaderUnderItsETag) {
  configure();
  ASSERT_EQ(change(), testing::kNoError);
  const VaultHeader stored = config().vault_header;
  EXPECT_NE(stored, header_);
  EXPECT_NE(stored.kdf.salt, header_.kdf.salt);
  EXPECT_EQ(stored.vault_id, "vault-1");
  EXPECT_EQ(dav_.object(kHeaderPath), write_vault_header(stored));
  EXPECT_EQ(unlock_vault(stored, kNew), key_);
  EXPECT_TRUE(same_refusal(error_of([&] { unlock_vault(stored, kOld); }), kCrypto));
  bool guarded = false;
  for (const auto& r : dav_.server().requests()) {
    if (r.method == "PUT" && r.target == kHeaderPath) guarded = r.has_header("if-match");
  }
  EXPECT_TRUE(guarded);
  // The proof went first, named by the new header's keyed id, into a collection of its own.
  const std::string bytes = write_vault_header(stored);
  const std::string id = header_proof_id(key_, bytes);
  std::vector<std::string> writes;
  for (const auto& r : dav_.server().requests()) {
    if (r.method == "PUT") writes.push_back(r.target);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{proof_path(id), kHeaderPath}));
  EXPECT_TRUE(dav_.has_collection("/dav/vault/vault-1/header-proofs"));
  const auto sealed = dav_.object(proof_path(id));
  ASSERT_TRUE(sealed.has_value());
  const auto proof = read_header_proof(decrypt_with_key(key_, "header-proof/" + id, "vault-1", *sealed));
  ASSERT_TRUE(proof.has_value()) << proof.error();
  EXPECT_EQ(proof->device_id, config().device_id);
  EXPECT_EQ(proof->header, bytes);
  EXPECT_EQ(proof->replaces, write_vault_header(header_));
  // The key in the secret store is untouched.
  auto g = shared_->lock();
  EXPECT_EQ(local_vault_key(*g->secrets, *load_config(g->db->conn())), key_);
}

TEST_F(PasswordChange, AppendOnlyModeWritesPlainlyAndReadsBack) {
  configure(RemoteMode::append_only);
  // A server that gives no ETags, and makes collections only when asked with the trailing "/".
  dav_.set_options(testing::FakeDavOptions{.etag = testing::FakeDavOptions::Etag::none, .mkcol_needs_slash = true});
  ASSERT_EQ(change(), testing::kNoError);
  EXPECT_EQ(unlock_vault(config().vault_header, kNew), key_);
  for (const auto& r : dav_.server().requests()) {
    if (r.method == "PUT") { EXPECT_FALSE(r.has_header("if-match") || r.has_header("if-none-match")); }
  }
}

// Two devices changing the password at once make the proofs' collection at once; Apache refuses
// the MKCOL that lost with 403, although the collection is there.
TEST_F(PasswordChange, AProofCollectionMadeElsewhereAtTheSameMomentIsUsed) {
  configure(RemoteMode::append_only);
  testing::FakeDavOptions o;
  o.intercept = [this](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (r.method != "MKCOL" || !r.target.ends_with("/header-proofs/") || dav_.has_collection(r.target)) {
      return std::nullopt;
    }
    dav_.add_collection(r.target);
    return testing::FakeResponse{403, {}, ""};
  };
  dav_.set_options(o);
  ASSERT_EQ(change(), testing::kNoError);
  EXPECT_EQ(unlock_vault(config().vault_header, kNew), key_);
  EXPECT_TRUE(dav_.object(proof_path(header_proof_id(key_, write_vault_header(config().vault_header)))));
}

TEST_F(PasswordChange, RefusalsLeaveTheStoredHeader) {
  struct Case {
    const char* name;
    std::function<void(PasswordChange&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"no header on the server", [](PasswordChange& t) { t.dav_.remove_object(kHeaderPath); },
       "CONFIG_SYNC_REMOTE: remote vault header is missing"},
      {"an undecodable header", [](PasswordChange& t) { t.dav_.put_object(kHeaderPath, "{not json"); },
       "decode remote vault header"},
      {"another vault on the server",
       [](PasswordChange& t) { t.dav_.put_object(kHeaderPath, write_vault_header(create_vault(kOld, "vault-2").header)); },
       "CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault"},
      {"the same vault id wrapping another key",
       [](PasswordChange& t) { t.dav_.put_object(kHeaderPath, write_vault_header(create_vault(kOld, "vault-1").header)); },
       "CONFIG_SYNC_CONFLICT: local and remote vault keys do not match"},
      // The password opens this device's copy: the header changed elsewhere. Nothing shows
      // that a holder of the key changed it, so this device keeps its own.
      {"the server's header under another password, without a proof",
       [](PasswordChange& t) { t.dav_.put_object(kHeaderPath, t.changed_elsewhere("someone else's", false)); },
       kChanged},
      {"no strong ETag in strict mode",
       [](PasswordChange& t) { t.dav_.set_options(testing::FakeDavOptions{.etag = testing::FakeDavOptions::Etag::weak}); },
       "CONFIG_SYNC_UNSUPPORTED: remote vault header does not expose a strong ETag"},
      {"replaced between read and write",
       [](PasswordChange& t) {
         testing::FakeDavOptions o;
         o.intercept = [](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
           if (r.method == "PUT" && r.target == kHeaderPath) return testing::FakeResponse{412, {}, ""};
           return std::nullopt;
         };
         t.dav_.set_options(o);
       },
       "CONFIG_SYNC_CONFLICT: remote vault header changed while changing password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dav_.set_options({});
    configure();
    c.arrange(*this);
    const std::string error = change();
    EXPECT_TRUE(same_refusal(error, c.error)) << error;
    EXPECT_EQ(config().vault_header, header_);
  }
}

// The proof goes before the header: a server that refuses the proof never holds a header
// without one, and this device keeps its password.
TEST_F(PasswordChange, AProofTheServerRefusesLeavesTheHeaderAsItWas) {
  for (const RemoteMode mode : {RemoteMode::strict, RemoteMode::append_only}) {
    SCOPED_TRACE(mode == RemoteMode::strict ? "strict" : "appendOnly");
    dav_.set_options({});
    configure(mode);
    const std::string before = *dav_.object(kHeaderPath);
    testing::FakeDavOptions o;
    o.intercept = [](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
      if (r.method == "PUT" && r.target.find("/header-proofs/") != std::string::npos) {
        return testing::FakeResponse{507, {}, ""};
      }
      return std::nullopt;
    };
    dav_.set_options(o);
    const std::string error = change();
    EXPECT_TRUE(error.starts_with("CONFIG_SYNC_QUOTA:")) << error;
    EXPECT_EQ(*dav_.object(kHeaderPath), before);
    EXPECT_EQ(config().vault_header, header_);
  }
}

TEST_F(PasswordChange, ReadBackFailures) {
  // After the write the server answers the header's read with something else.
  struct Case {
    const char* name;
    std::function<std::string(PasswordChange&)> served;  // empty: missing
    const char* error;
  };
  const Case cases[] = {
      {"gone", [](PasswordChange&) { return std::string(); },
       "CONFIG_SYNC_REMOTE: remote vault header disappeared after password change"},
      {"another vault",
       [](PasswordChange& t) {
         VaultHeader h = rewrap_vault(t.header_, t.key_, kNew);
         h.vault_id = "vault-9";
         return write_vault_header(h);
       },
       "CONFIG_SYNC_CONFLICT: remote vault changed while changing password"},
      // Another header than the one written is one another device wrote: no key derivation
      // tells more.
      {"another key",
       [](PasswordChange&) { return write_vault_header(create_vault(kNew, "vault-1").header); }, kChanged},
      {"not a header", [](PasswordChange&) { return std::string("[]"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dav_.set_options({});
    configure();
    const std::string served = c.served(*this);
    auto written = std::make_shared<std::atomic<bool>>(false);
    testing::FakeDavOptions o;
    o.intercept = [written, served](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
      if (r.target != kHeaderPath) return std::nullopt;
      if (r.method == "PUT") {
        written->store(true);
        return std::nullopt;
      }
      if (r.method == "GET" && written->load()) {
        if (served.empty()) return testing::FakeResponse{404, {}, ""};
        return testing::FakeResponse{200, {{"ETag", "\"x\""}}, served};
      }
      return std::nullopt;
    };
    dav_.set_options(o);
    const std::string error = change();
    if (c.error) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error, testing::kNoError);  // the decoder's own text, without the context phrase
      EXPECT_NE(error, "decode remote vault header");
    }
    // The server already holds the new header; this device still keeps the old one.
    EXPECT_EQ(config().vault_header, header_);
  }
}

TEST_F(PasswordChange, ParameterChecksComeBeforeAnyRequest) {
  configure();
  dav_.server().clear_requests();
  struct Case {
    Json params;
    const char* error;
  };
  const Case cases[] = {
      {Json::object(), "CONFIG_SYNC_INVALID: current backup password is required"},
      {Json{{"currentPassword", nullptr}, {"newPassword", kNew}}, "CONFIG_SYNC_INVALID: current backup password is required"},
      {Json{{"currentPassword", kOld}}, "CONFIG_SYNC_INVALID: new backup password is required"},
      {Json{{"currentPassword", kOld}, {"newPassword", "7 bytes"}},
       "CONFIG_SYNC_INVALID: new backup password must be at least 8 characters"},
      {Json{{"currentPassword", kOld}, {"newPassword", "new password\n"}},
       "CONFIG_SYNC_INVALID: new backup password must not begin or end with white space"},
      {Json{{"currentPassword", kOld}, {"newPassword", "\xe3\x80\x80new password"}},  // ideographic space
       "CONFIG_SYNC_INVALID: new backup password must not begin or end with white space"},
      {Json::array({kOld, kNew}), "CONFIG_SYNC_INVALID: current backup password is required"},
  };
  for (const auto& c : cases) {
    const std::string error = change(c.params);
    EXPECT_TRUE(same_refusal(error, c.error)) << c.params.dump() << ": " << error;
  }
  EXPECT_TRUE(dav_.server().requests().empty());
  EXPECT_EQ(config().vault_header, header_);

  // A wrong current password is tried on the server's header, and writes nothing.
  EXPECT_EQ(change(Json{{"currentPassword", "wrong password"}, {"newPassword", kNew}}),
            "CONFIG_SYNC_CRYPTO: authentication failed");
  for (const auto& r : dav_.server().requests()) EXPECT_NE(r.method, "PUT") << r.target;
  EXPECT_EQ(config().vault_header, header_);

  // Exactly 8 bytes, and blanks inside the password, are fine.
  EXPECT_EQ(change(Json{{"currentPassword", kOld}, {"newPassword", "8 bytes!"}}), testing::kNoError);
  EXPECT_EQ(change(Json{{"currentPassword", "8 bytes!"}, {"newPassword", "in between"}}), testing::kNoError);

}

// Another device changed the password before this change read the header, while its key
// derivation ran, or between its write and the read-back: the right current password is told
// what happened, and the header another device wrote is kept when its proof shows that a holder
// of the vault key wrote it.
TEST_F(PasswordChange, AChangeElsewhereIsToldAndItsHeaderKeptWithItsProof) {
  enum class When { before, during_derivation, after_write };
  struct Case {
    const char* name;
    When when;
    bool proven;
  };
  const Case cases[] = {
      {"before, with a proof", When::before, true},
      {"while the key was derived, with a proof", When::during_derivation, true},
      {"while the key was derived, without one", When::during_derivation, false},
      {"after the write, with a proof", When::after_write, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dav_.set_options({});
    configure();
    const std::string other = changed_elsewhere("someone else's", c.proven);
    if (c.when == When::before) {
      dav_.put_object(kHeaderPath, other);
    } else {
      // The header lands once this change has read it, or once it has written its own.
      auto reads = std::make_shared<std::atomic<int>>(0);
      testing::FakeDavOptions o;
      o.intercept = [this, reads, other, c](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
        if (r.target != kHeaderPath) return std::nullopt;
        const bool lands = c.when == When::during_derivation ? r.method == "GET" && ++*reads == 2 : r.method == "PUT";
        if (!lands) return std::nullopt;
        dav_.put_object(kHeaderPath, other);
        if (r.method == "PUT") return testing::FakeResponse{204, {}, ""};
        return std::nullopt;
      };
      dav_.set_options(o);
    }
    EXPECT_EQ(change(), kChanged);
    const std::string header_puts = [&] {
      std::string out;
      for (const auto& r : dav_.server().requests()) {
        if (r.method == "PUT" && r.target == kHeaderPath) out += "PUT ";
      }
      return out;
    }();
    EXPECT_EQ(header_puts, c.when == When::after_write ? "PUT " : "");
    EXPECT_EQ(*dav_.object(kHeaderPath), other);
    EXPECT_EQ(write_vault_header(config().vault_header), c.proven ? other : write_vault_header(header_));
    dav_.server().clear_requests();
  }
}

TEST_F(PasswordChange, AnUnconfiguredDeviceIsRefused) {
  EXPECT_EQ(change(), "CONFIG_SYNC_INVALID: sync is not configured");
}

}  // namespace
}  // namespace kivo::sync
