/*
 * Tests the exchange in which two connected devices prove their post-quantum keys to each other.
 * Each test records in a device's rules which key digest it expects of its peer, connects two
 * loopback endpoints and runs exchange_pq_proof on one or both ends. Wrong proofs are built by
 * hand, framed and sent on a stream of their own, so that the receiving side can be checked for
 * its error and the sending side for the close it sees. A manual clock drives the time limit,
 * while waits for network work use a real timer. The last tests pin the derived key, the signing
 * keys and the encoded size.
 */
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using base::Result;
using transport::CloseReason;
using transport::Connection;
using transport::Endpoint;
using transport::testing::connect_pair;
using transport::testing::ConnectedPair;
using transport::testing::run;

constexpr std::string_view PROOF_PROTOCOL = "quorvel/test/1";

// One thread for all the keepers that the tests open, created on first use and kept until the
// program ends.
asio::thread_pool& file_pool() {
  static asio::thread_pool pool(1);
  return pool;
}

// Makes the rules of `own` record `digest` as `peer`'s key, in a network of its own.
void record(const DeviceKey& own, const crypto::EndpointId& peer, const proto::Bytes32& digest) {
  // A random control id gives each call a network of its own, so records of different tests do not
  // meet.
  crypto::EndpointId::Array control{};
  crypto::random_bytes(control);
  auto keeper = open_rules_keeper(own.id(), crypto::EndpointId(control), file_pool());
  auto known = std::make_shared<Known>();
  // One entry, from the peer's id to the digest expected of it. The exchange takes no rules as an
  // argument, so this record is how a test decides what a device expects, and it has to be made
  // before the exchange starts.
  known->document.pq = PostQuantum{{{peer, digest}}, std::nullopt, false};
  // The new state is complete before it is put in place, as one pointer.
  keeper->change_state([&](KeeperState& state) { state.known = known; });
}

proto::Bytes32 digest_of(const DeviceKey& key) {
  return pq_key_digest(derive_device_pq_key(key)->public_key());
}

DeviceKey new_key() {
  return *DeviceKey::generate();
}

// A proof as `prover` would send it on `connection`, signed with `signer`'s key.
PqProof proof_of(const Connection& connection, const crypto::EndpointId& prover,
                 const DeviceKey& signer) {
  // The prover named in the message and the key that signs are separate, so that a case can get
  // one of them wrong and keep the other right.
  auto pq = derive_device_pq_key(signer);
  auto message = make_pq_proof_message(connection, prover);
  EXPECT_TRUE(message);
  auto signature = crypto::ml_dsa_65_sign(pq->key_pair.secret_key.view(), *message, {});
  EXPECT_TRUE(signature);
  return {base::Bytes(pq->public_key().begin(), pq->public_key().end()),
          base::Bytes(signature->begin(), signature->end())};
}

// The bytes of a proof stream: length and body.
base::Bytes framed(const base::Bytes& body) {
  // The length is four bytes, the highest first: a body of 5265 bytes, 0x1491, starts with 00 00
  // 14 91.
  const auto length = static_cast<std::uint32_t>(body.size());
  base::Bytes bytes(4 + body.size());
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  std::copy(body.begin(), body.end(), bytes.begin() + 4);
  return bytes;
}

// The connection and the bytes are taken by value, so they live in the coroutine until the stream
// is finished.
asio::awaitable<void> send_raw(Connection connection, base::Bytes bytes) {
  auto stream = co_await connection.open_uni();
  CO_ASSERT_OK(stream);
  auto written = co_await proto::detail::write_all(*stream, bytes);
  CO_ASSERT_OK(written);
  // Ends the stream, so that a body cut short meets its end at the receiver instead of a wait for
  // more.
  auto finished = co_await stream->finish();
  CO_ASSERT_OK(finished);
}

// Yields to the io_context until `ready` holds, at most `turns` times; the bound only fails a
// hung test. Callers name `ready`: g++ 12 destroys a temporary of a co_await expression twice.
asio::awaitable<bool> until(const std::function<bool()>& ready, int turns = 10'000) {
  // A timer in real time, so waiting here lets network work go on without moving the manual clock.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < turns && !ready(); ++i) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Asked once more, so that a condition met during the last wait still counts.
  co_return ready();
}

