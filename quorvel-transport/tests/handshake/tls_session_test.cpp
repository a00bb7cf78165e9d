/*
 * Runs TLS handshakes between a client and a server session in memory, with no sockets or packets,
 * and checks what each side ends up with or how it refuses. A session writes its handshake bytes
 * into a queue per crypto level in its host; the harness takes them from there and feeds them to
 * the other session, until nothing moves or a side reports an error. The hosts also keep the
 * traffic secrets and transport parameters, which the tests compare across the two sides. Sessions
 * are built from their contexts and hosts first, and the client has to start before any data can
 * flow. Some tests deliver the bytes by hand, to alter them on the way or to go on after
 * completion.
 */
#include "handshake/tls_session.h"

#include "quorvel/crypto/hybrid_group.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace quorvel::transport::detail {
namespace {

// A host that keeps what its session hands out, so a test can carry it to the peer.
class RecordingHost final : public TlsSessionHost {
public:
  explicit RecordingHost(std::string params) : params_(std::move(params)) {}

  // Appends, so several messages of one level run together into one byte stream. Message
  // boundaries are lost here, and the receiving session has to find them again from the message
  // headers.
  int on_handshake_message(CryptoLevel level, base::ByteView message) override {
    auto& queue = outgoing[static_cast<std::size_t>(level)];
    queue.insert(queue.end(), message.begin(), message.end());
    return 0;
  }
  // Copies the secret, so it can be compared after this call has returned. A second secret for the
  // same level and use would replace the first, and `suite_id` holds the suite of the latest call.
  int on_traffic_secret(CryptoLevel level, KeyUse use, const CipherSuite& suite,
                        base::ByteView secret) override {
    secrets[{level, use}] = base::Bytes(secret.begin(), secret.end());
    suite_id = suite.id;
    return 0;
  }
  // `out` must have room for all of `params_`. The return value is the number of bytes written.
  ngtcp2_ssize encode_transport_params(std::span<std::uint8_t> out) override {
    std::copy(params_.begin(), params_.end(), out.begin());
    return static_cast<ngtcp2_ssize>(params_.size());
  }
  int on_peer_transport_params(base::ByteView encoded) override {
    peer_params = std::string(base::as_text(encoded));
    return 0;
  }

  // Indexed by the numeric value of CryptoLevel; slot 0 is the Initial level.
  std::array<base::Bytes, 3> outgoing;
  std::map<std::pair<CryptoLevel, KeyUse>, base::Bytes> secrets;
  std::uint16_t suite_id = 0;
  // Empty until the peer's parameters arrive, which tells "not received" from "received but
  // empty".
  std::optional<std::string> peer_params;

private:
  std::string params_;
};

// Members are destroyed in reverse order, so the session goes before the host and the context it
// was created from. Keep `session` declared after both.
struct Side {
  SecretKey key = *SecretKey::generate();
  std::unique_ptr<TlsContext> context;
  RecordingHost host;
  std::unique_ptr<TlsSession> session;
  // The latest result of `start` or `on_crypto_data` on this side; any value but 0 stops
  // `exchange`.
  int error = 0;

  explicit Side(std::string params) : host(std::move(params)) {}
};

struct Options {
  std::vector<std::string> served{"quorvel/test/1"};
  std::vector<std::string> offered{"quorvel/test/1"};
  std::optional<EndpointId> dial; // default: the server's own id
  KeyExchangeGroups groups;
  std::size_t piece = 0; // carry CRYPTO data in pieces of this size; 0: whole
};

// A client and a server session whose CRYPTO data is carried between them by `exchange`.
class Handshake {
public:
  // The checks are EXPECT because the fatal ASSERT form returns from the function, which a
  // constructor does not allow.
  explicit Handshake(const Options& options) : options_(options) {
    auto server_context = TlsContext::create(server.key, options.served, options.groups);
    // The client's served list is empty: what it offers is given to its session instead, in
    // `create_client`.
    auto client_context = TlsContext::create(client.key, {}, options.groups);
    EXPECT_TRUE(server_context && client_context);
    // The contexts move into their sides before the sessions are created, so each session is built
    // from the object that stays alive beside it.
    server.context = std::move(*server_context);
    client.context = std::move(*client_context);
    auto s = TlsSession::create_server(*server.context, server.host);
    auto c =
        TlsSession::create_client(*client.context, client.host,
                                  options.dial.value_or(server.key.public_id()), options.offered);
    EXPECT_TRUE(s && c);
    server.session = std::move(*s);
    client.session = std::move(*c);
  }

