// The X25519MLKEM768 KEM as libssl drives it through OpenSSL's EVP interface: the client's
// keygen and share, the server's empty key with the share set into it and its encapsulation,
// the client's decapsulation.

#include "quorvel/crypto/hybrid_group.h"
#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"

#include "quorvel/base/bytes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel::crypto {
namespace {

constexpr const char* GROUP = "X25519MLKEM768";
// The shared secret is the ML-KEM secret followed by the X25519 one, and this is the index where
// the second begins.
constexpr std::size_t ML_KEM_PART = 32;
// In both shares the ML-KEM part comes first and 32 bytes of X25519 follow, so these two sizes are
// also the offsets of the X25519 parts: 1184 + 32 = 1216 bytes from the client, 1088 + 32 = 1120
// from the server.
constexpr std::size_t ML_KEM_ENCAPSULATION_KEY = 1184;
constexpr std::size_t ML_KEM_CIPHERTEXT = 1088;

// What the server's side ends up with: the share goes to the client, while the secret is kept for
// comparison with what the client derives.
struct Encapsulated {
  base::Bytes server_share;
  base::Bytes secret;
};

class HybridGroupProvider : public ::testing::Test {
protected:
  void SetUp() override {
    base::Result<void> init = init_crypto();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a library
    // that failed to initialise.
    ASSERT_TRUE(init) << init.error().chain_text();
  }

  // The client's key pair, made as libssl makes it (EVP_PKEY_Q_keygen knows only built-in
  // names, so a context is fetched by name).
  static base::Result<EvpPkeyPtr> client_key() {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, GROUP, nullptr));
    // It must start out null, so that keygen allocates the key itself; the returned pointer then
    // owns it.
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      return openssl_error().context("generating a client key");
    }
    return EvpPkeyPtr(key);
  }

  static base::Bytes client_share(EVP_PKEY* key) {
    unsigned char* encoded = nullptr;
    // OpenSSL allocates the buffer, so it is copied and then released with OPENSSL_free. On
    // failure the length is 0 and the share comes back empty, which the size check in the first
    // test would catch.
    std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &encoded);
    base::Bytes share(encoded, encoded + length);
    OPENSSL_free(encoded);
    return share;
  }

  // The server's side: an empty key from paramgen, the client's share set into it, then
  // encapsulation after a size query.
  static base::Result<Encapsulated> encapsulate(const base::Bytes& share) {
    // Paramgen gives a key object that knows its group but holds no key yet. The encoded share can
    // only be set into such an object, because the group decides how its bytes are read.
    EvpPkeyCtxPtr params(EVP_PKEY_CTX_new_from_name(nullptr, GROUP, nullptr));
    EVP_PKEY* raw_peer = nullptr;
    if (!params || EVP_PKEY_paramgen_init(params.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(params.get(), GROUP) != 1 ||
        EVP_PKEY_paramgen(params.get(), &raw_peer) != 1) {
      return openssl_error().context("making the server's empty key");
    }
    // Owned from here on, so the error returns below release it as well.
    EvpPkeyPtr peer(raw_peer);
    if (EVP_PKEY_set1_encoded_public_key(peer.get(), share.data(), share.size()) != 1) {
      return openssl_error().context("setting the client share");
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    Encapsulated out;
    std::size_t share_length = 0;
    std::size_t secret_length = 0;
    // With null output buffers the call only reports the two sizes. They size the buffers and go
    // back in as capacities for the real call.
    if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), nullptr) != 1 ||
        EVP_PKEY_encapsulate(ctx.get(), nullptr, &share_length, nullptr, &secret_length) != 1) {
      return openssl_error().context("asking the encapsulation sizes");
    }
    out.server_share.resize(share_length);
    out.secret.resize(secret_length);
    if (EVP_PKEY_encapsulate(ctx.get(), out.server_share.data(), &share_length, out.secret.data(),
                             &secret_length) != 1) {
      return openssl_error().context("encapsulating");
    }
    // The real call overwrites both lengths with what it wrote. Cutting the buffers to them lets
    // the tests measure the actual output and not the room that was offered.
    out.server_share.resize(share_length);
    out.secret.resize(secret_length);
    return out;
  }

  static base::Result<base::Bytes> decapsulate(EVP_PKEY* own, const base::Bytes& server_share) {
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    std::size_t length = 0;
    // The same two steps as in encapsulation: ask for the size, then decapsulate. The share is
    // passed both times, and a refusal at either step comes back as an error.
    if (!ctx || EVP_PKEY_decapsulate_init(ctx.get(), nullptr) != 1 ||
        EVP_PKEY_decapsulate(ctx.get(), nullptr, &length, server_share.data(),
                             server_share.size()) != 1) {
      return openssl_error().context("asking the decapsulation size");
    }
    base::Bytes secret(length);
    if (EVP_PKEY_decapsulate(ctx.get(), secret.data(), &length, server_share.data(),
                             server_share.size()) != 1) {
      return openssl_error().context("decapsulating");
    }
    secret.resize(length);
    return secret;
  }
};