// Two devices on loopback, each endpoint with its device key, and a connection between them.
class PqProofTest : public ::testing::Test {
protected:
  // The endpoint uses the device's own transport key, so the peer at the other end is the device
  // whose id the rules record.
  Endpoint bind(const DeviceKey& key, std::vector<std::string> protocols) {
    auto endpoint = Endpoint::bind(io_.get_executor(), *key.transport_key(),
                                   transport::testing::loopback_config(std::move(protocols)));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }

  // The dialler's end becomes the pair's client and the listener's end its server. Each call makes
  // a new connection between the same two endpoints.
  ConnectedPair connect() {
    auto pair = run(io_, connect_pair(dialler_, listener_, std::string(PROOF_PROTOCOL)));
    EXPECT_TRUE(pair && *pair);
    return std::move(**pair);
  }

  static asio::awaitable<void> close_all(Endpoint a, Endpoint b) {
    co_await a.close();
    co_await b.close();
  }

  // Both endpoints are closed before the drain, which then finds whatever a test left running.
  void TearDown() override {
    run(io_, close_all(dialler_, listener_));
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // The order of the members matters: the endpoints are bound in their initialisers, which use the
  // io_context and the keys declared above them.
  asio::io_context io_;
  base::ManualClock clock_;
  const DeviceKey dialler_key_ = new_key();
  const DeviceKey listener_key_ = new_key();
  Endpoint listener_ = bind(listener_key_, {std::string(PROOF_PROTOCOL)});
  Endpoint dialler_ = bind(dialler_key_, {});
};

asio::awaitable<void> both_prove(Connection dialled, Connection accepted, DeviceKey dialler,
                                 DeviceKey listener, base::Clock& clock) {
  // Empty until the listener's exchange has ended, which is how the wait below knows.
  std::optional<Result<PqExchange>> other;
  // Named first: temporaries of a co_await expression are what g++ 12 mishandles.
  const auto executor = co_await asio::this_coro::executor;
  // The listener has to run alongside: each side waits for the other's proof, so running one
  // exchange after the other would leave the first waiting for good.
  base::spawn(executor, "listener's exchange", exchange_pq_proof(accepted, listener, clock),
              [&other](Result<PqExchange> result) { other = std::move(result); });
  auto own = co_await exchange_pq_proof(dialled, dialler, clock);
  const std::function<bool()> listener_done = [&] {
    return other.has_value();
  };
  // Comes before the checks of the results. The callback writes into a local of this coroutine, so
  // returning early while the other exchange runs would leave it with a dangling reference.
  CO_ASSERT_TRUE(co_await until(listener_done));
  CO_ASSERT_OK(own);
  CO_ASSERT_OK(*other);
  EXPECT_EQ(*own, PqExchange::Proved);
  EXPECT_EQ(**other, PqExchange::Proved);
  // A proved exchange leaves the connection open for use.
  EXPECT_FALSE(dialled.close_reason());
}

TEST_F(PqProofTest, DevicesWhoseRulesRecordEachOtherBothProve) {
  record(dialler_key_, listener_key_.id(), digest_of(listener_key_));
  record(listener_key_, dialler_key_.id(), digest_of(dialler_key_));
  ConnectedPair pair = connect();
  run(io_, both_prove(pair.client, pair.server, dialler_key_, listener_key_, clock_));
}

asio::awaitable<void> unrecorded_peer(Connection dialled, Connection accepted, DeviceKey dialler,
                                      DeviceKey listener, base::Clock& clock) {
  // The dialler's rules know nothing of the listener: it does not wait, yet sends its proof.
  auto own = co_await exchange_pq_proof(dialled, dialler, clock);
  CO_ASSERT_OK(own);
  // The listener's exchange has not started at this point, so the dialler cannot have waited for
  // it.
  EXPECT_EQ(*own, PqExchange::PeerNotRecorded);
  // The proof was sent before this exchange began, so the two can run one after the other here.
  auto other = co_await exchange_pq_proof(accepted, listener, clock);
  CO_ASSERT_OK(other);
  EXPECT_EQ(*other, PqExchange::Proved);
}

TEST_F(PqProofTest, APeerTheRulesDoNotRecordIsNotAwaitedButStillGetsTheProof) {
  record(listener_key_, dialler_key_.id(), digest_of(dialler_key_));
  ConnectedPair pair = connect();
  run(io_, unrecorded_peer(pair.client, pair.server, dialler_key_, listener_key_, clock_));
}

// The listener checks what the dialler sends in place of its proof.
struct BadProofCase {
  std::string name;
  // Called with the connection under test and a second one between the same devices, from which a
  // case can take a proof that belongs to another session.
  std::function<base::Bytes(const ConnectedPair& pair, const ConnectedPair& other)> stream;
  // The listener's error: a text, or a part of it.
  std::string want;
};

asio::awaitable<void> refuses(ConnectedPair pair, DeviceKey listener, base::Clock& clock,
                              base::Bytes stream, std::string want) {
  // The coroutine does not start until it is awaited. It is named first to keep a temporary out of
  // the co_await expression.
  auto sent = send_raw(pair.client, std::move(stream));
  co_await std::move(sent);
  auto exchanged = co_await exchange_pq_proof(pair.server, listener, clock);
  CO_ASSERT_TRUE(!exchanged);
  // The listener's own error names what was wrong in detail.
  EXPECT_NE(exchanged.error().chain_text().find(want), std::string::npos)
      << exchanged.error().chain_text();
  auto seen = co_await pair.client.closed();
  CO_ASSERT_OK(seen);
  // The dialler sees the same code and reason in each of the cases, whatever detail the listener's
  // error holds.
  EXPECT_EQ(*seen, (CloseReason{CloseReason::Kind::ByPeer, PQ_PROOF_CLOSE_CODE,
                                std::string(NO_PQ_PROOF_REASON)}));
}

TEST_F(PqProofTest, WrongProofsCloseTheConnection) {
  // Has a valid key that appears in no rules of this test.
  const DeviceKey stranger = new_key();
  record(listener_key_, dialler_key_.id(), digest_of(dialler_key_));
  const auto body = [](const PqProof& proof) {
    return framed(*proto::encode(proof));
  };
  const std::vector<BadProofCase> cases = {
      {"a proof from another connection",
       [&](const ConnectedPair&, const ConnectedPair& other) {
         // The id and the key are right, and only the session differs, so the signature covers
         // other exported bytes than the verifier computes.
         return body(proof_of(other.client, dialler_key_.id(), dialler_key_));
       },
       std::string(PQ_PROOF_WRONG)},
      {"a proof made with the verifier's id",
       [&](const ConnectedPair& pair, const ConnectedPair&) {
         // The right key signs for the wrong side. The message names its prover, so a proof made
         // for one end does not hold for the other.
         return body(proof_of(pair.client, listener_key_.id(), dialler_key_));
       },
       std::string(PQ_PROOF_WRONG)},
      {"a correct proof of a key the rules do not record",
       [&](const ConnectedPair& pair, const ConnectedPair&) {
         // The signature holds for the key sent with it, so the refusal comes from comparing the
         // digest with the rules and carries a text of its own.
         return body(proof_of(pair.client, dialler_key_.id(), stranger));
       },
       std::string(PQ_KEY_NOT_RECORDED)},
      {"a signature one byte short",
       [&](const ConnectedPair& pair, const ConnectedPair&) {
         PqProof proof = proof_of(pair.client, dialler_key_.id(), dialler_key_);
         // The proof is encoded after the change, so its length field matches the 3308 bytes and
         // the body still decodes. It is the check of the signature that fails.
         proof.signature.pop_back();
         return body(proof);
       },
       std::string(PQ_PROOF_WRONG)},
      {"an empty signature",
       [&](const ConnectedPair& pair, const ConnectedPair&) {
         PqProof proof = proof_of(pair.client, dialler_key_.id(), dialler_key_);
         proof.signature.clear();
         return body(proof);
       },
       std::string(PQ_PROOF_WRONG)},
      {"a signature with one bit changed",
       [&](const ConnectedPair& pair, const ConnectedPair&) {
         PqProof proof = proof_of(pair.client, dialler_key_.id(), dialler_key_);
         // The size stays right and only the content is wrong.
         proof.signature[100] ^= 1;
         return body(proof);
       },
       std::string(PQ_PROOF_WRONG)},
      {"a length one over the limit",
       [&](const ConnectedPair&, const ConnectedPair&) {
         return framed(base::Bytes(MAX_PQ_PROOF_LEN + 1, 0));
       },
       std::string(PQ_PROOF_TOO_LARGE)},
      // At the limit the body is read: it is refused as a body that does not decode.
      {"a length at the limit",
       [&](const ConnectedPair&, const ConnectedPair&) {
         // A field's length is written in bytes of seven bits, with the top bit saying that more
         // follow. In a run of 0xff that bit is set each time, so the first length never ends and
         // decoding stops there.
         return framed(base::Bytes(MAX_PQ_PROOF_LEN, 0xff));
       },
       "the length of a byte sequence"},
      {"a stream that ends inside the body",
       [&](const ConnectedPair& pair, const ConnectedPair&) {
         base::Bytes bytes = body(proof_of(pair.client, dialler_key_.id(), dialler_key_));
         // Leaves the four length bytes and 96 bytes of the body, while the length still announces
         // the whole of it.
         bytes.resize(100);
         return bytes;
       },
       std::string(proto::UNEXPECTED_EOF_TEXT)},
  };
  for (const BadProofCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new connection, because refusing the proof closes the one it came on.
    ConnectedPair pair = connect();
    ConnectedPair other = connect();
    run(io_, refuses(pair, listener_key_, clock_, c.stream(pair, other), c.want));
  }
}

asio::awaitable<void> times_out(ConnectedPair pair, DeviceKey listener, base::ManualClock& clock) {
  std::optional<Result<PqExchange>> exchanged;
  // Named first: temporaries of a co_await expression are what g++ 12 mishandles.
  const auto executor = co_await asio::this_coro::executor;
  // Spawned rather than awaited, since this coroutine has to move the clock while the exchange
  // waits.
  base::spawn(executor, "listener's exchange", exchange_pq_proof(pair.server, listener, clock),
              [&exchanged](Result<PqExchange> result) { exchanged = std::move(result); });
  // One pending wait means that the exchange has started its time limit. If the clock moved
  // earlier, that time would not count and the limit would seem to come late.
  const std::function<bool()> waiting = [&] {
    return clock.pending_waits() == 1;
  };
  const std::function<bool()> done = [&] {
    return exchanged.has_value();
  };
  CO_ASSERT_TRUE(co_await until(waiting));
  clock.advance(PQ_PROOF_TIME_LIMIT - std::chrono::milliseconds(1));
  // Whatever the clock released runs within these turns.
  co_await until(done, 50);
  EXPECT_FALSE(exchanged.has_value()) << "the peer still has time";
  // The last millisecond completes the limit, so together the two steps pin it exactly.
  clock.advance(std::chrono::milliseconds(1));
  CO_ASSERT_TRUE(co_await until(done));
  CO_ASSERT_TRUE(!*exchanged);
  EXPECT_EQ(exchanged->error().message(), PQ_PROOF_MISSING);
  EXPECT_TRUE(exchanged->error().is(base::ErrorKind::TimedOut));
  // The dialler took no part until now and still learns why the connection ended.
  auto seen = co_await pair.client.closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(seen->code, PQ_PROOF_CLOSE_CODE);
  EXPECT_EQ(seen->reason, NO_PQ_PROOF_REASON);
}

TEST_F(PqProofTest, APeerThatSendsNothingIsClosedAfterTheTimeLimit) {
  record(listener_key_, dialler_key_.id(), digest_of(dialler_key_));
  // connect() runs the io_context itself and is evaluated as an argument, so the connection stands
  // before the coroutine is run.
  run(io_, times_out(connect(), listener_key_, clock_));
}

asio::awaitable<void> closed_meanwhile(ConnectedPair pair, DeviceKey listener, base::Clock& clock) {
  // The dialler closes first, with a code of its own, and no proof is ever sent.
  pair.client.close(0, "done");
  auto exchanged = co_await exchange_pq_proof(pair.server, listener, clock);
  CO_ASSERT_OK(exchanged);
  // A result and not an error, so a caller can tell a peer that left from one that failed to prove
  // its key.
  EXPECT_EQ(*exchanged, PqExchange::ConnectionClosed);
  auto reason = pair.server.close_reason();
  CO_ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->kind, CloseReason::Kind::ByPeer);
  // The peer's code is still there: the exchange did not put its own close code over it.
  EXPECT_EQ(reason->code, 0u);
}

