/*
 * Runs OpenSSL as the handshake engine of a QUIC connection, with no TLS records on the wire.
 * `on_crypto_data` gives the peer's bytes to `feed`, which wraps them in records for the read BIO,
 * and `step` then drives the handshake. During that call the callbacks pass messages, secrets and
 * transport parameters between engine and host and leave errors in `pending_error_`, `failure_`
 * and `alert_` for `step` to judge. Once `complete_` is set, the engine gets no more input and may
 * be dropped; later data is only parsed, and key export works from the saved secret.
 */
#include "handshake/tls_session.h"

#include "quorvel/base/hex.h"
#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/secret.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

namespace quorvel::transport::detail {

namespace {

// TLS alerts the session raises itself (RFC 8446, section 6).
constexpr std::uint8_t ALERT_UNEXPECTED_MESSAGE = 10;
constexpr std::uint8_t ALERT_BAD_CERTIFICATE = 42;
constexpr std::uint8_t ALERT_INTERNAL_ERROR = 80;
constexpr std::uint8_t ALERT_MISSING_EXTENSION = 109;
constexpr std::uint8_t ALERT_NO_APPLICATION_PROTOCOL = 120;

// Largest TLSPlaintext fragment.
constexpr std::size_t MAX_RECORD_FRAGMENT = 16384;

// The handshake message type of a NewSessionTicket (RFC 8446, section 4).
constexpr std::uint8_t NEW_SESSION_TICKET = 4;

std::size_t level_index(CryptoLevel level) {
  return static_cast<std::size_t>(level);
}

// Takes the newest entry and empties the queue, since SSL_get_error looks at the queue and an old
// entry would spoil its answer for the next call. With an empty queue the fixed text is returned.
std::string openssl_failure() {
  unsigned long code = ERR_peek_last_error();
  char text[256] = "the TLS engine failed";
  if (code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return text;
}

// Code points of the built-in groups, which OpenSSL reports by their NIDs.
std::uint16_t group_code_of_nid(int nid) {
  // Only groups reported by NID come here; `keep_negotiated` handles those that carry their code
  // point. A NID outside this list gives 0.
  switch (nid) {
  case NID_X25519:
    return 29;
  case NID_X448:
    return 30;
  case NID_X9_62_prime256v1:
    return 23;
  case NID_secp384r1:
    return 24;
  case NID_secp521r1:
    return 25;
  default:
    return 0;
  }
}

} // namespace

// OpenSSL calls these as plain functions, so each finds its session through the app data that
// `init` stores in the SSL. Being nested, they may use the session's private members.
struct TlsSession::Callbacks {
  static TlsSession* of(const SSL* ssl) {
    return static_cast<TlsSession*>(SSL_get_app_data(const_cast<SSL*>(ssl)));
  }