  // Runs the handshake until neither side has anything more to say or one failed.
  void exchange() {
    // Only the client is started. The server's first output comes in response to the client's
    // first bytes.
    client.error = client.session->start();
    bool moved = true;
    while (moved && client.error == 0 && server.error == 0) {
      // Both directions every round, whatever the first carried.
      const bool from_client = carry(client, server);
      const bool from_server = carry(server, client);
      moved = from_client || from_server;
    }
  }

  Side client{"client parameters"};
  Side server{"server parameters"};

private:
  // Delivers everything `from` wrote, lowest level first, as CRYPTO data to `to`.
  bool carry(Side& from, Side& to) {
    // Stays false when all three queues were empty. `exchange` ends once that holds for both
    // directions in the same round.
    bool moved = false;
    for (std::size_t level = 0; level < 3 && to.error == 0; ++level) {
      // The queue is emptied before delivery. The explicit clear is needed because a moved-from
      // vector has no guaranteed content, and leftovers would be delivered twice.
      base::Bytes data = std::move(from.host.outgoing[level]);
      from.host.outgoing[level].clear();
      // With 16 bytes and a piece of 7, the offsets are 0, 7 and 14 and the last piece has 2
      // bytes. For an empty queue the step is 0, but the loop below then doesn't run at all.
      std::size_t piece = options_.piece == 0 ? data.size() : options_.piece;
      for (std::size_t at = 0; at < data.size() && to.error == 0; at += piece) {
        to.error = to.session->on_crypto_data(
            static_cast<CryptoLevel>(level),
            base::ByteView(data).subspan(at, std::min(piece, data.size() - at)));
        moved = true;
      }
    }
    return moved;
  }