TEST_F(PqProofTest, AConnectionClosedBeforeTheProofCameIsNoFailureOfTheExchange) {
  record(listener_key_, dialler_key_.id(), digest_of(dialler_key_));
  run(io_, closed_meanwhile(connect(), listener_key_, clock_));
}

asio::awaitable<void> message_is_bound(ConnectedPair pair, crypto::EndpointId prover,
                                       crypto::EndpointId other) {
  // The message is a prefix in bytes 0 to 18, keying material exported from the session in 19 to
  // 50 and the prover's id in 51 to 82.
  auto here = make_pq_proof_message(pair.client, prover);
  auto there = make_pq_proof_message(pair.server, prover);
  auto of_other = make_pq_proof_message(pair.server, other);
  CO_ASSERT_OK(here);
  CO_ASSERT_OK(there);
  CO_ASSERT_OK(of_other);
  // Both ends compute the same message for the same prover, which is what lets the verifier check
  // a signature without being sent the message.
  EXPECT_EQ(*here, *there);
  // The size is settled before the comparisons below read at fixed offsets.
  CO_ASSERT_TRUE(here->size() == PQ_PROOF_MESSAGE_BYTES);
  EXPECT_EQ(base::as_text(base::ByteView(*here).first(19)), PQ_PROOF_PREFIX);
  // The prover's id also goes into the export, so it shapes the middle part as well as the end.
  auto exported = pair.client.export_keying_material(PQ_PROOF_EXPORTER_LABEL, prover.view(), 32);
  CO_ASSERT_OK(exported);
  EXPECT_TRUE(std::equal(exported->begin(), exported->end(), here->begin() + 19));
  EXPECT_TRUE(std::equal(prover.bytes().begin(), prover.bytes().end(), here->begin() + 51));
  // Same session, other prover: the exported part differs, not just the id after it.
  EXPECT_FALSE(std::equal(here->begin() + 19, here->begin() + 51, of_other->begin() + 19));
}