TEST_F(HybridGroupProvider, BothSidesDeriveTheSameSecretFromSharesOfTheWireSizes) {
  base::Result<EvpPkeyPtr> key = client_key();
  ASSERT_TRUE(key) << key.error().chain_text();
  base::Bytes share = client_share(key->get());
  EXPECT_EQ(share.size(), X25519MLKEM768_CLIENT_SHARE_BYTES);

  base::Result<Encapsulated> server = encapsulate(share);
  ASSERT_TRUE(server) << server.error().chain_text();
  EXPECT_EQ(server->server_share.size(), X25519MLKEM768_SERVER_SHARE_BYTES);
  EXPECT_EQ(server->secret.size(), X25519MLKEM768_SHARED_SECRET_BYTES);

  base::Result<base::Bytes> client = decapsulate(key->get(), server->server_share);
  ASSERT_TRUE(client) << client.error().chain_text();
  // The client used only its own key and the server's share, so equal secrets show that both
  // directions of the exchange work.
  EXPECT_EQ(*client, server->secret);
  // Two handshakes never share a secret.
  base::Result<Encapsulated> again = encapsulate(share);
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_NE(again->secret, server->secret);
}

enum class Tampered { ClientShare, ServerShare };
enum class Half { MlKem, X25519 };

// A bit flipped in one half of either share changes exactly that half of the secret the two
// sides end up with, so each half really feeds the secret and sits where the layout says.
TEST_F(HybridGroupProvider, AlteringEitherHalfOfEitherShareChangesThatHalfOfTheSecret) {
  struct Case {
    const char* name;
    Tampered share;
    // Counted from the start of the whole share, not from the start of the half it falls in.
    std::size_t offset;
    Half changed;
  };
  const Case cases[] = {
      {"ML-KEM ciphertext", Tampered::ServerShare, 100, Half::MlKem},
      {"last byte of the ML-KEM ciphertext", Tampered::ServerShare, ML_KEM_CIPHERTEXT - 1,
       Half::MlKem},
      {"server X25519 share", Tampered::ServerShare, ML_KEM_CIPHERTEXT + 5, Half::X25519},
      // The end of an encapsulation key is its matrix seed, where any value is valid.
      {"ML-KEM encapsulation key seed", Tampered::ClientShare, ML_KEM_ENCAPSULATION_KEY - 5,
       Half::MlKem},
      {"client X25519 share", Tampered::ClientShare, ML_KEM_ENCAPSULATION_KEY + 5, Half::X25519},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<EvpPkeyPtr> key = client_key();
    ASSERT_TRUE(key) << key.error().chain_text();
    base::Bytes share = client_share(key->get());
    // The client's share is altered before encapsulation and the server's after it, as happens to
    // bytes changed on their way. The client's own key stays as generated, so the two sides work
    // from different bytes.
    if (c.share == Tampered::ClientShare) {
      // The X25519 cases flip byte 5 of that part, well away from its last byte, whose top bit
      // X25519 ignores; a flip there would change nothing.
      share[c.offset] ^= 0x04;
    }
    base::Result<Encapsulated> server = encapsulate(share);
    ASSERT_TRUE(server) << server.error().chain_text();
    if (c.share == Tampered::ServerShare) {
      server->server_share[c.offset] ^= 0x04;
    }
    // A changed ML-KEM ciphertext still decapsulates, to an unrelated secret.
    base::Result<base::Bytes> client = decapsulate(key->get(), server->server_share);
    ASSERT_TRUE(client) << client.error().chain_text();

    auto ml_kem_half = [](const base::Bytes& secret) {
      return base::Bytes(secret.begin(), secret.begin() + ML_KEM_PART);
    };
    auto x25519_half = [](const base::Bytes& secret) {
      return base::Bytes(secret.begin() + ML_KEM_PART, secret.end());
    };
    EXPECT_NE(*client, server->secret);
    // Both lines compare an equality with the expectation. For the server's X25519 share `changed`
    // is X25519, so the ML-KEM halves must be equal and the X25519 halves must differ.
    EXPECT_EQ(ml_kem_half(*client) == ml_kem_half(server->secret), c.changed != Half::MlKem);
    EXPECT_EQ(x25519_half(*client) == x25519_half(server->secret), c.changed != Half::X25519);
  }
}

