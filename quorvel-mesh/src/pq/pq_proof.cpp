/*
 * Lets two connected devices prove to each other that they hold their post-quantum keys. The
 * prover signs a message built from a fixed prefix, keying material exported from the connection
 * and its own id, then sends key and signature as one frame on a one-way stream. The checker
 * rebuilds the message from its own end of the connection, so a proof does not carry over to
 * another connection or device. The exchange sends in a spawned task while it reads the peer's
 * proof under a time limit.
 */
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/secret.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;
using base::Result;

const base::log::Logger& proof_logger() {
  static const base::log::Logger logger{"quorvel_mesh::pq_proof"};
  return logger;
}

// A failed send does not change the result of the exchange, which depends on the peer's proof, so
// it is only logged.
void log_send_failure(const Result<void>& sent) {
  if (!sent) {
    proof_logger().debug(fmt::runtime(SENDING_PQ_PROOF_FAILED), sent.error().chain_text());
  }
}

Error text_error(std::string_view text, ErrorKind kind) {
  return Error(std::string(text), kind);
}

// Takes its arguments by value: exchange_pq_proof spawns this coroutine and can finish first,
// which would leave references dangling.
asio::awaitable<Result<void>> send_proof(transport::Connection connection, DeviceKey key) {
  const std::shared_ptr<const DevicePqKey> pq = derive_device_pq_key(key);
  Result<base::Bytes> message = make_pq_proof_message(connection, key.id());
  if (!message) {
    co_return message.error();
  }
  PqProof proof;
  proof.public_key.assign(pq->public_key().begin(), pq->public_key().end());
  // An empty signature still goes out: the peer then refuses the proof and says so, where
  // sending nothing would leave it waiting for its time limit.
  if (auto signature = crypto::ml_dsa_65_sign(pq->key_pair.signing, *message, {}); signature) {
    proof.signature.assign(signature->begin(), signature->end());
  }
  Result<base::Bytes> body = proto::encode(proof);
  if (!body) {
    co_return std::move(body.error()).context("encoding the proof");
  }
  Result<transport::SendStream> stream = co_await connection.open_uni();
  if (!stream) {
    co_return std::move(stream.error()).context("opening the proof stream");
  }
  if (auto written = co_await proto::write_frame(*stream, *body); !written) {
    co_return written.error();
  }
  co_return co_await stream->finish();
}

} // namespace

// Derives each device's key once per process and shares it. The lock is held during the
// derivation, so two callers cannot derive the same key twice, but callers for other devices wait
// as well. Entries are found by id alone and are not dropped while the process runs.
std::shared_ptr<const DevicePqKey> derive_device_pq_key(const DeviceKey& key) {
  static std::mutex mutex;
  static std::map<crypto::EndpointId, std::shared_ptr<const DevicePqKey>> keys;
  const std::lock_guard lock(mutex);
  auto found = keys.find(key.id());
  if (found == keys.end()) {
    found = keys.emplace(key.id(), std::make_shared<const DevicePqKey>(
                                       DevicePqKey{pq_key_pair_of_secret(key.secret().span())}))
                .first;
  }
  return found->second;
}

// Fails when the device secret is not accepted as an Ed25519 key. The post-quantum pair is copied
// out of the shared entry, so the result does not depend on it.
base::Result<SigningKeys> device_signing_keys(const DeviceKey& key) {
  base::Result<crypto::Ed25519SecretKey> ed =
      crypto::Ed25519SecretKey::from_bytes(key.secret().span());
  if (!ed) {
    return ed.error();
  }
  return SigningKeys{std::move(*ed), derive_device_pq_key(key)->key_pair};
}

// Both ends must get the same bytes here: prefix, exported material, prover id, in that order.
// Changing the order or a length on one side makes every proof from the other side fail.
Result<base::Bytes> make_pq_proof_message(const transport::Connection& connection,
                                          const crypto::EndpointId& prover) {
  // The prover's id is the exporter context, so the two directions of one connection sign
  // different material and a peer cannot send our own proof back to us.
  Result<base::Bytes> exported = connection.export_keying_material(
      PQ_PROOF_EXPORTER_LABEL, prover.view(), PQ_PROOF_EXPORT_BYTES);
  if (!exported || exported->size() != PQ_PROOF_EXPORT_BYTES) {
    return text_error(NO_KEYS_TO_EXPORT, ErrorKind::Unsupported);
  }
  base::Bytes message;
  message.reserve(PQ_PROOF_MESSAGE_BYTES);
  message.insert(message.end(), PQ_PROOF_PREFIX.begin(), PQ_PROOF_PREFIX.end());
  message.insert(message.end(), exported->begin(), exported->end());
  message.insert(message.end(), prover.bytes().begin(), prover.bytes().end());
  return message;
}