TEST_F(PqProofTest, TheMessageIsBoundToTheSessionAndTheProver) {
  run(io_, message_is_bound(connect(), dialler_key_.id(), listener_key_.id()));
}

TEST(DevicePqKey, TheSameDeviceKeyGivesTheSameKeyEverywhere) {
  // The first secret of RFC 8032's Ed25519 vectors. The digest is what every program of the
  // system records for this device key, so it may never change.
  const base::Bytes secret =
      base::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
  // Two separate objects made from one secret, as two programs or two runs would have them.
  const DeviceKey first = *DeviceKey::from_secret(secret);
  const DeviceKey second = *DeviceKey::from_secret(secret);
  EXPECT_EQ(derive_device_pq_key(first), derive_device_pq_key(second)) << "derived once";
  // The other tests derive both sides with the same code and would not notice a changed
  // derivation. This fixed digest does.
  EXPECT_EQ(base::to_hex(pq_key_digest(derive_device_pq_key(first)->public_key())),
            "cad5078b97281b8d736496fcf65f1c4f20e28925a7d7a52c4d617cdc7795e835");
  // The derived key depends on the device's secret alone.
  EXPECT_EQ(derive_device_pq_key(first)->public_key(),
            pq_key_pair_of_secret(first.secret().span()).public_key);
  EXPECT_NE(derive_device_pq_key(new_key())->public_key(),
            derive_device_pq_key(first)->public_key());
}