  Options options_;
};

TEST(TlsSession, BothSidesAuthenticateAndAgreeOnEverything) {
  Handshake handshake(Options{});
  handshake.exchange();
  TlsSession& client = *handshake.client.session;
  TlsSession& server = *handshake.server.session;
  ASSERT_EQ(handshake.client.error, 0) << client.failure();
  ASSERT_EQ(handshake.server.error, 0) << server.failure();
  ASSERT_TRUE(client.is_complete());
  ASSERT_TRUE(server.is_complete());

  EXPECT_EQ(client.peer_id(), handshake.server.key.public_id());
  EXPECT_EQ(server.peer_id(), handshake.client.key.public_id());
  EXPECT_EQ(client.protocol(), "quorvel/test/1");
  EXPECT_EQ(server.protocol(), "quorvel/test/1");
  EXPECT_EQ(client.cipher_suite(), TLS_AES_256_GCM_SHA384);
  EXPECT_EQ(client.cipher_suite_name(), "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(server.cipher_suite(), TLS_AES_256_GCM_SHA384);
  EXPECT_EQ(client.group(), crypto::X25519MLKEM768_GROUP_ID);
  EXPECT_EQ(server.group(), crypto::X25519MLKEM768_GROUP_ID);
  EXPECT_EQ(client.group_name(), crypto::X25519MLKEM768_GROUP_NAME);
  // The two sides send different texts, so a session that handed its host its own parameters back
  // would be noticed.
  EXPECT_EQ(handshake.client.host.peer_params, "server parameters");
  EXPECT_EQ(handshake.server.host.peer_params, "client parameters");

  // Each side's send secret is the other's receive secret, at both levels, and the four
  // differ from each other.
  auto secret = [](Side& side, CryptoLevel level, KeyUse use) {
    // A secret that was not handed out comes back empty. The size check on the client's send
    // secret keeps two missing secrets from passing as equal.
    auto found = side.host.secrets.find({level, use});
    return found == side.host.secrets.end() ? base::Bytes{} : found->second;
  };
  Side& c = handshake.client;
  Side& s = handshake.server;
  for (CryptoLevel level : {CryptoLevel::Handshake, CryptoLevel::Application}) {
    base::Bytes client_send = secret(c, level, KeyUse::Send);
    // The secrets are as long as the suite's hash, and SHA-384 gives 48 bytes.
    EXPECT_EQ(client_send.size(), 48u);
    EXPECT_EQ(client_send, secret(s, level, KeyUse::Receive));
    EXPECT_EQ(secret(s, level, KeyUse::Send), secret(c, level, KeyUse::Receive));
    EXPECT_NE(client_send, secret(c, level, KeyUse::Receive));
  }
  EXPECT_NE(secret(c, CryptoLevel::Handshake, KeyUse::Send),
            secret(c, CryptoLevel::Application, KeyUse::Send));
}

TEST(TlsSession, ExportedKeyingMaterialIsTheEnginesOwnAndEqualOnBothSides) {
  Handshake handshake(Options{});
  handshake.exchange();
  TlsSession& client = *handshake.client.session;
  TlsSession& server = *handshake.server.session;
  ASSERT_TRUE(client.is_complete() && server.is_complete());

  struct Case {
    std::string label;
    std::string context;
    std::size_t length;
  };
  // The first two cases differ only in context, which shows that the context enters the result.
  // The last one asks for 100 bytes, more than one SHA-384 output.
  const Case cases[] = {
      {"EXPORTER-quorvel-test", "", 32},
      {"EXPORTER-quorvel-test", "prover id", 32},
      {"EXPORTER-other", "prover id", 8},
      {"EXPORTER-long", std::string(200, 'c'), 100},
  };
  std::vector<base::Bytes> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "/" + std::to_string(c.context.size()));
    auto ours = client.export_keying_material(c.label, base::as_bytes(c.context), c.length);
    auto theirs = server.export_keying_material(c.label, base::as_bytes(c.context), c.length);
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(*ours, *theirs);
    EXPECT_EQ(ours->size(), c.length);
    // The engine's own export is the reference. The final argument 1 says that a context is given,
    // also in the first case where it is empty.
    base::Bytes engine(c.length);
    ASSERT_EQ(SSL_export_keying_material(client.native_handle(), engine.data(), engine.size(),
                                         c.label.data(), c.label.size(),
                                         reinterpret_cast<const unsigned char*>(c.context.data()),
                                         c.context.size(), 1),
              1);
    EXPECT_EQ(*ours, engine);
    for (const base::Bytes& earlier : seen) {
      // Compares 8 bytes because the shortest case has no more. Whole values of 32 and 8 bytes
      // would differ by length alone and prove nothing.
      EXPECT_NE(base::Bytes(earlier.begin(), earlier.begin() + 8),
                base::Bytes(ours->begin(), ours->begin() + 8));
    }
    seen.push_back(*ours);
  }
}

TEST(TlsSession, CryptoDataInSmallPiecesStillCompletes) {
  // Pieces of 1 byte split even the 4-byte header of a handshake message, so a session has to keep
  // partial messages between calls.
  for (std::size_t piece : {1u, 7u, 1200u}) {
    SCOPED_TRACE(piece);
    Options options;
    options.piece = piece;
    Handshake handshake(options);
    handshake.exchange();
    EXPECT_TRUE(handshake.client.session->is_complete()) << handshake.client.session->failure();
    EXPECT_TRUE(handshake.server.session->is_complete()) << handshake.server.session->failure();
  }
}

