/*
 * Seals, stores, finds and follows the proofs that tie a vault header to the one it replaced.
 * Writing turns a proof into JSON, encrypts it under the vault key and puts it at a path derived
 * from the header's bytes; finding starts from those bytes alone, derives the same path and label,
 * and undoes the steps. Judging a changed header chains such lookups through `replaces`. No proof
 * is remembered between calls.
 */
#include "sync/header_proof.hpp"

#include "support/error.hpp"
#include "support/record_reader.hpp"
#include "sync/canonical_json.hpp"

namespace kivo::sync {
namespace {

constexpr std::string_view kProofCollection = "header-proofs";

// Built on the first call and shared afterwards. The fields must stay in the order
// write_header_proof uses, because the reader also accepts the bare values by position.
const record::Record<HeaderProof>& proof_shape() {
  static const record::Record<HeaderProof> shape(
      "HeaderProof", {
                         record::text<&HeaderProof::format>("format"),
                         record::uint32<&HeaderProof::version>("version"),
                         record::text<&HeaderProof::device_id>("deviceId"),
                         record::text<&HeaderProof::header>("header"),
                         record::text<&HeaderProof::replaces>("replaces"),
                     });
  return shape;
}

// Sealing and opening must use the same label: it binds the object to its id, so a proof copied to
// another id does not open.
std::string proof_label(std::string_view id) { return "header-proof/" + std::string(id); }

std::string proof_path(const RemoteVault& vault, std::string_view id) {
  validate_remote_id(vault.vault_id, "vault");
  return remote_path(vault, std::string(kProofCollection) + "/" + std::string(id));
}

// Two devices that change the password at once make the collection at once, and a server may
// refuse the MKCOL that lost (Apache answers 403) although the collection is there by then:
// asked once more, it says so.
void make_proof_collection(const WebDavTransport& transport, const RemoteVault& vault) {
  try {
    ensure_vault_collection(transport, vault, kProofCollection);
  } catch (const Error&) {
    // A second failure is not caught and reaches the caller.
    ensure_vault_collection(transport, vault, kProofCollection);
  }
}

}  // namespace

std::string header_proof_id(const VaultKey& key, std::string_view header_bytes) {
  return object_id(key, header_bytes);
}

std::string write_header_proof(const HeaderProof& p) {
  std::string out;
  ObjectWriter(out)
      .text("format", p.format)
      .number("version", p.version)
      .text("deviceId", p.device_id)
      .text("header", p.header)
      .text("replaces", p.replaces)
      .close();
  return out;
}

std::expected<HeaderProof, std::string> read_header_proof(std::string_view bytes) {
  return proof_shape().from_text(bytes);
}

std::optional<HeaderProof> proof_of(std::string_view plaintext, std::string_view header_bytes) {
  auto proof = read_header_proof(plaintext);
  if (!proof || proof->format != kHeaderProofFormat || proof->version != kHeaderProofVersion ||
      proof->header != header_bytes) {
    return std::nullopt;
  }
  return std::move(*proof);
}

void put_header_proof(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                      const HeaderProof& proof) {
  const std::string id = header_proof_id(key, proof.header);
  const std::string path = proof_path(vault, id);
  // Sealed before the first request, so a failure here leaves the server unchanged.
  const std::string object = encrypt_with_key(key, proof_label(id), vault.vault_id, write_header_proof(proof));
  make_proof_collection(transport, vault);
  // Made again inside the request too: the vault's collections made again after a request found
  // them gone do not include this one.
  in_collection(transport, vault, kProofCollection, [&] {
    make_proof_collection(transport, vault);
    // The same header bytes give the same path, so a later proof of them replaces the earlier one,
    // with its `replaces` and device.
    transport.put_unconditional(path, object);
  });
}

std::optional<HeaderProof> find_header_proof(const WebDavTransport& transport, const RemoteVault& vault,
                                             const VaultKey& key, std::string_view header_bytes) {
  const std::string id = header_proof_id(key, header_bytes);
  // Outside the try below: a failed request throws and is not mistaken for a missing proof.
  const auto found = transport.get(proof_path(vault, id));
  if (!found) return std::nullopt;
  std::string plaintext;
  try {
    plaintext = decrypt_with_key(key, proof_label(id), vault.vault_id, found->bytes);
  } catch (const Error&) {
    return std::nullopt;  // not sealed under this vault's key for this name: no proof
  }
  return proof_of(plaintext, header_bytes);
}

HeaderChange judge_header_change(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                 std::string_view held_bytes, std::string_view remote_bytes,
                                 std::string_view device_id) {
  auto proof = find_header_proof(transport, vault, key, remote_bytes);
  if (!proof) return HeaderChange::unproven;
  // With A held and C on the server, C's proof naming B and B's naming A, step 0 compares B, step
  // 1 finds A and the answer is `follows`. A missing proof or 32 comparisons without a match ends
  // the walk, which also stops a loop of proofs.
  for (size_t step = 0; proof && step < kHeaderProofSteps; ++step) {
    if (proof->replaces == held_bytes) return HeaderChange::follows;
    proof = find_header_proof(transport, vault, key, proof->replaces);
  }
  // Without a proof of the held header, its writer is unknown and the answer is `elsewhere`.
  const auto mine = find_header_proof(transport, vault, key, held_bytes);
  return mine && mine->device_id == device_id ? HeaderChange::overwrote_mine : HeaderChange::elsewhere;
}

}  // namespace kivo::sync
