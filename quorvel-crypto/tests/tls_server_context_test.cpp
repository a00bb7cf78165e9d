// The TLS server context that ordinary clients reach: what handshakes with clients of several
// kinds agree on, which certificate they see, and what the server refuses.

#include "quorvel/crypto/tls_server_context.h"

#include "quorvel/crypto/hybrid_group.h"
#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/certificates.h"
#include "quorvel/crypto/testing/memory_tls.h"

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::crypto {
namespace {

// The view spans a whole string literal, so its data() ends in a zero byte. The tests rely on that
// when they pass it to the client as a C string; a substring view would not do. The hybrid group
// stands first, so a client using this list prefers it.
constexpr std::string_view FRONT_GROUPS = "X25519MLKEM768:X25519:P-256:P-384";

struct Client {
  const char* groups;
  // Only the upper bound is set, so TLS1_2_VERSION here makes a client that cannot speak TLS 1.3.
  int max_version;
  // ALPN's wire form; empty offers no ALPN.
  std::string_view alpn;
};

// The wire form puts a length byte before each protocol name: 8 for the eight characters of
// http/1.1. The hex escape ends at the 'h', which is not a hex digit.
constexpr std::string_view OFFERS_HTTP_1_1 = "\x08http/1.1";

// Every field is read from the client's side of the connection, so a test judges what the server
// really sent and not what it was configured with.
struct Agreed {
  int group;
  int version;
  std::string alpn;
  base::Bytes leaf;
  int chain_length;
};

class TlsServerContext : public ::testing::Test {
protected:
  // The provider has to be loaded first because FRONT_GROUPS names a group that comes from it. The
  // certificate callback captures the fixture and reads current_ at each call, so a test can
  // replace current_ and keep using the same server_.
  void SetUp() override {
    base::Result<void> init = init_crypto();
    ASSERT_TRUE(init) << init.error().chain_text();
    current_ = certified_key();
    auto server =
        make_tls_server_context({.groups = FRONT_GROUPS, .alpn = "http/1.1", .certificate = [this] {
                                   return current_;
                                 }});
    ASSERT_TRUE(server) << server.error().chain_text();
    server_ = std::move(*server);
  }

  // A fresh P-256 key with a leaf certificate for it and the authority that signed it.
  std::shared_ptr<const CertifiedKey> certified_key() const {
    auto certified = std::make_shared<CertifiedKey>();
    certified->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    testing::CertificateSpec spec;
    spec.organisation = "machine";
    spec.dns_names = {"nas.office.quorvel"};
    // The leaf goes in first and its issuer second; the tests take chain.front() as the leaf.
    certified->chain.push_back(testing::make_x509(spec, certified->key.get(), authority_.key.get(),
                                                  authority_.cert.get()));
    // The chain gets its own copy of the authority's certificate, because authority_ keeps owning
    // the original and signs again when a test asks for another key.
    certified->chain.emplace_back(X509_dup(authority_.cert.get()));
    return certified;
  }

  // One handshake of `client` with the server; on success, what the client saw.
  base::Result<Agreed> handshake(const Client& client) const {
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    // The two group and version setters return 1 on success, but SSL_CTX_set_alpn_protos returns
    // 0, hence the opposite comparison. An empty alpn skips that call altogether.
    if (!context || SSL_CTX_set1_groups_list(context.get(), client.groups) != 1 ||
        SSL_CTX_set_max_proto_version(context.get(), client.max_version) != 1 ||
        (!client.alpn.empty() &&
         SSL_CTX_set_alpn_protos(context.get(),
                                 reinterpret_cast<const unsigned char*>(client.alpn.data()),
                                 static_cast<unsigned int>(client.alpn.size())) != 0)) {
      return openssl_error().context("making the test client");
    }
    base::Result<testing::TlsPair> pair = testing::make_tls_pair(context.get(), server_.get());
    if (!pair) {
      return std::move(pair.error());
    }
    if (base::Result<void> done = testing::run_tls_handshake(*pair); !done) {
      return std::move(done.error());
    }
    SSL* ssl = pair->client.get();
    // When no protocol was agreed, OpenSSL reports a length of 0 and the string comes out empty,
    // as the P-384 case expects. The pointer is borrowed from the connection, so its bytes are
    // copied into Agreed before the pair is destroyed on return.
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
    return Agreed{static_cast<int>(SSL_get_negotiated_group(ssl)), SSL_version(ssl),
                  std::string(reinterpret_cast<const char*>(alpn), alpn_length),
                  testing::to_der(SSL_get0_peer_certificate(ssl)),
                  sk_X509_num(SSL_get_peer_cert_chain(ssl))};
  }

  // Built before SetUp runs, so certified_key can sign with it. Each test has its own authority,
  // shared by all the certificates that test makes.
  testing::TestAuthority authority_ = testing::TestAuthority::make({});
  std::shared_ptr<const CertifiedKey> current_;
  // Declared last and so destroyed first, before the current_ that its callback reads.
  SslCtxPtr server_;
};

// The cases cover a client with the full list, one without the hybrid group, one with only the
// server's last choice, and one capped at TLS 1.2. The capped client still lists the hybrid group
// first but ends on X25519, the next entry.
TEST_F(TlsServerContext, ClientsAgreeOnTheirBestGroupAndVersionAndSeeTheWholeChain) {
  const struct {
    Client client;
    int group;
    int version;
    std::string_view alpn;
  } cases[] = {
      {{FRONT_GROUPS.data(), TLS1_3_VERSION, OFFERS_HTTP_1_1},
       // How OpenSSL reports a group that a provider adds.
       TLSEXT_nid_unknown | X25519MLKEM768_GROUP_ID,
       TLS1_3_VERSION,
       "http/1.1"},
      {{"X25519:P-256", TLS1_3_VERSION, OFFERS_HTTP_1_1}, NID_X25519, TLS1_3_VERSION, "http/1.1"},
      {{"P-384", TLS1_3_VERSION, ""}, NID_secp384r1, TLS1_3_VERSION, ""},
      // The hybrid group exists in TLS 1.3 only.
      {{FRONT_GROUPS.data(), TLS1_2_VERSION, OFFERS_HTTP_1_1},
       NID_X25519,
       TLS1_2_VERSION,
       "http/1.1"},
  };
  for (const auto& c : cases) {
    // The version prints in hex, so TLS 1.3 (0x0304) shows as 304.
    SCOPED_TRACE(::testing::Message()
                 << c.client.groups << " up to " << std::hex << c.client.max_version);
    base::Result<Agreed> agreed = handshake(c.client);
    ASSERT_TRUE(agreed) << agreed.error().chain_text();
    EXPECT_EQ(agreed->group, c.group);
    EXPECT_EQ(agreed->version, c.version);
    EXPECT_EQ(agreed->alpn, c.alpn);
    EXPECT_EQ(agreed->leaf, testing::to_der(current_->chain.front().get()));
    // On the client side OpenSSL counts the leaf in the peer's chain, so 2 means the leaf and the
    // authority.
    EXPECT_EQ(agreed->chain_length, 2);
  }
}

TEST_F(TlsServerContext, EachHandshakePresentsTheCertificateCurrentWhenItStarts) {
  const Client client{FRONT_GROUPS.data(), TLS1_3_VERSION, OFFERS_HTTP_1_1};
  base::Result<Agreed> before = handshake(client);
  ASSERT_TRUE(before) << before.error().chain_text();
  // Replaces the key and certificate without touching server_, so the second handshake shows
  // whether the callback is asked again.
  current_ = certified_key();
  base::Result<Agreed> after = handshake(client);
  ASSERT_TRUE(after) << after.error().chain_text();
  EXPECT_NE(after->leaf, before->leaf);
  // Being different from the old leaf is not enough; it must be the leaf now held in current_.
  EXPECT_EQ(after->leaf, testing::to_der(current_->chain.front().get()));
}

TEST_F(TlsServerContext, TheServerRefusesOtherProtocolsAndHandshakesWithNothingToPresent) {
  // The client offers h2 alone, with 2 as its length byte. A client that offers no ALPN is
  // accepted, while one whose offers don't include http/1.1 must fail.
  base::Result<Agreed> other_protocol = handshake({FRONT_GROUPS.data(), TLS1_3_VERSION, "\x02h2"});
  ASSERT_FALSE(other_protocol) << "agreed on " << other_protocol->alpn;
  // This text ties the failure to the server's part of the handshake; a failure in preparing the
  // client would carry "making the test client" instead.
  EXPECT_NE(other_protocol.error().chain_text().find("server handshake"), std::string::npos)
      << other_protocol.error().chain_text();

  // The callback now returns a null pointer, which must end the handshake with an error.
  current_ = nullptr;
  base::Result<Agreed> nothing = handshake({FRONT_GROUPS.data(), TLS1_3_VERSION, OFFERS_HTTP_1_1});
  ASSERT_FALSE(nothing) << "agreed without a certificate";
  EXPECT_NE(nothing.error().chain_text().find("server handshake"), std::string::npos)
      << nothing.error().chain_text();
}

TEST(TlsServerSettings, ThatOpensslRefusesAreErrorsWithItsReasons) {
  // Both calls should fail while the context is being made, so the callbacks return no
  // certificate. One unknown name spoils the whole list, even beside the valid X25519.
  base::Result<SslCtxPtr> unknown_group = make_tls_server_context(
      {.groups = "X25519:NO-SUCH-GROUP", .alpn = "http/1.1", .certificate = [] {
         return std::shared_ptr<const CertifiedKey>();
       }});
  ASSERT_FALSE(unknown_group);
  EXPECT_TRUE(unknown_group.error().chain_text().starts_with("setting the key-exchange groups"))
      << unknown_group.error().chain_text();

  base::Result<SslCtxPtr> no_protocol =
      make_tls_server_context({.groups = FRONT_GROUPS, .alpn = "", .certificate = [] {
                                 return std::shared_ptr<const CertifiedKey>();
                               }});
  ASSERT_FALSE(no_protocol);
  // An empty protocol counts as the caller's mistake here, unlike the client's empty alpn, which
  // just offers none.
  EXPECT_EQ(no_protocol.error().kind(), base::ErrorKind::InvalidInput);
}

} // namespace
} // namespace quorvel::crypto
