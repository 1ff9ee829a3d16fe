// Header proofs: the record (its exact bytes, what the reader refuses, seeded mutations of it)
// and how a header on the in-memory server is judged against the one a device holds, through
// the proofs the server holds.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_webdav.hpp"
#include "mutations.hpp"
#include "sync/crypto.hpp"
#include "sync/header_proof.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {
namespace {

HeaderProof proof_sample() {
  HeaderProof p;
  p.device_id = "device-a";
  p.header = R"({"format":"kivo-desktop-config-vault","version":2,"vaultId":"v"})";
  p.replaces = R"({"format":"kivo-desktop-config-vault","version":2,"vaultId":"v","x":"\u00e9"})";
  return p;
}

TEST(SyncHeaderProof, WritesItsKeysInOrderAndReadsBack) {
  const HeaderProof p = proof_sample();
  const std::string bytes = write_header_proof(p);
  EXPECT_EQ(bytes, R"({"format":"kivo-desktop-config-header-proof","version":1,"deviceId":"device-a","header":)"
                   R"("{\"format\":\"kivo-desktop-config-vault\",\"version\":2,\"vaultId\":\"v\"}","replaces":)"
                   R"("{\"format\":\"kivo-desktop-config-vault\",\"version\":2,\"vaultId\":\"v\",\"x\":\"\\u00e9\"}"})");
  const auto back = read_header_proof(bytes);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(proof_of(bytes, p.header), p);
  // Keys in any order, and a key it does not know, read too; so does the positional form.
  EXPECT_EQ(proof_of(R"({"replaces":"r","header":"h","deviceId":"d","version":1,"extra":[1],)"
                     R"("format":"kivo-desktop-config-header-proof"})",
                     "h")
                .value_or(HeaderProof{})
                .replaces,
            "r");
  EXPECT_TRUE(proof_of(R"(["kivo-desktop-config-header-proof",1,"d","h","r"])", "h"));
}

TEST(SyncHeaderProof, RefusesWhatIsNotAProofOfTheseBytes) {
  const std::string good = write_header_proof(proof_sample());
  const std::string header = proof_sample().header;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a key given twice", R"({"format":"kivo-desktop-config-header-proof","version":1,"deviceId":"d",)"
                            R"("deviceId":"e","header":"h","replaces":"r"})"},
      {"a version as text", R"({"format":"kivo-desktop-config-header-proof","version":"1","deviceId":"d",)"
                            R"("header":"h","replaces":"r"})"},
      {"a negative version", R"({"format":"kivo-desktop-config-header-proof","version":-1,"deviceId":"d",)"
                             R"("header":"h","replaces":"r"})"},
      {"a header that is no text", R"({"format":"kivo-desktop-config-header-proof","version":1,"deviceId":"d",)"
                                   R"("header":{"a":1},"replaces":"r"})"},
      {"no replaces", R"({"format":"kivo-desktop-config-header-proof","version":1,"deviceId":"d","header":"h"})"},
      {"text after the value", good + "x"},
      {"a second value", good + good},
      {"a short positional form", R"(["kivo-desktop-config-header-proof",1,"d","h"])"},
      {"not JSON", "{not json"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_header_proof(c.text).has_value()) << c.name;
    EXPECT_FALSE(proof_of(c.text, "h").has_value()) << c.name;
  }
  // Reads, but proves nothing here.
  HeaderProof other = proof_sample();
  other.format = "kivo-desktop-config-vault";
  EXPECT_FALSE(proof_of(write_header_proof(other), header));
  other = proof_sample();
  other.version = 2;
  EXPECT_FALSE(proof_of(write_header_proof(other), header));
  EXPECT_FALSE(proof_of(good, header + " "));
  EXPECT_FALSE(proof_of(good, proof_sample().replaces));
}

TEST(SyncHeaderProof, MutatedProofsAreReadOrRefused) {
  const HeaderProof p = proof_sample();
  const std::string object = write_header_proof(p);
  const std::string positional = R"(["kivo-desktop-config-header-proof",1,"device-a","h","r"])";
  testing::Mutator mutator(20270113);
  size_t proved = 0;
  std::vector<std::string> inputs = mutator.corpus({object, positional}, 4000);
  for (int i = 0; i < 500; ++i) inputs.push_back(mutator.insert(object, {"\"", "\\", "{", "}", "[", ",", ":", "\\u0000", "1e3", "null"}));
  for (const auto& input : inputs) {
    const auto read = read_header_proof(input);
    if (const auto proof = proof_of(input, p.header)) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(proof->header, p.header);
      EXPECT_EQ(proof->format, kHeaderProofFormat);
      EXPECT_EQ(proof->version, kHeaderProofVersion);
      ++proved;
    }
  }
  EXPECT_GT(proved, 0u);
}

