#pragma once
// The post-quantum proof on every connection between devices.
//
// The TLS handshake authenticates both ends with their Ed25519 device keys, which a quantum
// computer could forge. So right after a connection is made, each end also proves that it
// holds the ML-DSA-65 key that the network's signed rules record for it: it signs a message
// bound to this very TLS session and sends its public key and the signature on the first
// unidirectional stream it opens. The other end checks the proof against the key digest its
// own rules record, and closes the connection when the proof is missing or wrong. Neither end
// waits for the other's proof before sending its own.
//
// Proof message (83 bytes), signed with ML-DSA-65 (pure, empty context):
//
//     offset  size  content
//     0       19    PQ_PROOF_PREFIX (18 ASCII characters and a zero byte)
//     19      32    TLS exporter output: label PQ_PROOF_EXPORTER_LABEL, context = the prover's
//                   endpoint id, 32 bytes
//     51      32    the prover's endpoint id
//
// Both ends of a connection compute the same exporter output for one prover, so the verifier
// rebuilds the message with the peer's id; the two proofs of a connection sign different
// messages, and a proof is worth nothing on another connection.
//
// On the stream: the body's length as u32 big-endian (at most MAX_PQ_PROOF_LEN), then the body
// in the codec's encoding: public key (byte string, 1952 bytes), signature (byte string, 3309
// bytes); 5269 bytes in all for a well-formed proof. Then the stream is finished.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/crypto/endpoint_id.h"
#include "quorvel/crypto/ml_dsa.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorvel::mesh {

// Fixed texts that every program of the system shares; none of them may ever change.
inline constexpr std::string_view PQ_PROOF_EXPORTER_LABEL = "EXPORTER-quorvel-pq-proof-1";
inline constexpr std::string_view PQ_PROOF_PREFIX{"quorvel pq proof/1\0", 19};
static_assert(PQ_PROOF_EXPORTER_LABEL.size() == 27 &&
              PQ_PROOF_EXPORTER_LABEL.starts_with("EXPORTER-"));
static_assert(PQ_PROOF_PREFIX.size() == 19 && PQ_PROOF_PREFIX.back() == '\0');

inline constexpr std::size_t PQ_PROOF_EXPORT_BYTES = 32;
inline constexpr std::size_t PQ_PROOF_MESSAGE_BYTES =
    PQ_PROOF_PREFIX.size() + PQ_PROOF_EXPORT_BYTES + crypto::EndpointId::SIZE;
static_assert(PQ_PROOF_MESSAGE_BYTES == 83);
// Twice the sizes of a key and a signature: room for a longer encoding, never for much more.
inline constexpr std::size_t MAX_PQ_PROOF_LEN =
    2 * (crypto::ML_DSA_65_PUBLIC_KEY_BYTES + crypto::ML_DSA_65_SIGNATURE_BYTES);
static_assert(MAX_PQ_PROOF_LEN == 10522);
// How long the peer has to prove its key.
inline constexpr std::chrono::seconds PQ_PROOF_TIME_LIMIT{10};

// How a connection whose proof is missing or wrong is closed.
inline constexpr std::uint64_t PQ_PROOF_CLOSE_CODE = proto::CLOSE_NO_PQ_PROOF.code;
inline constexpr std::string_view NO_PQ_PROOF_REASON = proto::CLOSE_NO_PQ_PROOF.reason;

inline constexpr std::string_view NO_KEYS_TO_EXPORT = "this connection has no keys to export";
inline constexpr std::string_view PQ_PROOF_TOO_LARGE = "the post-quantum proof is too large";
inline constexpr std::string_view PQ_PROOF_MISSING =
    "the other device did not prove that it has its post-quantum key";
inline constexpr std::string_view PQ_KEY_NOT_RECORDED =
    "the other device proved another post-quantum key than its rules record";
inline constexpr std::string_view PQ_PROOF_WRONG = "the other device's post-quantum proof is wrong";
// The debug line of a proof that could not be sent; "{}" is the error with its causes.
inline constexpr std::string_view SENDING_PQ_PROOF_FAILED = "sending the post-quantum proof: {}";

