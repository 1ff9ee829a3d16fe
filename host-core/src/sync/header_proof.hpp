#pragma once
// Header proofs: what a password change leaves beside the header it writes, so that the other
// devices of the vault can tell a header that a holder of the vault key wrote from one that
// anything else wrote (another program, a tampered server).
//
// The proof of a header lies at vault/<V>/header-proofs/<id>, where <id> is the keyed content
// id of the header's bytes (object_id under the vault key): only a holder of the key can name
// it. It is one vault object under the vault key, label "header-proof/<id>", whose plaintext
// names the header's exact bytes, the bytes of the header it replaced and the device that
// wrote it. Following `replaces` from proof to proof leads from the header on the server back
// to the one a device holds. The header's own bytes on the server never change form.
//
// Called without the host's state lock; failures throw kivo::Error.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sync/crypto.hpp"
#include "sync/remote.hpp"

namespace kivo::sync {

inline constexpr std::string_view kHeaderProofFormat = "kivo-desktop-config-header-proof";
inline constexpr uint32_t kHeaderProofVersion = 1;
// How far `replaces` is followed before a header counts as one this device cannot place.
inline constexpr size_t kHeaderProofSteps = 32;

struct HeaderProof {
  std::string format{kHeaderProofFormat};
  uint32_t version = kHeaderProofVersion;
  std::string device_id;  // the device that wrote the header
  std::string header;     // the header's exact bytes
  std::string replaces;   // the exact bytes of the header it replaced
  bool operator==(const HeaderProof&) const = default;
};

// The proof's name for a header's bytes: 64 lower-case hex digits.
std::string header_proof_id(const VaultKey& key, std::string_view header_bytes);

// Compact JSON with the keys in this order: format, version, deviceId, header, replaces.
std::string write_header_proof(const HeaderProof& proof);
// An object with its keys in any order (unknown keys skipped; a key given twice, a value of the
// wrong type or anything after the value refused) or the five values in writer order. Checks
// types only.
std::expected<HeaderProof, std::string> read_header_proof(std::string_view bytes);
// The proof a plaintext holds when it is one of `header_bytes`: it reads, its format and version
// are these, and it names exactly those bytes. None otherwise.
std::optional<HeaderProof> proof_of(std::string_view plaintext, std::string_view header_bytes);

// Writes the proof of `proof.header` (plainly: its name is its content's), making the collection
// "header-proofs" when this process has not met it.
void put_header_proof(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                      const HeaderProof& proof);
// The proof of a header's bytes when the server holds one that opens under the vault key and
// names them; none when it holds none or one that does not verify. Failures of the requests are
// thrown.
std::optional<HeaderProof> find_header_proof(const WebDavTransport& transport, const RemoteVault& vault,
                                             const VaultKey& key, std::string_view header_bytes);

// How a header of this vault on the server that differs from the one a device holds came to be.
enum class HeaderChange : uint8_t {
  follows,         // its proofs lead back to the held header: a change made after it
  overwrote_mine,  // its proofs do not, and this device wrote the held header: this device's
                   // change was written over by a concurrent one
  elsewhere,       // its proofs do not, and the held header is no change of this device's
  unproven,        // no proof that verifies: nothing shows that a holder of the key wrote it
};
HeaderChange judge_header_change(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                 std::string_view held_bytes, std::string_view remote_bytes,
                                 std::string_view device_id);

}  // namespace kivo::sync