// Headers and their proofs on a real loopback server, judged as a device holding `held` would.
class SyncHeaderJudge : public ::testing::Test {
 public:  // the case tables arrange the server through a reference to the fixture
  SyncHeaderJudge() {
    WebDavConfig c;
    c.endpoint = dav_.base_url() + "/dav";
    c.allow_http = true;
    t_.emplace(WebDavTransport::create(c));
    vault_.vault_id = "vault-1";
  }
  // The proof of `header`, sealed under `key` and stored under the name of `named` (by default
  // the header itself).
  void prove(const std::string& header, const std::string& replaces, const std::string& device = "other",
             std::optional<VaultKey> key = std::nullopt, std::optional<std::string> named = std::nullopt) {
    HeaderProof p;
    p.device_id = device;
    p.header = header;
    p.replaces = replaces;
    const VaultKey k = key.value_or(key_);
    const std::string id = header_proof_id(key_, named.value_or(header));
    dav_.put_object("/dav/vault/vault-1/header-proofs/" + id,
                    encrypt_with_key(k, "header-proof/" + header_proof_id(k, named.value_or(header)), "vault-1",
                                     write_header_proof(p)));
  }
  HeaderChange judge(const std::string& held, const std::string& remote, const std::string& device = "me") {
    return judge_header_change(*t_, vault_, key_, held, remote, device);
  }

  testing::FakeWebDav dav_;
  std::optional<WebDavTransport> t_;
  RemoteVault vault_;
  VaultKey key_ = random_key();
};

TEST_F(SyncHeaderJudge, FollowsTheProofsBackToTheHeldHeader) {
  EXPECT_EQ(judge("h0", "h1"), HeaderChange::unproven);
  prove("h1", "h0");
  EXPECT_EQ(judge("h0", "h1"), HeaderChange::follows);
  // Several changes since this device looked.
  prove("h2", "h1");
  prove("h3", "h2");
  EXPECT_EQ(judge("h0", "h3"), HeaderChange::follows);
  EXPECT_EQ(judge("h1", "h3"), HeaderChange::follows);
  // Two changes from h0 at once; h2b stands. The device that wrote h1 was written over; one that
  // took h1 from another device, or holds a header nothing leads to, goes on.
  prove("h2b", "h0");
  EXPECT_EQ(judge("h1", "h2b"), HeaderChange::elsewhere);
  prove("h1", "h0", "me");
  EXPECT_EQ(judge("h1", "h2b"), HeaderChange::overwrote_mine);
  EXPECT_EQ(judge("h1", "h2b", "third"), HeaderChange::elsewhere);
  EXPECT_EQ(judge("h9", "h2b"), HeaderChange::elsewhere);
}

TEST_F(SyncHeaderJudge, ProofsThatDoNotVerifyProveNothing) {
  const VaultKey other = random_key();
  struct Case {
    const char* name;
    std::function<void(SyncHeaderJudge&)> arrange;
  };
  const Case cases[] = {
      {"sealed under another key", [&](SyncHeaderJudge& t) { t.prove("h1", "h0", "x", other); }},
      {"another header's proof under this name",
       [](SyncHeaderJudge& t) { t.prove("h5", "h0", "x", std::nullopt, std::string("h1")); }},
      {"not an object of this vault",
       [](SyncHeaderJudge& t) {
         t.dav_.put_object("/dav/vault/vault-1/header-proofs/" + header_proof_id(t.key_, "h1"), "plain bytes");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dav_.remove_tree("/dav/vault");
    c.arrange(*this);
    EXPECT_EQ(judge("h0", "h1"), HeaderChange::unproven);
  }
}

TEST_F(SyncHeaderJudge, AChainIsFollowedOnlySoFar) {
  // A loop of proofs ends; so does a line longer than the bound.
  prove("a", "b");
  prove("b", "a");
  EXPECT_EQ(judge("h0", "a"), HeaderChange::elsewhere);
  std::string replaced = "h0";
  for (size_t i = 1; i <= kHeaderProofSteps + 1; ++i) {
    const std::string h = "c" + std::to_string(i);
    prove(h, replaced);
    replaced = h;
  }
  EXPECT_EQ(judge("c1", replaced), HeaderChange::follows);
  EXPECT_EQ(judge("h0", replaced), HeaderChange::elsewhere);
}

}  // namespace
}  // namespace kivo::sync