TEST(TlsSession, TheServerChoosesTheClientsFirstServedProtocol) {
  struct Case {
    const char* name;
    std::vector<std::string> served;
    std::vector<std::string> offered;
    std::string chosen; // empty: refused
  };
  // In the first case the server lists b/1 first and the client a/1 first, and a/1 is chosen. In
  // the last, a/12 begins with the served a/1 but must match in full.
  const Case cases[] = {
      {"client order wins", {"b/1", "a/1"}, {"a/1", "b/1"}, "a/1"},
      {"second offer served", {"b/1"}, {"a/1", "b/1"}, "b/1"},
      {"nothing served", {"b/1"}, {"a/1"}, ""},
      {"prefix is not a match", {"a/1"}, {"a/12"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.served = c.served;
    options.offered = c.offered;
    Handshake handshake(options);
    handshake.exchange();
    if (c.chosen.empty()) {
      // The server makes the choice, so the error is on its side, and `exchange` stops there with
      // the client unfinished.
      EXPECT_EQ(handshake.server.error, NGTCP2_ERR_CRYPTO);
      EXPECT_EQ(handshake.server.session->alert(), 120); // no_application_protocol
      EXPECT_FALSE(handshake.client.session->is_complete());
    } else {
      ASSERT_TRUE(handshake.client.session->is_complete());
      EXPECT_EQ(handshake.client.session->protocol(), c.chosen);
      EXPECT_EQ(handshake.server.session->protocol(), c.chosen);
    }
  }
}

TEST(TlsSession, AClientRefusesAServerThatIsNotTheIdDialled) {
  Options options;
  // The id of a fresh key: the server still proves its own key correctly, and only the comparison
  // with the dialled id can fail.
  options.dial = SecretKey::generate()->public_id();
  Handshake handshake(options);
  handshake.exchange();
  EXPECT_EQ(handshake.client.error, NGTCP2_ERR_CRYPTO);
  EXPECT_EQ(handshake.client.session->alert(), 42); // bad_certificate
  EXPECT_EQ(handshake.client.session->failure(),
            fmt::format("the other endpoint is {}, not the endpoint dialled",
                        handshake.server.key.public_id().short_id()));
  EXPECT_FALSE(handshake.client.session->peer_id());
  // The client fails while reading the server's flight, which ends `exchange` before a client
  // Finished could reach the server.
  EXPECT_FALSE(handshake.server.session->is_complete());
}

TEST(TlsSession, TheServerRefusesAClientOfferingOnlyClassicGroups) {
  Options options;
  // Changes the client's list alone. The server keeps its default groups and has to refuse by
  // itself.
  options.groups.client = "X25519:P-256:P-384";
  Handshake handshake(options);
  handshake.exchange();
  EXPECT_EQ(handshake.server.error, NGTCP2_ERR_CRYPTO);
  EXPECT_EQ(handshake.server.session->alert(), 40); // handshake_failure
  EXPECT_FALSE(handshake.client.session->is_complete());
}

TEST(TlsSession, AsAClientItFallsBackToAClassicServer) {
  // A server without the hybrid group (a relay, say) asks for another share, and the
  // client's classic groups complete the handshake.
  Options options;
  // Changes the server's list alone, so the client still offers its defaults.
  options.groups.server = "X25519:P-256";
  Handshake handshake(options);
  handshake.exchange();
  ASSERT_TRUE(handshake.client.session->is_complete()) << handshake.client.session->failure();
  EXPECT_EQ(handshake.client.session->group(), 29); // x25519
}

// Carries the messages by hand, since the server's flight has to be altered between the two
// sessions.
TEST(TlsSession, AChangedByteInTheServersFlightFailsTheClient) {
  Handshake handshake(Options{});
  Side& client = handshake.client;
  Side& server = handshake.server;
  ASSERT_EQ(client.session->start(), 0);
  auto& hello = client.host.outgoing[0];
  ASSERT_EQ(server.session->on_crypto_data(CryptoLevel::Initial, hello), 0);
  base::Bytes flight = server.host.outgoing[static_cast<std::size_t>(CryptoLevel::Handshake)];
  ASSERT_GT(flight.size(), 100u);
  // The unaltered Initial data goes first: the client needs the server's hello before it can
  // handle the handshake level.
  ASSERT_EQ(client.session->on_crypto_data(CryptoLevel::Initial, server.host.outgoing[0]), 0);
  // Finished ends the flight and carries a 48-byte SHA-384 value, so the tenth byte from the end
  // lies within that value and the message framing stays intact.
  flight[flight.size() - 10] ^= 1; // inside the server's Finished
  EXPECT_EQ(client.session->on_crypto_data(CryptoLevel::Handshake, flight), NGTCP2_ERR_CRYPTO);
  EXPECT_FALSE(client.session->is_complete());
  EXPECT_NE(client.session->alert(), 0);
}

// A handshake message: its type, a 24-bit length and `body`.
base::Bytes handshake_message(std::uint8_t type, base::Bytes body) {
  // The length is big-endian and leaves out the 4 header bytes. A body of 300 bytes (0x012c) gives
  // the length bytes 00 01 2c and a message of 304 bytes.
  base::Bytes message{type, static_cast<std::uint8_t>(body.size() >> 16),
                      static_cast<std::uint8_t>(body.size() >> 8),
                      static_cast<std::uint8_t>(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

TEST(TlsSession, AfterTheHandshakeOnlyAClientTakesTicketsAndAnythingElseEndsIt) {
  constexpr std::uint8_t TICKET = 4;
  constexpr std::uint8_t KEY_UPDATE = 24;
  constexpr std::uint8_t FINISHED = 20;
  constexpr std::uint8_t UNEXPECTED_MESSAGE = 10;
  // The body is filler rather than a real ticket, and a client is still expected to take it.
  const base::Bytes ticket = handshake_message(TICKET, base::Bytes(300, 7));
  // Two messages of 304 bytes each. In pieces of 3, the piece at offset 303 holds the last byte of
  // the first ticket and the first two of the second, so a message boundary falls inside a piece.
  base::Bytes two_tickets = ticket;
  two_tickets.insert(two_tickets.end(), ticket.begin(), ticket.end());
  // Both messages arrive in one call, so accepting the ticket must not end the check of the bytes
  // behind it.
  base::Bytes ticket_then_update = ticket;
  const base::Bytes update = handshake_message(KEY_UPDATE, {0});
  ticket_then_update.insert(ticket_then_update.end(), update.begin(), update.end());
  struct Case {
    const char* name;
    bool to_client;
    CryptoLevel level;
    base::Bytes data;
    std::size_t piece; // 0: whole
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a ticket to a client", true, CryptoLevel::Application, ticket, 0, true},
      {"two tickets in pieces of 3 bytes", true, CryptoLevel::Application, two_tickets, 3, true},
      {"a key update to a client", true, CryptoLevel::Application, update, 0, false},
      {"a key update behind a ticket", true, CryptoLevel::Application, ticket_then_update, 0,
       false},
      {"a ticket to a server", false, CryptoLevel::Application, ticket, 0, false},
      {"a key update to a server", false, CryptoLevel::Application, update, 0, false},
      {"a message at the handshake level", true, CryptoLevel::Handshake,
       handshake_message(FINISHED, base::Bytes(48, 1)), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own handshake, because the session under test loses its engine and may
    // be ended by a refusal.
    Handshake handshake(Options{});
    handshake.exchange();
    ASSERT_TRUE(handshake.client.session->is_complete() && handshake.server.session->is_complete());
    TlsSession& to = c.to_client ? *handshake.client.session : *handshake.server.session;
    // As a connection does once the handshake is complete.
    to.drop_engine();
    // With the engine gone, the session itself has to judge whatever arrives from here on.
    ASSERT_EQ(to.native_handle(), nullptr);
    const std::size_t piece = c.piece == 0 ? c.data.size() : c.piece;
    int result = 0;
    for (std::size_t at = 0; at < c.data.size() && result == 0; at += piece) {
      result = to.on_crypto_data(
          c.level, base::ByteView(c.data).subspan(at, std::min(piece, c.data.size() - at)));
    }
    if (c.taken) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(to.alert(), 0);
      // The negotiated suite must still be known without the engine.
      EXPECT_EQ(to.cipher_suite(), TLS_AES_256_GCM_SHA384);
    } else {
      EXPECT_EQ(result, NGTCP2_ERR_CRYPTO);
      EXPECT_EQ(to.alert(), UNEXPECTED_MESSAGE);
      EXPECT_FALSE(to.failure().empty());
    }
    // Nothing is ever written back after the handshake.
    for (const base::Bytes& written :
         (c.to_client ? handshake.client : handshake.server).host.outgoing) {
      // `exchange` ran until all queues were empty, so any bytes here would have been written
      // after completion.
      EXPECT_TRUE(written.empty());
    }
  }
}

TEST(TlsSession, NoKeyingMaterialBeforeTheHandshake) {
  Handshake handshake(Options{});
  // The session exists but was not started. The export has to come back as an error with a message
  // rather than as key bytes.
  auto exported = handshake.client.session->export_keying_material("EXPORTER-x", {}, 32);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().message(), "this connection has no keys to export");
}

} // namespace
} // namespace quorvel::transport::detail