TEST(DevicePqKey, TheSigningKeysAreTheDeviceKeyAndItsDerivedPair) {
  const DeviceKey key = new_key();
  const SigningKeys keys = device_signing_keys(key).value();
  EXPECT_EQ(keys.id(), key.id());
  // digest_of goes through the same derivation that the proofs use, so rules are signed with the
  // very key a device proves.
  EXPECT_EQ(keys.pq_digest(), digest_of(key));
}

TEST(PqProof, AWellFormedBodyHasItsFixedSize) {
  // Filler of the right sizes is enough, as this proof is encoded and decoded but never verified.
  const PqProof proof{base::Bytes(crypto::ML_DSA_65_PUBLIC_KEY_BYTES, 1),
                      base::Bytes(crypto::ML_DSA_65_SIGNATURE_BYTES, 2)};
  const base::Bytes body = *proto::encode(proof);
  // Two fields, each with a length of two bytes: 2 + 1952 + 2 + 3309 = 5265.
  ASSERT_EQ(body.size(), 5265u);
  // 1952 in groups of seven bits, the lowest first: 1952 = 32 + 15 * 128, so 0x20 with the top bit
  // set gives a0, then 0f.
  EXPECT_EQ(base::to_hex(base::ByteView(body).first(2)), "a00f");
  // The second length follows the key: 3309 = 109 + 25 * 128, so 0x6d with the top bit set gives
  // ed, then 19.
  EXPECT_EQ(base::to_hex(base::ByteView(body).subspan(2 + 1952, 2)), "ed19");
  EXPECT_EQ(proto::decode<PqProof>(body), proof);
}

} // namespace
} // namespace quorvel::mesh