asio::awaitable<void> send_pq_proof(transport::Connection connection, DeviceKey key) {
  log_send_failure(co_await send_proof(std::move(connection), std::move(key)));
}

asio::awaitable<Result<PqProof>> read_pq_proof(transport::Connection connection) {
  Result<transport::RecvStream> stream = co_await connection.accept_uni();
  if (!stream) {
    co_return stream.error();
  }
  // The limit bounds how large a frame the peer can make this side accept. Only that case gets its
  // own text; other read errors pass through as they are.
  Result<base::Bytes> body = co_await proto::read_frame(*stream, MAX_PQ_PROOF_LEN);
  if (!body) {
    const proto::FrameError* frame = body.error().reason<proto::FrameError>();
    if (frame != nullptr && frame->get_if<proto::FrameError::TooLarge>() != nullptr) {
      co_return text_error(PQ_PROOF_TOO_LARGE, ErrorKind::InvalidData);
    }
    co_return body.error();
  }
  co_return proto::decode<PqProof>(*body);
}

// The lengths are checked first, so a key or signature of the wrong size never reaches the
// verifier. The empty signature that send_proof sends after a signing failure is turned down here.
bool pq_proof_signature_holds(const PqProof& proof, base::ByteView message) {
  return proof.public_key.size() == crypto::ML_DSA_65_PUBLIC_KEY_BYTES &&
         proof.signature.size() == crypto::ML_DSA_65_SIGNATURE_BYTES &&
         crypto::ml_dsa_65_verify(proof.public_key, message, {}, proof.signature);
}

Result<void> check_pq_proof(const transport::Connection& connection,
                            const crypto::EndpointId& prover, const PqProof& proof,
                            const proto::Bytes32& recorded) {
  // A valid signature shows only that the peer holds the key inside the proof. This comparison is
  // what ties that key to the one recorded for the device, so both checks are needed.
  if (pq_key_differs(proof.public_key, recorded)) {
    return text_error(PQ_KEY_NOT_RECORDED, ErrorKind::PermissionDenied);
  }
  Result<base::Bytes> message = make_pq_proof_message(connection, prover);
  if (!message) {
    return message.error();
  }
  if (!pq_proof_signature_holds(proof, *message)) {
    return text_error(PQ_PROOF_WRONG, ErrorKind::PermissionDenied);
  }
  return base::ok();
}

asio::awaitable<Result<PqExchange>> exchange_pq_proof(transport::Connection connection,
                                                      const DeviceKey& key, base::Clock& clock) {
  const crypto::EndpointId peer = connection.remote_id();
  const std::optional<proto::Bytes32> recorded = recorded_pq_key_digest(key.id(), peer);
  // Named first: temporaries of a co_await expression are what g++ 12 mishandles.
  const auto executor = co_await asio::this_coro::executor;
  // Sent even when nothing is recorded for the peer, because the peer may have our key recorded
  // and be waiting. Running it beside the read also keeps two devices from each waiting for the
  // other to go first.
  base::spawn(executor, "sending the post-quantum proof", send_proof(connection, key),
              log_send_failure);
  // With no recorded digest there is nothing to compare with, so the peer's proof is left unread
  // and the connection stays open.
  if (!recorded) {
    co_return PqExchange::PeerNotRecorded;
  }

  asio::awaitable<Result<PqProof>> reading = read_pq_proof(connection);
  std::string missing(PQ_PROOF_MISSING);
  Result<PqProof> proof = co_await proto::with_time_limit(clock, PQ_PROOF_TIME_LIMIT,
                                                          std::move(reading), std::move(missing));
  // A timeout, a read error and a refused proof all end up in `checked` and take the same path
  // below.
  Result<void> checked =
      proof ? check_pq_proof(connection, peer, *proof, *recorded) : Result<void>(proof.error());
  if (checked) {
    co_return PqExchange::Proved;
  }
  // A connection that has already ended says nothing about the proof, so it gets its own result
  // instead of an error. This must be asked before the close() below, so that the reason found is
  // not our own.
  if (connection.close_reason()) {
    co_return PqExchange::ConnectionClosed;
  }
  connection.close(PQ_PROOF_CLOSE_CODE, NO_PQ_PROOF_REASON);
  co_return checked.error();
}

} // namespace quorvel::mesh
