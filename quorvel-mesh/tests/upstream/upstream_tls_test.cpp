// The resolver's TLS settings with this computer's trusted certificates moved to a bundle of
// the test's own, and without any.

#include "quorvel/mesh/upstream/upstream_tls.h"

#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/log.h"
#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::mesh {
namespace {

// Whether `tls` accepts a server that presents `certificate`.
bool accepts(const UpstreamTls& tls, const base::Bytes& certificate) {
  // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a cursor of its
  // own.
  const unsigned char* cursor = certificate.data();
  crypto::X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())));
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  // Verifies against the store of this TLS context and passes no intermediate certificates. A
  // self-signed certificate therefore passes only if the store itself holds it.
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(tls.context.get()), cert.get(), nullptr);
  // Only 1 means verified. OpenSSL reports failures as 0 or a negative number, and both count as
  // not accepted.
  const bool accepted = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  return accepted;
}

TEST(UpstreamTls, TrustsTheComputersCertificatesAndNothingWithoutThem) {
  base::testing::TempFolder folder;
  crypto::testing::CertificateSpec spec;
  spec.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                      crypto::testing::basic_constraints(true, std::nullopt)}};
  const base::Bytes root = crypto::testing::self_signed(spec);
  // Made from the same spec as `root`, so its refusal below comes from being absent from the
  // bundle and not from different extensions.
  const base::Bytes stranger = crypto::testing::self_signed(spec);
  const std::filesystem::path bundle = folder.path() / "roots.pem";
  std::ofstream(bundle) << crypto::testing::to_pem(root);
  const std::filesystem::path empty = folder.path() / "no-roots";
  // OpenSSL looks in a certificate directory as well as a file. Pointing it at an empty one keeps
  // the computer's real certificates out of both halves.
  std::filesystem::create_directory(empty);
  base::log::init(base::log::LogSetup{"warn", "QUORVEL_TEST_NO_SUCH_VARIABLE"});

  {
    // Both variables must be set before the configuration is built, and they are restored at the
    // end of the block.
    base::testing::ScopedEnv file("SSL_CERT_FILE", bundle.c_str());
    base::testing::ScopedEnv dir("SSL_CERT_DIR", empty.c_str());
    ::testing::internal::CaptureStderr();
    const auto tls = build_upstream_tls_config();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(tls->system_roots);
    EXPECT_TRUE(accepts(*tls, root));
    EXPECT_FALSE(accepts(*tls, stranger));
  }
  {
    base::testing::ScopedEnv file("SSL_CERT_FILE", (folder.path() / "missing.pem").c_str());
    base::testing::ScopedEnv dir("SSL_CERT_DIR", empty.c_str());
    ::testing::internal::CaptureStderr();
    const auto tls = build_upstream_tls_config();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    const std::string warning = "WARN quorvel_network::upstream: this computer has no "
                                "certificates to trust: no trusted certificates were found";
    ASSERT_NE(logged.find(warning), std::string::npos) << logged;
    // Searches again from one character past the first hit, so the warning must appear exactly
    // once.
    EXPECT_EQ(logged.find(warning, logged.find(warning) + 1), std::string::npos) << logged;
    // A missing bundle still yields a configuration, but one that trusts not even `root`.
    EXPECT_FALSE(tls->system_roots);
    EXPECT_FALSE(accepts(*tls, root));
  }
}

} // namespace
} // namespace quorvel::mesh