// A device's ML-DSA-65 key pair, derived from its device key: the seed is BLAKE3's key
// derivation under DEVICE_PQ_KEY_CONTEXT over the Ed25519 secret, so the same device.key gives
// the same post-quantum key in every program, on every computer.
struct DevicePqKey {
  crypto::MlDsa65KeyPair key_pair;

  const std::array<std::uint8_t, crypto::ML_DSA_65_PUBLIC_KEY_BYTES>& public_key() const {
    return key_pair.public_key;
  }
};

// What travels on the proof stream.
struct PqProof {
  base::Bytes public_key;
  base::Bytes signature;

  friend bool operator==(const PqProof&, const PqProof&) = default;
};

// The post-quantum key of `key`, derived once per process under a process-wide lock (held
// during the derivation, so connections that start together derive it once) and kept.
std::shared_ptr<const DevicePqKey> derive_device_pq_key(const DeviceKey& key);

// The keys a device signs with as itself: its device key and the post-quantum pair derived
// from it. Fails (kind Other) only when OpenSSL does.
base::Result<SigningKeys> device_signing_keys(const DeviceKey& key);

// The 83-byte message that `prover` signs on `connection`. Fails with NO_KEYS_TO_EXPORT when
// the connection cannot export keying material.
base::Result<base::Bytes> make_pq_proof_message(const transport::Connection& connection,
                                                const crypto::EndpointId& prover);

// Sends the own proof on a new unidirectional stream (waiting while the peer's stream limit
// allows none) and finishes it. Reports to nobody: a failure is logged at debug level as
// SENDING_PQ_PROOF_FAILED. Holds its own handles to the connection and the key; its copy of
// the secret is zeroed when it ends. A signature that cannot be made is sent empty, which the
// peer refuses.
boost::asio::awaitable<void> send_pq_proof(transport::Connection connection, DeviceKey key);

// Reads the peer's proof from the next unidirectional stream it opens. Fails with the
// connection's or stream's error, with PQ_PROOF_TOO_LARGE (kind InvalidData) when the length
// exceeds MAX_PQ_PROOF_LEN (before any of the body is read), and with the codec's error when
// the body does not decode; bytes after the two fields are ignored. Has no time limit.
boost::asio::awaitable<base::Result<PqProof>> read_pq_proof(transport::Connection connection);

// Whether `proof` holds a key and a signature of their sizes and the signature verifies under
// that key over `message`.
bool pq_proof_signature_holds(const PqProof& proof, base::ByteView message);

// Whether `proof` proves, on `connection`, that `prover` holds the ML-DSA-65 key whose digest
// is `recorded`. Fails with PQ_KEY_NOT_RECORDED when the key is another, NO_KEYS_TO_EXPORT, or
// PQ_PROOF_WRONG when the key or the signature is not of its size or the signature does not
// verify over the message of `prover`.
base::Result<void> check_pq_proof(const transport::Connection& connection,
                                  const crypto::EndpointId& prover, const PqProof& proof,
                                  const proto::Bytes32& recorded);

// How an exchange that did not fail ended. The own proof was sent (or is being sent) in every
// case; only `Proved` says that the peer proved its key.
enum class PqExchange {
  // The peer proved the key its rules record.
  Proved,
  // The rules record no key for the peer, so its proof was not awaited.
  PeerNotRecorded,
  // The connection closed before the peer's proof was checked (by either end); every later use
  // of it fails with its close reason.
  ConnectionClosed,
};

// The exchange each end runs on a new connection before using it for anything else: starts
// sending the own proof as a task of its own, then, when the rules of `key`'s device record a
// key digest for the peer, reads the peer's proof within PQ_PROOF_TIME_LIMIT on `clock` and
// checks it. On failure the connection is closed with PQ_PROOF_CLOSE_CODE and
// NO_PQ_PROOF_REASON and the error is returned: PQ_PROOF_MISSING (kind TimedOut) when no proof
// came in time, else as `read_pq_proof` and `check_pq_proof`. A failure once the connection has
// closed is no error: the result is then `ConnectionClosed`. `clock` must outlive the call.
boost::asio::awaitable<base::Result<PqExchange>>
exchange_pq_proof(transport::Connection connection, const DeviceKey& key, base::Clock& clock);

} // namespace quorvel::mesh
