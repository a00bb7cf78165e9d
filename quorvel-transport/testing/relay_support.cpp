/*
 * Builds what a test needs to run a relay on the loopback interface and reach it.
 * start_test_relay() ties the pieces together: for HTTPS it makes a throwaway root and server
 * certificate, gives the chain and key to the server and the root to the client's trust, then
 * starts the server and returns it with its URL and a client configuration. That configuration
 * looks names up in a fixed table, so no DNS server is asked.
 */
#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/openssl_error.h"
#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/random.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <variant>

namespace quorvel::transport::testing {
namespace {

base::Error openssl(std::string_view what) {
  return crypto::openssl_error().context("{}", what);
}

std::string pem_of(X509* cert) {
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data pointer leads into the BIO's own memory, so the bytes are copied before `bio` is
  // freed.
  return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of(EVP_PKEY* key) {
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) {
    return false;
  }
  // X509_add_ext() stores a copy, so `ext` is freed whether or not it was added; -1 appends it
  // after the others.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Makes a certificate for `key`, signed by `issuer_key`. Without an issuer it is self-signed: its
// own name, key and certificate take the issuer's place. After the first failure `ok` stays false
// and the remaining steps are skipped.
base::Result<crypto::X509Ptr> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                        EVP_PKEY* issuer_key, bool is_ca,
                                        const std::string& alt_names) {
  crypto::X509Ptr cert(X509_new());
  std::array<std::uint8_t, 16> serial{};
  crypto::random_bytes(serial);
  // With the top bit clear the serial has at most 127 bits, so it fits 16 bytes as a positive
  // ASN.1 integer, without an extra zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial.data(), serial.size(), nullptr);
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  bool ok = number != nullptr && X509_set_version(cert.get(), 2) == 1 &&
            BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Valid from one hour ago to 24 hours ahead, so a clock slightly behind still accepts it.
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                  -1, 0) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24) != nullptr &&
       X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) ==
           1 &&
       X509_set_pubkey(cert.get(), key) == 1;
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (is_ca) {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers the fields and extensions set above. The call
  // returns the signature's length, hence the test for > 0.
  ok = ok && X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0;
  if (!ok) {
    return openssl("making a test certificate");
  }
  return cert;
}

} // namespace

base::Result<TestPki> make_test_pki(const std::vector<std::string>& names) {
  if (auto loaded = crypto::init_crypto(); !loaded) {
    return loaded.error();
  }
  crypto::EvpPkeyPtr root_key(EVP_EC_gen("P-256"));
  crypto::EvpPkeyPtr server_key(EVP_EC_gen("P-256"));
  if (!root_key || !server_key) {
    return openssl("making test keys");
  }
  auto root = make_cert(root_key.get(), "test relay root", nullptr, nullptr, true, "");
  if (!root) {
    return root.error();
  }
  std::string alt_names;
  for (const auto& name : names) {
    if (!alt_names.empty()) {
      alt_names += ",";
    }
    alt_names += (base::IpAddress::parse(name) ? "IP:" : "DNS:") + name;
  }
  auto server = make_cert(server_key.get(), names.empty() ? "relay" : names.front(), root->get(),
                          root_key.get(), false, alt_names);
  if (!server) {
    return server.error();
  }
  TestPki pki;
  // The root is written first because the chain ends with it, after the server's own certificate.
  // The root's key is not returned, so nothing further can be signed with it.
  pki.root_pem = pem_of(root->get());
  pki.chain_pem = pem_of(server->get()) + pki.root_pem;
  pki.key_pem = pem_of(server_key.get());
  return pki;
}

boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
FixedResolver::lookup_ipv4(std::string host) {
  std::vector<base::IpAddress> out;
  // An unknown host gives an empty list, not an error, and so does a host whose addresses are all
  // of the other family.
  if (auto it = hosts_.find(host); it != hosts_.end()) {
    for (const auto& ip : it->second) {
      if (ip.is_v4()) {
        out.push_back(ip);
      }
    }
  }
  co_return out;
}

boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
FixedResolver::lookup_ipv6(std::string host) {
  std::vector<base::IpAddress> out;
  if (auto it = hosts_.find(host); it != hosts_.end()) {
    for (const auto& ip : it->second) {
      if (ip.is_v6()) {
        out.push_back(ip);
      }
    }
  }
  co_return out;
}

boost::asio::awaitable<base::Result<std::vector<std::string>>>
FixedResolver::lookup_txt(std::string) {
  co_return std::vector<std::string>{};
}

base::Result<TestRelay> start_test_relay(boost::asio::any_io_executor executor,
                                         RelayServerConfig config, TestRelayTls tls) {
  // Port 0 lets the system choose a free port, so relays started side by side do not collide; the
  // real port is read back after the start.
  base::SocketAddress loopback{base::IpAddress::loopback(base::IpFamily::V4), 0};
  RelayClientConfig client;
  client.resolver =
      std::make_shared<FixedResolver>(std::map<std::string, std::vector<base::IpAddress>>{
          {"localhost", {base::IpAddress::loopback(base::IpFamily::V4)}}});
  // Taken before `config` is moved into the server, so both sides get the same clock.
  client.clock = config.clock;
  config.discovery_bind = loopback;
  if (tls == TestRelayTls::Https) {
    auto pki = make_test_pki();
    if (!pki) {
      return pki.error();
    }
    auto server_tls = RelayServerTls::from_pem(pki->chain_pem, pki->key_pem);
    if (!server_tls) {
      return server_tls.error();
    }
    auto client_tls = RelayClientTls::create({}, RelayTrust{pki->root_pem});
    if (!client_tls) {
      return client_tls.error();
    }
    config.https_bind = loopback;
    config.tls = *server_tls;
    client.tls = *client_tls;
  } else {
    config.http_bind = loopback;
  }
  auto server = RelayServer::start(executor, std::move(config));
  if (!server) {
    return server.error();
  }
  auto address =
      tls == TestRelayTls::Https ? (*server)->https_address() : (*server)->http_address();
  auto url = RelayUrl::parse(fmt::format(
      "{}://localhost:{}/", tls == TestRelayTls::Https ? "https" : "http", address->port));
  if (!url) {
    return url.error();
  }
  return TestRelay{std::move(*server), std::move(*url), std::move(client)};
}

// Keeps the order and any duplicates, and skips addresses of other kinds.
std::vector<RelayUrl> relays_in(const TransportAddresses& addresses) {
  std::vector<RelayUrl> urls;
  for (const TransportAddress& address : addresses) {
    if (const auto* url = std::get_if<RelayUrl>(&address)) {
      urls.push_back(*url);
    }
  }
  return urls;
}

} // namespace quorvel::transport::testing