TEST_F(HybridGroupProvider, RefusesMalformedShares) {
  base::Result<EvpPkeyPtr> key = client_key();
  ASSERT_TRUE(key) << key.error().chain_text();
  const base::Bytes share = client_share(key->get());
  // A valid server share made for this key is the starting point of the server cases, so each
  // differs from an acceptable one only by its own fault.
  base::Result<Encapsulated> server = encapsulate(share);
  ASSERT_TRUE(server) << server.error().chain_text();

  struct Case {
    const char* name;
    Tampered share;
    base::Bytes bytes;
  };
  auto zero_x25519 = [](base::Bytes bytes) {
    // A zero public value makes the X25519 result zero whatever the private key is, and OpenSSL
    // reports that as a failure. The lambda takes a copy, so the valid share stays usable for the
    // other cases.
    std::fill(bytes.end() - 32, bytes.end(), 0);
    return bytes;
  };
  // The first coefficient of the key's vector is the low twelve bits of its first two bytes.
  auto coefficient_above_modulus = [](base::Bytes bytes) {
    // Twelve set bits make 4095, while ML-KEM coefficients must be below 3329. The OR leaves the
    // upper four bits of the second byte alone, since they belong to the next coefficient.
    bytes[0] = 0xff;
    bytes[1] |= 0x0f;
    return bytes;
  };
  auto resized = [](base::Bytes bytes, std::size_t size) {
    // Growing appends zero bytes, so the long shares are a valid share with one byte after it.
    bytes.resize(size);
    return bytes;
  };
  const Case cases[] = {
      {"client share one byte short", Tampered::ClientShare, resized(share, share.size() - 1)},
      {"client share one byte long", Tampered::ClientShare, resized(share, share.size() + 1)},
      {"client share of ML-KEM alone", Tampered::ClientShare,
       resized(share, ML_KEM_ENCAPSULATION_KEY)},
      {"client X25519 share all zero", Tampered::ClientShare, zero_x25519(share)},
      {"ML-KEM key coefficient of 4095", Tampered::ClientShare, coefficient_above_modulus(share)},
      {"server share one byte short", Tampered::ServerShare,
       resized(server->server_share, server->server_share.size() - 1)},
      {"server share one byte long", Tampered::ServerShare,
       resized(server->server_share, server->server_share.size() + 1)},
      {"server X25519 share all zero", Tampered::ServerShare, zero_x25519(server->server_share)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bad client share has to be refused by the server's encapsulation and a bad server share by
    // the client's decapsulation. The helpers turn a failure at any step into an error, so either
    // step may be the one that refuses.
    if (c.share == Tampered::ClientShare) {
      base::Result<Encapsulated> refused = encapsulate(c.bytes);
      EXPECT_FALSE(refused);
    } else {
      base::Result<base::Bytes> refused = decapsulate(key->get(), c.bytes);
      EXPECT_FALSE(refused);
    }
  }
}

} // namespace
} // namespace quorvel::crypto
