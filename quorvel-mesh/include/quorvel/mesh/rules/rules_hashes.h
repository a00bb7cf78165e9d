#pragma once
// The hashes and signed messages that link a network's signed rules together.
//
// A version names the one before by its header hash and its document by the document digest;
// admins' devices sign header hashes with Ed25519 and seal them with ML-DSA-65; passes, join
// claims and bindings are signed over messages of their own. Every digest is BLAKE3 in its
// key-derivation mode under a context of its own; every signed message starts with a prefix
// of its own (ASCII and a zero byte). The texts are the same in every program, so none of
// them may ever change.
//
//     header hash        HEADER_CONTEXT     over the encoded Header (its six fields)
//     document digest    DOCUMENT_CONTEXT   over the document bytes as received
//     directory digest   DIRECTORY_CONTEXT  over the directory bytes as received
//     key digest         PQ_KEY_DIGEST_CONTEXT over the 1952-byte ML-DSA-65 public key
//     fingerprint        SIGNERS_CONTEXT    over count, signers, recovery? of a Header
//
//     header message     HEADER_PREFIX, header hash
//     seal message       SEAL_PREFIX, header hash, encoded Signers
//     binding message    BINDING_PREFIX, device [32], ML-DSA-65 public key (no length)
//     pass message       PASS_PREFIX, network [32], key [32], by [32], number, until_ms
//     claim message      CLAIM_PREFIX, proof index (1 byte), network [32], device [32],
//                        place index (1 byte), then: Ticket key [32] | Pass the pass message
//                        as a byte string | Vouch by [32], number, time_ms
//     recovery message   RECOVERY_PREFIX, device [32]
//
// Numbers are the codec's varints. Every message holds the network's id or a hash that
// depends on it, so a signature made for one network is worth nothing in another; the
// recovery message is signed with the network's own recovery key instead.
// ML-DSA-65 signatures over these messages use the empty context string: the prefix already
// says what is signed.

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::mesh {

using proto::Bytes32;

inline constexpr std::string_view HEADER_CONTEXT = "quorvel 2024 rules header";
inline constexpr std::string_view DOCUMENT_CONTEXT = "quorvel 2024 rules document";
inline constexpr std::string_view DIRECTORY_CONTEXT = "quorvel 2024 rules directory";
inline constexpr std::string_view SIGNERS_CONTEXT = "quorvel 2024 rules signers";
// Also the digest under which connections prove a device's post-quantum key.
inline constexpr std::string_view PQ_KEY_DIGEST_CONTEXT = "quorvel 2024 ml-dsa-65 key";

// Prefixes end in a zero byte, which counts in their length.
inline constexpr std::string_view HEADER_PREFIX{"quorvel signed version\0", 23};
inline constexpr std::string_view SEAL_PREFIX{"quorvel sealed rules\0", 21};
inline constexpr std::string_view BINDING_PREFIX{"quorvel binding of keys\0", 24};
inline constexpr std::string_view PASS_PREFIX{"quorvel join pass v1\0", 21};
inline constexpr std::string_view CLAIM_PREFIX{"quorvel join claim v1\0", 22};
// A device proves the recovery code by signing this message about itself with the recovery
// key.
inline constexpr std::string_view RECOVERY_PREFIX{"quorvel recovery key v1\0", 24};

static_assert(HEADER_CONTEXT.size() == 25 && DOCUMENT_CONTEXT.size() == 27 &&
              DIRECTORY_CONTEXT.size() == 28 && SIGNERS_CONTEXT.size() == 26 &&
              PQ_KEY_DIGEST_CONTEXT.size() == 26);
static_assert(HEADER_PREFIX.size() == 23 && SEAL_PREFIX.size() == 21 &&
              BINDING_PREFIX.size() == 24 && PASS_PREFIX.size() == 21 &&
              CLAIM_PREFIX.size() == 22 && RECOVERY_PREFIX.size() == 24);
static_assert(HEADER_PREFIX.back() == '\0' && SEAL_PREFIX.back() == '\0' &&
              BINDING_PREFIX.back() == '\0' && PASS_PREFIX.back() == '\0' &&
              CLAIM_PREFIX.back() == '\0' && RECOVERY_PREFIX.back() == '\0');

Bytes32 hash_rules_header(const proto::Header& header);
// Over `bytes` exactly as given; never over a re-encoding.
Bytes32 document_digest(base::ByteView bytes);
Bytes32 directory_digest(base::ByteView bytes);
Bytes32 pq_key_digest(base::ByteView public_key);
// Whether `public_key` is not the ML-DSA-65 key whose digest the rules record as `digest`.
bool pq_key_differs(base::ByteView public_key, const Bytes32& digest);

// The network's fingerprint: the same on every device of the network, changed only when the
// admins' devices or the recovery key change.
Bytes32 signers_fingerprint(const proto::Header& header);
// The fingerprint as check-code text ("ABCD-EFGH-JKLM-NPQR").
std::string hash_signers(const proto::Header& header);

base::Bytes header_signing_message(const proto::Header& header);
base::Bytes seal_message(const proto::Header& header, const proto::Signers& signers);
base::Bytes binding_message(const proto::EndpointId& device, base::ByteView public_key);
base::Bytes pass_message(const proto::Pass& pass, const Bytes32& network);
base::Bytes claim_message(const Bytes32& network, const proto::EndpointId& device,
                          proto::Place place, const proto::ClaimProof& proof);
// What `device` signs with the recovery key to prove the code; 56 bytes.
base::Bytes recovery_message(const proto::EndpointId& device);

} // namespace quorvel::mesh