  // Outbound: each handshake message passes here whole, before the engine switches keys for
  // the next one.
  static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len,
                         SSL* ssl, void*) {
    // `write_p` is 0 for messages received, which the host has no need to see again.
    TlsSession* session = of(ssl);
    if (session == nullptr || write_p == 0) {
      return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    if (content_type == SSL3_RT_HANDSHAKE) {
      // The first error stays: after the host has refused a message, later ones are no longer
      // passed on, and `step` returns that error.
      if (session->pending_error_ == 0) {
        session->pending_error_ =
            session->host_.on_handshake_message(session->send_level_, {bytes, len});
      }
    } else if (content_type == SSL3_RT_ALERT && len == 2) {
      // An alert is a level byte and a description byte, and only the description is kept. The
      // record itself is thrown away with the write BIO, so this is the one place where an alert
      // raised by OpenSSL is caught.
      session->alert_ = bytes[1];
    }
  }

  static void on_key_log(const SSL* ssl, const char* line) {
    if (TlsSession* session = of(ssl); session != nullptr) {
      session->on_key_log_line(line);
    }
  }

  static int add_transport_params(SSL* ssl, unsigned, unsigned, const unsigned char** out,
                                  std::size_t* out_len, X509*, std::size_t, int* alert, void*) {
    TlsSession* session = of(ssl);
    // Encoded into a member and not a local buffer, because OpenSSL reads the bytes after this
    // callback has returned.
    ngtcp2_ssize written = session->host_.encode_transport_params(session->transport_params_);
    if (written < 0) {
      *alert = SSL_AD_INTERNAL_ERROR;
      // A negative result aborts the handshake with the alert set above; 0 would merely leave the
      // extension out.
      return -1;
    }
    *out = session->transport_params_.data();
    *out_len = static_cast<std::size_t>(written);
    return 1;
  }

  // Nothing to free, as the bytes belong to the session.
  static void free_transport_params(SSL*, unsigned, unsigned, const unsigned char*, void*) {}

  static int parse_transport_params(SSL* ssl, unsigned, unsigned, const unsigned char* in,
                                    std::size_t in_len, X509*, std::size_t, int* alert, void*) {
    TlsSession* session = of(ssl);
    int rv = session->host_.on_peer_transport_params({in, in_len});
    if (rv != 0) {
      // Reported to the peer as a transport parameter error, not as the TLS alert.
      session->pending_error_ = rv;
      session->failure_ = "the other endpoint sent transport parameters that cannot be used";
      *alert = SSL_AD_ILLEGAL_PARAMETER;
      return 0;
    }
    // `step` refuses to complete without this flag, since OpenSSL does not call this function when
    // the peer leaves the extension out.
    session->has_peer_transport_params_ = true;
    return 1;
  }

  // Server: a ClientHello without transport parameters is not from a QUIC client.
  static int on_client_hello(SSL* ssl, int* alert, void*) {
    // Runs before the server answers, so such a client is turned away at once and not only by the
    // check at the end of `step`.
    const unsigned char* data = nullptr;
    std::size_t length = 0;
    if (SSL_client_hello_get0_ext(ssl, TRANSPORT_PARAMETERS_EXTENSION, &data, &length) != 1) {
      *alert = SSL_AD_MISSING_EXTENSION;
      return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
  }

  // Server: the first of the client's protocol ids, in the client's order, that this
  // endpoint serves.
  static int select_protocol(SSL* ssl, const unsigned char** out, unsigned char* out_len,
                             const unsigned char* in, unsigned int in_len, void*) {
    const TlsContext& context = TlsContext::of(ssl);
    if (!context.takes_connections()) {
      if (TlsSession* session = of(ssl); session != nullptr) {
        session->failure_ = "the endpoint takes no new connections";
      }
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // Each entry is a length byte followed by that many bytes. For 2 'h' '3' 1 'x', the entries
    // start at `i` = 0 and `i` = 3, and the loop ends at 5.
    for (unsigned i = 0; i < in_len;) {
      unsigned length = in[i];
      // An entry that runs past the list ends the search, so the handshake is refused unless an
      // earlier entry matched.
      if (i + 1 + length > in_len) {
        break;
      }
      std::string_view offered(reinterpret_cast<const char*>(in + i + 1), length);
      if (std::find(context.protocols().begin(), context.protocols().end(), offered) !=
          context.protocols().end()) {
        *out = in + i + 1;
        *out_len = static_cast<unsigned char>(length);
        if (TlsSession* session = of(ssl); session != nullptr) {
          // `step` sets this again from OpenSSL's own record when the handshake completes.
          session->protocol_ = offered;
        }
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
    if (TlsSession* session = of(ssl); session != nullptr) {
      session->failure_ = "the client asked for a protocol this endpoint does not serve";
    }
    // Fatal and not SSL_TLSEXT_ERR_NOACK, with which the handshake would go on without a protocol.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  // Replaces chain building: all that counts is that the leaf carries an Ed25519 key, and
  // for a client that it is the id dialled. Possession of the key is proven by the
  // CertificateVerify message, which the engine checks after this.
  static int verify_certificate(X509_STORE_CTX* store, void*) {
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TlsSession* session = ssl == nullptr ? nullptr : of(ssl);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // The key is borrowed from the certificate and must not be freed here.
    EVP_PKEY* key = leaf == nullptr ? nullptr : X509_get0_pubkey(leaf);
    std::array<std::uint8_t, EndpointId::SIZE> raw{};
    std::size_t length = raw.size();
    // The type is tested by name because length alone does not tell: an X25519 public key has 32
    // raw bytes as well.
    if (session == nullptr || key == nullptr || EVP_PKEY_is_a(key, "ED25519") != 1 ||
        EVP_PKEY_get_raw_public_key(key, raw.data(), &length) != 1 || length != raw.size()) {
      if (session != nullptr) {
        session->failure_ = "the other endpoint's certificate holds no Ed25519 key";
      }
      // OpenSSL picks its alert from the error in the store; this one becomes bad_certificate,
      // which `on_message` then records.
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    if (!crypto::Ed25519PublicKey::from_bytes(raw)) {
      // A key off the curve or of small order could verify signatures it never made.
      session->failure_ = "the other endpoint's certificate holds an unusable Ed25519 key";
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    EndpointId presented(raw);
    // Only `create_client` sets an expected peer. On a server it is empty, and any usable Ed25519
    // key passes.
    if (session->expected_peer_ && *session->expected_peer_ != presented) {
      session->failure_ =
          fmt::format("the other endpoint is {}, not the endpoint dialled", presented.short_id());
      X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
      return 0;
    }
    // Until `complete_` is set this is just a claim, because the proof of possession is checked
    // later.
    session->peer_id_ = presented;
    return 1;
  }
};

base::Result<void> install_session_callbacks(SSL_CTX* ctx, Side side) {
  // The key log is the source of the traffic secrets: without this callback neither the host nor
  // `record_keys_` would get keys, and the handshake would stop after the first flight.
  SSL_CTX_set_keylog_callback(ctx, TlsSession::Callbacks::on_key_log);
  SSL_CTX_set_cert_verify_callback(ctx, TlsSession::Callbacks::verify_certificate, nullptr);
  // One registration serves both directions: the client's parameters travel in the ClientHello,
  // the server's in the encrypted extensions. The null arguments are the callbacks' user data,
  // unused because the session is found through the SSL.
  if (SSL_CTX_add_custom_ext(ctx, TRANSPORT_PARAMETERS_EXTENSION,
                             SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_3_ENCRYPTED_EXTENSIONS,
                             TlsSession::Callbacks::add_transport_params,
                             TlsSession::Callbacks::free_transport_params, nullptr,
                             TlsSession::Callbacks::parse_transport_params, nullptr) != 1) {
    return base::Error(openssl_failure()).context("registering the transport parameters");
  }
  // A client needs neither callback; its protocol ids are set for each session in `create_client`.
  if (side == Side::Server) {
    SSL_CTX_set_alpn_select_cb(ctx, TlsSession::Callbacks::select_protocol, nullptr);
    SSL_CTX_set_client_hello_cb(ctx, TlsSession::Callbacks::on_client_hello, nullptr);
  }
  return base::ok();
}

base::Result<std::unique_ptr<TlsSession>>
TlsSession::create_client(const TlsContext& context, TlsSessionHost& host,
                          const EndpointId& expected, const std::vector<std::string>& protocols) {
  if (protocols.empty()) {
    return base::Error("no protocol id to offer", base::ErrorKind::InvalidInput);
  }
  // ALPN wire form, a length byte before each id: "h3" and "x" become 2 'h' '3' 1 'x'. An empty id
  // is illegal there, and one over 255 bytes would not fit its length byte.
  std::string wire;
  for (const std::string& protocol : protocols) {
    if (protocol.empty() || protocol.size() > 255) {
      return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                  "a protocol id is 1 to 255 bytes, not {}", protocol.size());
    }
    wire.push_back(static_cast<char>(protocol.size()));
    wire += protocol;
  }
  auto session = std::make_unique<TlsSession>(Passkey(), host, Side::Client);
  session->expected_peer_ = expected;
  // `init` creates `ssl_`, so it has to come before the SSL calls below. On failure the session's
  // destructor frees whatever was made.
  if (auto ready = session->init(context); !ready) {
    return ready.error();
  }
  // Returns 0 on success, unlike most of OpenSSL.
  if (SSL_set_alpn_protos(session->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size())) != 0) {
    return base::Error(openssl_failure()).context("offering protocol ids");
  }
  SSL_set_connect_state(session->ssl_);
  return session;
}

base::Result<std::unique_ptr<TlsSession>> TlsSession::create_server(const TlsContext& context,
                                                                    TlsSessionHost& host) {
  auto session = std::make_unique<TlsSession>(Passkey(), host, Side::Server);
  if (auto ready = session->init(context); !ready) {
    return ready.error();
  }
  SSL_set_accept_state(session->ssl_);
  return session;
}

base::Result<void> TlsSession::init(const TlsContext& context) {
  ssl_ = SSL_new(side_ == Side::Server ? context.server() : context.client());
  // An empty memory BIO asks for a retry instead of reporting the end of the stream, which is how
  // `step` can tell "more data needed" from a failure.
  read_bio_ = BIO_new(BIO_s_mem());
  write_bio_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || read_bio_ == nullptr || write_bio_ == nullptr) {
    // The SSL does not own the BIOs yet, so they are freed here, null or not. An `ssl_` that was
    // made is left to the destructor.
    BIO_free(read_bio_);
    BIO_free(write_bio_);
    read_bio_ = write_bio_ = nullptr;
    return base::Error(openssl_failure()).context("starting a TLS session");
  }
  SSL_set_bio(ssl_, read_bio_, write_bio_); // the session's SSL now owns both
  // An established connection hardly ever hears from TLS again: its record buffers (some
  // 33 KiB) are freed between records instead of kept for the connection's life.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // The callbacks rely on this raw pointer, so the session must stay at its address while the SSL
  // lives; both `create` functions put it on the heap.
  SSL_set_app_data(ssl_, this);
  SSL_set_msg_callback(ssl_, Callbacks::on_message);
  return base::ok();
}

TlsSession::~TlsSession() {
  // The exporter secret outlives the engine and is wiped here. `ssl_` may be null after
  // `drop_engine`, which SSL_free accepts.
  crypto::secure_zero(exporter_secret_);
  SSL_free(ssl_);
}

void TlsSession::on_key_log_line(std::string_view line) {
  // "<label> <client random, hex> <secret, hex>"
  auto first = line.find(' ');
  // A line with fewer than two spaces carries no secret and is skipped.
  auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    return;
  }
  auto secret = base::from_hex(line.substr(second + 1));
  if (!secret) {
    // OpenSSL writes lower-case hex; any other form is a bug there.
    pending_error_ = NGTCP2_ERR_CALLBACK_FAILURE;
    return;
  }
  on_secret(line.substr(0, first), *secret);
  // The decoded copy is wiped once `on_secret` returns, so whoever needs the secret longer must
  // have copied it by then.
  crypto::secure_zero(*secret);
}

void TlsSession::on_secret(std::string_view label, base::ByteView secret) {
  // After an error no further keys are installed, and `step` returns the first error.
  if (pending_error_ != 0) {
    return;
  }
  // Kept for `export_keying_material`, which may be called long after the engine is gone.
  if (label == "EXPORTER_SECRET") {
    exporter_secret_.assign(secret.begin(), secret.end());
    return;
  }
  CryptoLevel level;
  if (label == "CLIENT_HANDSHAKE_TRAFFIC_SECRET" || label == "SERVER_HANDSHAKE_TRAFFIC_SECRET") {
    level = CryptoLevel::Handshake;
  } else if (label == "CLIENT_TRAFFIC_SECRET_0" || label == "SERVER_TRAFFIC_SECRET_0") {
    level = CryptoLevel::Application;
  } else {
    return;
  }
  // A secret named after our own side protects what we send. On a server, SERVER_TRAFFIC_SECRET_0
  // makes both comparisons false, which are equal, so it is for sending.
  bool client_secret = label.starts_with("CLIENT");
  KeyUse use = client_secret == (side_ == Side::Client) ? KeyUse::Send : KeyUse::Receive;
  // Looked up at the first traffic secret and kept for the later ones and for key export. At that
  // moment the negotiated cipher may still be pending, hence the two queries.
  if (!suite_) {
    const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl_);
    if (cipher == nullptr) {
      cipher = SSL_get_current_cipher(ssl_);
    }
    suite_ =
        cipher == nullptr ? std::nullopt : CipherSuite::from_id(SSL_CIPHER_get_protocol_id(cipher));
    if (!suite_) {
      failure_ = "the negotiated cipher suite cannot protect QUIC packets";
      pending_error_ = NGTCP2_ERR_CRYPTO;
      return;
    }
  }
  if (int rv = host_.on_traffic_secret(level, use, *suite_, secret); rv != 0) {
    pending_error_ = rv;
    return;
  }
  // From now on `on_message` labels outgoing messages with this level. Sending needs no record
  // key, since outgoing messages leave the engine as plaintext through that callback.
  if (use == KeyUse::Send) {
    send_level_ = level;
    return;
  }
  // The peer's secret also protects the records made for our own engine, with the TLS
  // record labels.
  RecordKey& record = record_keys_[level_index(level)];
  PacketKeys keys;
  keys.key_bytes = suite_->key_bytes;
  if (!hkdf_expand_label(suite_->hash, secret, "key", {keys.key.data(), keys.key_bytes}) ||
      !hkdf_expand_label(suite_->hash, secret, "iv", record.iv)) {
    pending_error_ = NGTCP2_ERR_CALLBACK_FAILURE;
    return;
  }
  record.ctx = make_aead_ctx(*suite_, keys.key_view(), Direction::Seal);
  // TLS 1.3 counts records from zero under each new key, and the engine's reading side does the
  // same.
  record.sequence = 0;
  if (!record.ctx) {
    pending_error_ = NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

// The engine reads only TLS records while QUIC delivers bare handshake bytes, so this plays the
// peer's record layer: plaintext records at the Initial level, sealed ones above it. On false,
// earlier pieces may already be in the read BIO, so the caller has to give up the handshake.
bool TlsSession::feed(CryptoLevel level, base::ByteView data) {
  base::Bytes record;
  while (!data.empty()) {
    // 20000 bytes become one record of 16384 and one of 3616. Messages may span records, so the
    // cut can fall anywhere.
    std::size_t n = std::min(data.size(), MAX_RECORD_FRAGMENT);
    if (level == CryptoLevel::Initial) {
      // Record type, the fixed legacy version 3.3 and the length in big-endian order: 300 bytes
      // give 1 and 44.
      std::array<std::uint8_t, 5> header{SSL3_RT_HANDSHAKE, 3, 3, static_cast<std::uint8_t>(n >> 8),
                                         static_cast<std::uint8_t>(n)};
      BIO_write(read_bio_, header.data(), header.size());
      BIO_write(read_bio_, data.data(), static_cast<int>(n));
    } else {
      RecordKey& key = record_keys_[level_index(level)];
      if (!key.ctx) {
        return false; // data at a level whose key the handshake has not given yet
      }
      // TLSInnerPlaintext: the content, its real type, no padding; then the tag.
      std::size_t sealed = n + 1 + AEAD_TAG_BYTES;
      std::array<std::uint8_t, 5> header{SSL3_RT_APPLICATION_DATA, 3, 3,
                                         static_cast<std::uint8_t>(sealed >> 8),
                                         static_cast<std::uint8_t>(sealed)};
      std::array<std::uint8_t, AEAD_NONCE_BYTES> nonce = key.iv;
      // The sequence number is XORed big-endian into the end of the IV: 258 changes the last byte
      // by 2 and the one before it by 1.
      for (std::size_t i = 0; i < 8; ++i) {
        nonce[AEAD_NONCE_BYTES - 1 - i] ^= static_cast<std::uint8_t>(key.sequence >> (8 * i));
      }
      record.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      record.push_back(SSL3_RT_HANDSHAKE);
      // Makes room for the tag before sealing in place; the plaintext passed below is still only
      // the first `n` + 1 bytes.
      record.resize(sealed);
      if (!key.ctx->seal(nonce, header, {record.data(), n + 1}, record.data())) {
        return false;
      }
      // Must advance once per record, in step with the engine's own counter, or the next record
      // would not decrypt.
      ++key.sequence;
      BIO_write(read_bio_, header.data(), header.size());
      BIO_write(read_bio_, record.data(), static_cast<int>(sealed));
    }
    data = data.subspan(n);
  }
  return true;
}

// The first reason wins, so the exact text from a callback and an alert caught by `on_message` are
// not replaced by the general ones given here.
void TlsSession::fail(std::string text, std::uint8_t alert) {
  if (failure_.empty()) {
    failure_ = std::move(text);
  }
  if (alert_ == 0) {
    alert_ = alert;
  }
}

int TlsSession::step() {
  // Whatever the engine wrote has reached the host through `on_message` by the time this returns,
  // so the records in the write BIO are discarded.
  int rv = SSL_do_handshake(ssl_);
  (void)BIO_reset(write_bio_);
  // Tested before `rv`, because the message and key-log callbacks return nothing and cannot stop
  // OpenSSL: the handshake may report success although the host refused a key or a message.
  if (pending_error_ != 0) {
    ERR_clear_error();
    return pending_error_;
  }
  if (rv <= 0) {
    int error = SSL_get_error(ssl_, rv);
    // The normal pause: the engine has used up its input and goes on when `on_crypto_data` brings
    // more.
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      return 0;
    }
    // The argument is evaluated even if a callback has already set `failure_`, so the error queue
    // is emptied in either case.
    fail(openssl_failure(), ALERT_INTERNAL_ERROR);
    return NGTCP2_ERR_CRYPTO;
  }
  // OpenSSL itself accepts a handshake without ALPN: a server may leave out its answer, and for a
  // client that offers nothing `select_protocol` is not called. Both end here with length 0.
  const unsigned char* selected = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl_, &selected, &length);
  // QUIC requires both a protocol and the transport parameters (RFC 9001, 8.1 and 8.2).
  if (length == 0) {
    fail("the other endpoint chose no protocol id", ALERT_NO_APPLICATION_PROTOCOL);
    return NGTCP2_ERR_CRYPTO;
  }
  if (!has_peer_transport_params_) {
    fail("the other endpoint sent no transport parameters", ALERT_MISSING_EXTENSION);
    return NGTCP2_ERR_CRYPTO;
  }
  if (!peer_id_) {
    fail("the other endpoint presented no certificate", ALERT_BAD_CERTIFICATE);
    return NGTCP2_ERR_CRYPTO;
  }
  if (BIO_ctrl_pending(read_bio_) != 0) {
    // Bytes behind the peer's last handshake message, at a level that is over now.
    fail("the other endpoint sent handshake data after its Finished", ALERT_UNEXPECTED_MESSAGE);
    return NGTCP2_ERR_CRYPTO;
  }
  protocol_.assign(reinterpret_cast<const char*>(selected), length);
  // Set only after all checks have passed. From then on `on_crypto_data` bypasses the engine, and
  // `drop_engine` and key export are allowed.
  complete_ = true;
  keep_negotiated();
  return 0;
}

void TlsSession::keep_negotiated() {
  // Copied now because `drop_engine` frees the SSL. OpenSSL returns a NID for a group that has
  // one, otherwise the code point with a flag bit: 0x10011EC yields 0x11EC, while NID_X25519 goes
  // through the table to 29.
  const int group = SSL_get_negotiated_group(ssl_);
  negotiated_.group = (group & TLSEXT_nid_unknown) != 0 ? static_cast<std::uint16_t>(group & 0xffff)
                                                        : group_code_of_nid(group);
  const char* group_name = SSL_group_to_name(ssl_, group);
  negotiated_.group_name = group_name == nullptr ? "" : group_name;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_); cipher != nullptr) {
    negotiated_.cipher_suite = SSL_CIPHER_get_protocol_id(cipher);
    negotiated_.cipher_suite_name = SSL_CIPHER_standard_name(cipher);
  }
}

void TlsSession::drop_engine() {
  // Does nothing during the handshake, which still needs the engine. `suite_`, `exporter_secret_`
  // and `negotiated_` stay, so they remain usable afterwards.
  if (!complete_) {
    return;
  }
  SSL_free(ssl_); // and its BIOs
  ssl_ = nullptr;
  read_bio_ = write_bio_ = nullptr;
  record_keys_ = {};
}

// Walks the message stream without the engine, which may be gone. Messages can be split at any
// byte, so `header_read_` and `ticket_left_` carry the position from one call to the next.
int TlsSession::on_data_after_handshake(CryptoLevel level, base::ByteView data) {
  if (level != CryptoLevel::Application) {
    fail("the other endpoint sent handshake data after the handshake", ALERT_UNEXPECTED_MESSAGE);
    return NGTCP2_ERR_CRYPTO;
  }
  while (!data.empty()) {
    // Skips the body of a ticket. If 50 bytes of a 200-byte body arrive, 150 stay in
    // `ticket_left_` for the next call.
    if (ticket_left_ > 0) {
      const std::size_t n = std::min(ticket_left_, data.size());
      ticket_left_ -= n;
      data = data.subspan(n);
      continue;
    }
    const std::size_t n = std::min(message_header_.size() - header_read_, data.size());
    std::copy_n(data.begin(), n, message_header_.begin() + header_read_);
    header_read_ += n;
    data = data.subspan(n);
    // A partial header stays in `message_header_` and is filled up by the next call.
    if (header_read_ < message_header_.size()) {
      break;
    }
    header_read_ = 0;
    // QUIC has no KeyUpdate message nor post-handshake authentication (RFC 9001, sections 4.4
    // and 6), and a server hears no tickets.
    if (side_ != Side::Client || message_header_[0] != NEW_SESSION_TICKET) {
      fail("the other endpoint sent a TLS message that has no place after the handshake",
           ALERT_UNEXPECTED_MESSAGE);
      return NGTCP2_ERR_CRYPTO;
    }
    // The length is 24 bits, big-endian: a header of 4, 0, 1, 44 announces 300 bytes. A length of
    // 0 leads straight to the next header.
    ticket_left_ = static_cast<std::size_t>(message_header_[1]) << 16 |
                   static_cast<std::size_t>(message_header_[2]) << 8 | message_header_[3];
  }
  return 0;
}

int TlsSession::start() {
  // On a client this produces the ClientHello. A server finds its read BIO empty, and `step`
  // returns 0.
  return step();
}

int TlsSession::on_crypto_data(CryptoLevel level, base::ByteView data) {
  if (complete_) {
    return on_data_after_handshake(level, data);
  }
  // Stops before `step`, as the engine would otherwise run on incomplete input.
  if (!feed(level, data)) {
    fail("handshake data arrived at a level without keys", ALERT_INTERNAL_ERROR);
    return NGTCP2_ERR_CRYPTO;
  }
  return step();
}

base::Result<base::Bytes> TlsSession::export_keying_material(std::string_view label,
                                                             base::ByteView context,
                                                             std::size_t length) const {
  // Needs the finished handshake but not the engine, so it also works after `drop_engine`.
  if (!complete_ || exporter_secret_.empty() || !suite_) {
    return base::Error("this connection has no keys to export", base::ErrorKind::InvalidInput);
  }
  // TLS-Exporter(label, context, length) =
  //   HKDF-Expand-Label(Derive-Secret(exporter_secret, label, ""), "exporter", Hash(context),
  //                     length)
  const EVP_MD* digest = suite_->digest;
  std::size_t hash_bytes = suite_->secret_bytes();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> empty_hash{};
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> context_hash{};
  unsigned written = 0;
  // The first derivation takes the hash of an empty string as its context, the second the hash of
  // the caller's context. An absent and an empty context therefore export the same bytes.
  if (EVP_Digest(nullptr, 0, empty_hash.data(), &written, digest, nullptr) != 1 ||
      EVP_Digest(context.data(), context.size(), context_hash.data(), &written, digest, nullptr) !=
          1) {
    return base::Error("OpenSSL refused a digest");
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> derived{};
  base::Bytes out(length);
  auto first = hkdf_expand_label(suite_->hash, exporter_secret_, label,
                                 {derived.data(), hash_bytes}, {empty_hash.data(), hash_bytes});
  // Runs only if the first step succeeded; otherwise `second` carries the first step's error.
  auto second = first ? hkdf_expand_label(suite_->hash, {derived.data(), hash_bytes}, "exporter",
                                          out, {context_hash.data(), hash_bytes})
                      : first;
  // Wiped before the result is examined, so the intermediate secret is gone on the error path as
  // well.
  crypto::secure_zero(derived);
  if (!second) {
    return second.error();
  }
  return out;
}

} // namespace quorvel::transport::detail
