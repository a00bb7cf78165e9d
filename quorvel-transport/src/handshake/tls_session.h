#pragma once
// One connection's TLS 1.3 handshake, driven over memory for QUIC.
//
// OpenSSL 3.0 has no QUIC interface for outside stacks, so the engine runs as if it spoke
// TLS over a stream, and the session translates:
//   - every handshake message the engine writes is taken whole, in plaintext, from the
//     message callback and handed to the host at the current send level; the records the
//     engine writes are thrown away;
//   - traffic secrets arrive as key-log lines; ours moves the send level forward, and the
//     peer's also keys the records below;
//   - CRYPTO data from the peer is wrapped into TLS records again (plaintext at the Initial
//     level, AEAD-protected with the record key and IV of the peer's secret - labels "key"
//     and "iv", not the QUIC packet labels - at the later levels) and fed to the engine;
//   - QUIC transport parameters travel in extension 0x39 of ClientHello and
//     EncryptedExtensions.
// The engine's ordering this relies on (a message's callback comes before the key-log line
// that switches levels) is checked by the tests.
//
// Once the handshake is complete the engine is no longer needed, and the connection frees it
// (some 20 KiB with the key share and the peer's certificate, which the many idle connections
// of a control plane would keep for nothing): what the connection asks later was copied out,
// keys are updated by QUIC itself, and with tickets off the only message that may still come is
// a server's NewSessionTicket, which a client passes over. Any other handshake message after
// the handshake ends it with unexpected_message.

#include "handshake/packet_protection.h"
#include "handshake/tls_context.h"

#include "quorvel/transport/handshake/handshake_info.h"
#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport::detail {

inline constexpr unsigned TRANSPORT_PARAMETERS_EXTENSION = 0x39;

enum class CryptoLevel { Initial, Handshake, Application };

// What a session needs from its QUIC connection. Each call returns 0 or a QUIC library error
// code, which ends the handshake.
class TlsSessionHost {
public:
  // A whole handshake message to send as CRYPTO data at `level`.
  virtual int on_handshake_message(CryptoLevel level, base::ByteView message) = 0;
  // A traffic secret became known: ours (Send) or the peer's (Receive).
  virtual int on_traffic_secret(CryptoLevel level, KeyUse use, const CipherSuite& suite,
                                base::ByteView secret) = 0;
  // Writes our transport parameters; returns their size or a library error.
  virtual ngtcp2_ssize encode_transport_params(std::span<std::uint8_t> out) = 0;
  virtual int on_peer_transport_params(base::ByteView encoded) = 0;

protected:
  ~TlsSessionHost() = default;
};

// Registers the session callbacks on a context the session's SSL objects are made from.
base::Result<void> install_session_callbacks(SSL_CTX* ctx, Side side);

class TlsSession {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  // A client session that accepts only `expected` as the server's key and offers
  // `protocols` in order. `context` and `host` must outlive the session.
  static base::Result<std::unique_ptr<TlsSession>>
  create_client(const TlsContext& context, TlsSessionHost& host, const EndpointId& expected,
                const std::vector<std::string>& protocols);
  static base::Result<std::unique_ptr<TlsSession>> create_server(const TlsContext& context,
                                                                 TlsSessionHost& host);
  TlsSession(Passkey, TlsSessionHost& host, Side side) : host_(host), side_(side) {}
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession();

  // Client: writes the ClientHello. Returns 0 or a library error.
  int start();
  // CRYPTO data of the peer at `level`. Returns 0, or NGTCP2_ERR_CRYPTO when the handshake
  // failed (then `alert()` and `failure()` say why), or another library error from the host.
  int on_crypto_data(CryptoLevel level, base::ByteView data);

  bool is_complete() const { return complete_; }
  // The TLS alert we sent, 0 for none.
  std::uint8_t alert() const { return alert_; }
  // Why the handshake failed, for people; empty while it has not.
  const std::string& failure() const { return failure_; }

  // Set once the peer's certificate was checked.
  const std::optional<EndpointId>& peer_id() const { return peer_id_; }
  // The negotiated protocol id; empty until the handshake chose one (a server knows it once
  // it read the ClientHello).
  const std::string& protocol() const { return protocol_; }
  // Once the handshake is complete: the key-exchange group's code point (29 for X25519, 4588
  // for X25519MLKEM768) and name, and the cipher suite's code point and name.
  std::uint16_t group() const { return negotiated_.group; }
  const std::string& group_name() const { return negotiated_.group_name; }
  std::uint16_t cipher_suite() const { return negotiated_.cipher_suite; }
  const std::string& cipher_suite_name() const { return negotiated_.cipher_suite_name; }

  // Keying material of RFC 8446, section 7.5, from the exporter secret the handshake gave.
  // Fails with kind InvalidInput before the handshake completed or for a label over 249
  // bytes.
  base::Result<base::Bytes> export_keying_material(std::string_view label, base::ByteView context,
                                                   std::size_t length) const;

  // Frees the engine once the handshake is complete; does nothing before.
  void drop_engine();
  // The engine; null once dropped.
  SSL* native_handle() const { return ssl_; }

  // OpenSSL callbacks; public for the registration in tls_session.cpp.
  struct Callbacks;

private:
  base::Result<void> init(const TlsContext& context);

  struct RecordKey {
    AeadCtx ctx;
    std::array<std::uint8_t, AEAD_NONCE_BYTES> iv{};
    std::uint64_t sequence = 0;
  };

  void on_key_log_line(std::string_view line);
  void on_secret(std::string_view label, base::ByteView secret);
  bool feed(CryptoLevel level, base::ByteView data);
  int step();
  // The handshake completed: copies out what is asked later.
  void keep_negotiated();
  // CRYPTO data after the handshake.
  int on_data_after_handshake(CryptoLevel level, base::ByteView data);
  void fail(std::string text, std::uint8_t alert);

  TlsSessionHost& host_;
  Side side_;
  // Null once dropped.
  SSL* ssl_ = nullptr;
  BIO* read_bio_ = nullptr;
  BIO* write_bio_ = nullptr;

  std::optional<EndpointId> expected_peer_;
  std::optional<EndpointId> peer_id_;
  std::string protocol_;
  std::optional<CipherSuite> suite_;
  CryptoLevel send_level_ = CryptoLevel::Initial;
  std::array<RecordKey, 3> record_keys_;
  std::vector<std::uint8_t> exporter_secret_;
  std::array<std::uint8_t, 512> transport_params_{};
  bool has_peer_transport_params_ = false;
  bool complete_ = false;
  HandshakeInfo negotiated_;
  // After the handshake: the header of the message being read (4 bytes: type, then a 24-bit
  // length), how much of it came, and how many bytes of the ticket being passed over remain.
  std::array<std::uint8_t, 4> message_header_{};
  std::size_t header_read_ = 0;
  std::size_t ticket_left_ = 0;
  // A library error raised inside a callback, reported by the next step.
  int pending_error_ = 0;
  std::uint8_t alert_ = 0;
  std::string failure_;
};

} // namespace quorvel::transport::detail
