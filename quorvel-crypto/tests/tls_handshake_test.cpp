// TLS 1.3 handshakes between nodes, with the X25519MLKEM768 group from our provider.

#include "quorvel/crypto/hybrid_group.h"
#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/memory_tls.h"

#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <gtest/gtest.h>

#include <string>

namespace quorvel::crypto {
namespace {

using testing::make_tls_context;
using testing::make_tls_identity;
using testing::make_tls_pair;
using testing::run_tls_handshake;
using testing::TlsIdentity;
using testing::TlsRole;

// What SSL_get_negotiated_group reports for the hybrid group, which a provider adds.
constexpr int HYBRID_NEGOTIATED = TLSEXT_nid_unknown | X25519MLKEM768_GROUP_ID;

struct Negotiated {
  int group;
  std::string cipher;
};

// One handshake between fresh identities; on success, what both sides agreed on.
base::Result<Negotiated> handshake(const char* client_groups, const char* server_groups) {
  base::Result<TlsIdentity> client = make_tls_identity();
  if (!client) {
    return std::move(client.error());
  }
  base::Result<TlsIdentity> server = make_tls_identity();
  if (!server) {
    return std::move(server.error());
  }
  base::Result<SslCtxPtr> client_context =
      make_tls_context(TlsRole::Client, *client, server->key.public_key(), client_groups);
  if (!client_context) {
    return std::move(client_context.error());
  }
  base::Result<SslCtxPtr> server_context =
      make_tls_context(TlsRole::Server, *server, client->key.public_key(), server_groups);
  if (!server_context) {
    return std::move(server_context.error());
  }
  base::Result<testing::TlsPair> pair = make_tls_pair(client_context->get(), server_context->get());
  if (!pair) {
    return std::move(pair.error());
  }
  if (base::Result<void> done = run_tls_handshake(*pair); !done) {
    return std::move(done.error());
  }
  Negotiated server_view{static_cast<int>(SSL_get_negotiated_group(pair->server.get())),
                         SSL_CIPHER_get_name(SSL_get_current_cipher(pair->server.get()))};
  EXPECT_EQ(SSL_get_negotiated_group(pair->client.get()), server_view.group);
  EXPECT_EQ(SSL_CIPHER_get_name(SSL_get_current_cipher(pair->client.get())), server_view.cipher);
  return server_view;
}

class TlsHandshake : public ::testing::Test {
protected:
  void SetUp() override {
    // The provider must be loaded before the first TLS context is made.
    base::Result<void> init = init_crypto();
    ASSERT_TRUE(init) << init.error().chain_text();
  }
};

TEST_F(TlsHandshake, NodesAgreeOnTheHybridGroupAndAes256Gcm) {
  base::Result<Negotiated> agreed =
      handshake(testing::NODE_CLIENT_GROUPS, testing::NODE_SERVER_GROUPS);
  ASSERT_TRUE(agreed) << agreed.error().chain_text();
  EXPECT_EQ(agreed->group, HYBRID_NEGOTIATED);
  EXPECT_EQ(agreed->cipher, "TLS_AES_256_GCM_SHA384");
}

TEST_F(TlsHandshake, NodeServerRefusesClientsWithoutTheHybridGroup) {
  for (const char* classic : {"X25519", "P-256", "X25519:P-256:P-384"}) {
    SCOPED_TRACE(classic);
    base::Result<Negotiated> group = handshake(classic, testing::NODE_SERVER_GROUPS);
    ASSERT_FALSE(group) << "agreed on group " << group->group;
    EXPECT_NE(group.error().chain_text().find("server handshake"), std::string::npos)
        << group.error().chain_text();
    EXPECT_NE(group.error().chain_text().find("no suitable key share"), std::string::npos)
        << group.error().chain_text();
  }
}

TEST_F(TlsHandshake, NodeClientFallsBackToAClassicServer) {
  // The client's first share is the hybrid one; this server answers with a
  // HelloRetryRequest for X25519, which the client's group list allows.
  base::Result<Negotiated> agreed = handshake(testing::NODE_CLIENT_GROUPS, "X25519:P-256");
  ASSERT_TRUE(agreed) << agreed.error().chain_text();
  EXPECT_EQ(agreed->group, NID_X25519);
}

} // namespace
} // namespace quorvel::crypto
