#include "quorvel/mesh/https/https_authority.h"

#include "quorvel/proto/https_authority.h"

#include "quorvel/sys/child_process.h"
#include "quorvel/sys/program_run.h"

#include "quorvel/transport/testing/program.h"

#include "quorvel/crypto/certificate.h"
#include "quorvel/crypto/p256_key.h"
#include "quorvel/crypto/pem.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace fs = std::filesystem;
using base::testing::write_text;

// Now at whole seconds, so that the programs that verify find the certificates in force.
const std::uint64_t NOW_MS = base::unix_time_ms() / 1000 * 1000;
const std::vector<std::string> OFFICE_AND_HOME = {"office.quorvel", "home.quorvel"};

HttpsAuthority authority_for(const std::vector<std::string>& domains,
                             std::string_view name = "Lab") {
  auto made = make_https_authority(name, domains, NOW_MS);
  EXPECT_TRUE(made) << made.error().chain_text();
  return made ? *made : HttpsAuthority{};
}

std::string subject_of(const base::Bytes& der) {
  auto cert = crypto::Certificate::parse(der);
  return cert ? cert->subject_text().value_or("") : "";
}

base::Bytes new_machine_key() {
  return crypto::P256Key::generate()->public_key_der();
}

// A machine key with its private half, for a server that shows the certificate.
struct MachineKey {
  crypto::P256Key key = *crypto::P256Key::generate();
  base::Bytes public_der = key.public_key_der();
};

std::string pem_of(const base::Bytes& der) {
  return crypto::pem_block(crypto::PEM_CERTIFICATE, der);
}

// `openssl verify -x509_strict` of `leaf` under `authority`, with the host name when given;
// the program's exit status and what it said.
std::pair<int, std::string> openssl_verify(const fs::path& folder, const base::Bytes& authority,
                                           const base::Bytes& leaf,
                                           std::optional<std::string> host = std::nullopt) {
  write_text(folder / "ca.pem", pem_of(authority));
  write_text(folder / "leaf.pem", pem_of(leaf));
  std::vector<std::string> arguments = {"verify", "-x509_strict", "-CAfile",
                                        (folder / "ca.pem").string()};
  if (host) {
    arguments.insert(arguments.end(), {"-verify_hostname", *host});
  }
  arguments.push_back((folder / "leaf.pem").string());
  auto outcome = sys::run_program("openssl", arguments);
  EXPECT_TRUE(outcome) << outcome.error().chain_text();
  return outcome ? std::pair{outcome->status, outcome->output + outcome->errors}
                 : std::pair{-1, std::string()};
}

TEST(HttpsAuthority, AnAuthorityHasItsProfileAndPassesTheNetworksCheckAndOpenssl) {
  const HttpsAuthority authority = authority_for(OFFICE_AND_HOME);
  auto checked = proto::check_network_authority(authority.cert, OFFICE_AND_HOME);
  ASSERT_TRUE(checked) << checked.error().chain_text();
  EXPECT_EQ(checked->names, OFFICE_AND_HOME);
  EXPECT_EQ(subject_of(authority.cert), "O=Quorvel,CN=Quorvel Lab office.quorvel");

  auto facts = read_certificate(authority.cert);
  ASSERT_TRUE(facts) << facts.error().chain_text();
  EXPECT_EQ(facts->permitted, OFFICE_AND_HOME);
  EXPECT_EQ(facts->not_before_ms, NOW_MS - 86'400'000);
  EXPECT_EQ(facts->not_after_ms, NOW_MS + 1825ull * 86'400'000);
  EXPECT_EQ(facts->public_key, *read_authority_key(authority.key_pem));
  EXPECT_TRUE(authority.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto cert = crypto::Certificate::parse(authority.cert);
  auto usage = cert->key_usage();
  ASSERT_TRUE(usage && *usage);
  EXPECT_EQ(**usage, 0x04u | 0x02u | 0x80u); // keyCertSign, cRLSign, digitalSignature
  EXPECT_TRUE(is_signed_by(authority.cert, authority.cert));

  base::testing::TempFolder folder;
  auto [status, said] = openssl_verify(folder.path(), authority.cert, authority.cert);
  EXPECT_EQ(status, 0) << said;
}

TEST(HttpsAuthority, SerialNumbersHaveSixteenBytesAndAFirstByteFrom0x40To0x7F) {
  for (int i = 0; i < 8; ++i) {
    const HttpsAuthority authority = authority_for({"office.quorvel"});
    auto serial = crypto::Certificate::parse(authority.cert)->serial_number();
    ASSERT_TRUE(serial);
    ASSERT_EQ(serial->size(), 16u);
    EXPECT_GE((*serial)[0], 0x40);
    EXPECT_LE((*serial)[0], 0x7F);
  }
}

TEST(HttpsAuthority, OnlyTheNetworksDomainsAreAllowed) {
  const std::vector<std::vector<std::string>> refused = {
      {},          {"a.office.quorvel"}, {".quorvel"},
      {"quorvel"}, {"office.example"},   {"office.quorvel", "office.quorvel.example"},
  };
  for (const auto& domains : refused) {
    auto made = make_https_authority("Lab", domains, NOW_MS);
    ASSERT_FALSE(made) << ::testing::PrintToString(domains);
    EXPECT_EQ(made.error().message(),
              "an authority allows only the network's domains below .quorvel");
  }
}

TEST(HttpsAuthority, TheCommonNameTakesTheNameWithoutControlsCutTo48Characters) {
  const std::string sixty(60, 'n');
  EXPECT_EQ(clean_authority_name(sixty), std::string(48, 'n'));
  // A line break, a tab, DEL and the C1 control NEL go; letters of other scripts count as one.
  EXPECT_EQ(clean_authority_name("Lab\r\n\tWest\x7F\xC2\x85Ost"), "LabWestOst");
  EXPECT_EQ(clean_authority_name(std::string(50, '\n') + "\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  const std::string long_script = [] {
    std::string text;
    for (int i = 0; i < 60; ++i) {
      text += "\xC3\xA9";
    }
    return text;
  }();
  EXPECT_EQ(clean_authority_name(long_script).size(), 96u);

  const HttpsAuthority authority = authority_for({"office.quorvel"}, "Lab\nWest");
  EXPECT_EQ(subject_of(authority.cert), "O=Quorvel,CN=Quorvel LabWest office.quorvel");
  const HttpsAuthority long_name = authority_for({"office.quorvel"}, sixty);
  EXPECT_EQ(subject_of(long_name.cert),
            "O=Quorvel,CN=Quorvel " + std::string(48, 'n') + " office.quorvel");
}

TEST(HttpsAuthority, TimesStopAt1970AndBeforeTheYear10000) {
  auto early = make_https_authority("Lab", std::vector<std::string>{"office.quorvel"}, 1000);
  ASSERT_TRUE(early);
  EXPECT_EQ(read_certificate(early->cert)->not_before_ms, 0u);

  using namespace std::chrono;
  auto last = certificate_time(253'402'300'799'999);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59));
  auto beyond = certificate_time(253'402'300'800'000);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "a time that cannot be written");
  EXPECT_NE(beyond.error().root_cause().find("timestamp"), std::string::npos);

  auto far = make_https_authority("Lab", std::vector<std::string>{"office.quorvel"},
                                  253'402'300'800'000 - 1000);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "a time that cannot be written");
}

TEST(HttpsAuthority, AMachineCertificateCarriesItsNamesAndPassesStrictVerification) {
  const HttpsAuthority authority = authority_for(OFFICE_AND_HOME);
  const std::vector<std::string> names = {"nas.office.quorvel", "files.home.quorvel"};
  const base::Bytes key = new_machine_key();
  auto cert = sign_machine_certificate(authority.key_pem, authority.cert, names, key, NOW_MS);
  ASSERT_TRUE(cert) << cert.error().chain_text();

  auto facts = read_certificate(*cert);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->names, names);
  EXPECT_EQ(facts->public_key, key);
  EXPECT_TRUE(facts->permitted.empty());
  EXPECT_EQ(facts->not_before_ms, NOW_MS - 3'600'000);
  EXPECT_EQ(facts->not_after_ms, NOW_MS + 60ull * 86'400'000);
  EXPECT_EQ(subject_of(*cert), "CN=nas.office.quorvel");
  EXPECT_TRUE(is_signed_by(*cert, authority.cert));

  base::testing::TempFolder folder;
  for (const std::string& name : names) {
    auto [status, said] = openssl_verify(folder.path(), authority.cert, *cert, name);
    EXPECT_EQ(status, 0) << said;
  }
  auto [wrong_host, said] =
      openssl_verify(folder.path(), authority.cert, *cert, "other.office.quorvel");
  EXPECT_NE(wrong_host, 0) << said;
}

TEST(HttpsAuthority, AnotherAuthorityWithTheSameSubjectDidNotSign) {
  const HttpsAuthority authority = authority_for({"office.quorvel"});
  const HttpsAuthority twin = authority_for({"office.quorvel"});
  ASSERT_EQ(subject_of(authority.cert), subject_of(twin.cert));
  const std::vector<std::string> names = {"nas.office.quorvel"};
  auto cert =
      sign_machine_certificate(authority.key_pem, authority.cert, names, new_machine_key(), NOW_MS);
  ASSERT_TRUE(cert);
  EXPECT_TRUE(is_signed_by(*cert, authority.cert));
  EXPECT_FALSE(is_signed_by(*cert, twin.cert));
  // The issuer's name must be the authority's subject, not merely signed by its key.
  const HttpsAuthority other_name = authority_for({"home.quorvel"});
  EXPECT_FALSE(is_signed_by(*cert, other_name.cert));
}

TEST(HttpsAuthority, WithoutNamesTheCommonNameIsEmptyAndAddressesAreNoDnsNames) {
  const HttpsAuthority authority = authority_for({"office.quorvel"});
  auto none =
      sign_machine_certificate(authority.key_pem, authority.cert, {}, new_machine_key(), NOW_MS);
  ASSERT_TRUE(none) << none.error().chain_text();
  EXPECT_TRUE(read_certificate(*none)->names.empty());
  EXPECT_EQ(subject_of(*none), "CN=");

  const std::vector<std::string> mixed = {"nas.office.quorvel", "10.79.0.5", "fd00::5"};
  auto with_addresses =
      sign_machine_certificate(authority.key_pem, authority.cert, mixed, new_machine_key(), NOW_MS);
  ASSERT_TRUE(with_addresses);
  EXPECT_EQ(read_certificate(*with_addresses)->names,
            std::vector<std::string>{"nas.office.quorvel"});
  auto alternatives = crypto::Certificate::parse(*with_addresses)->subject_alt_names();
  ASSERT_TRUE(alternatives);
  ASSERT_EQ(alternatives->size(), 3u);
  EXPECT_EQ((*alternatives)[1].kind, crypto::GeneralName::Kind::IpAddress);
  EXPECT_EQ((*alternatives)[1].value, (base::Bytes{10, 79, 0, 5}));
  EXPECT_EQ((*alternatives)[2].value.size(), 16u);
}

TEST(HttpsAuthority, EachSigningStepFailsInItsOwnContext) {
  const HttpsAuthority authority = authority_for({"office.quorvel"});
  const std::vector<std::string> names = {"nas.office.quorvel"};
  const base::Bytes key = new_machine_key();
  base::Bytes trailing = authority.cert;
  trailing.push_back(0);
  struct Case {
    std::string key_pem;
    base::Bytes cert;
    std::vector<std::string> names;
    base::Bytes machine_key;
    std::string_view context;
  };
  const std::vector<Case> cases = {
      {"not a key", authority.cert, names, key, READING_AUTHORITY_KEY},
      {authority.key_pem, base::Bytes{1, 2, 3}, names, key, READING_AUTHORITY},
      {authority.key_pem, trailing, names, key, READING_AUTHORITY},
      {authority.key_pem, authority.cert, names, base::Bytes{0x30, 0}, READING_MACHINE_KEY},
      {authority.key_pem, authority.cert, {"caf\xC3\xA9.office.quorvel"}, key, CERTIFICATE_NAMES},
  };
  for (const Case& c : cases) {
    auto cert = sign_machine_certificate(c.key_pem, c.cert, c.names, c.machine_key, NOW_MS);
    ASSERT_FALSE(cert) << c.context;
    EXPECT_EQ(cert.error().message(), c.context);
  }
}

TEST(HttpsAuthority, BytesAfterACertificateMakeItUnreadableAndUnsigned) {
  const HttpsAuthority authority = authority_for({"office.quorvel"});
  auto cert = sign_machine_certificate(authority.key_pem, authority.cert,
                                       std::vector<std::string>{"nas.office.quorvel"},
                                       new_machine_key(), NOW_MS);
  ASSERT_TRUE(cert);
  base::Bytes longer = *cert;
  longer.push_back(0);
  auto read = read_certificate(longer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "a certificate has something after it");
  EXPECT_FALSE(is_signed_by(longer, authority.cert));
  base::Bytes longer_authority = authority.cert;
  longer_authority.push_back(0);
  EXPECT_FALSE(is_signed_by(*cert, longer_authority));
  auto garbage = read_certificate(base::Bytes{1, 2, 3});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "reading a certificate");
}

// A TLS server on loopback showing `cert` with its key, and a client that trusts only
// `authority` and checks the host name `host`: whether the handshake verified, and what the
// client said.
std::pair<bool, std::string> handshake(const fs::path& folder, const MachineKey& key,
                                       const base::Bytes& cert, const base::Bytes& authority,
                                       const std::string& host) {
  write_text(folder / "server.pem", pem_of(cert));
  write_text(folder / "server.key", key.key.private_pem());
  write_text(folder / "ca.pem", pem_of(authority));
  // A port the kernel found free: a port picked at random may be another test's, and the client
  // would then talk to that test's server.
  const std::string port = std::to_string(transport::testing::free_port());
  auto server = sys::ChildProcess::spawn(sys::ChildSpec{
      "openssl",
      {"s_server", "-accept", "127.0.0.1:" + port, "-cert", (folder / "server.pem").string(),
       "-key", (folder / "server.key").string(), "-naccept", "1", "-quiet"}});
  EXPECT_TRUE(server) << server.error().chain_text();
  std::string said;
  // A server that does not listen within 30 s does not start: a loaded machine starts it late.
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto client =
        sys::run_program("openssl",
                         {"s_client", "-connect", "127.0.0.1:" + port, "-servername", host,
                          "-CAfile", (folder / "ca.pem").string(), "-verify_hostname", host,
                          "-verify_return_error", "-x509_strict", "-brief"},
                         "");
    if (!client) {
      return {false, client.error().chain_text()};
    }
    said = client->output + client->errors;
    // Until the server listens, the client is refused.
    if (said.find("errno=111") == std::string::npos) {
      return {client->status == 0 && said.find("Verification: OK") != std::string::npos, said};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {false, said};
}

TEST(HttpsAuthority, ATlsClientAcceptsTheMachineOnlyForNamesTheAuthorityAllows) {
  base::testing::TempFolder folder;
  const HttpsAuthority authority = authority_for(OFFICE_AND_HOME);
  const MachineKey key;
  auto inside = sign_machine_certificate(authority.key_pem, authority.cert,
                                         std::vector<std::string>{"nas.office.quorvel"},
                                         key.public_der, NOW_MS);
  ASSERT_TRUE(inside);
  auto [verified, said] =
      handshake(folder.path(), key, *inside, authority.cert, "nas.office.quorvel");
  EXPECT_TRUE(verified) << said;

  // The signing itself does not police names; the authority's constraints stop this one.
  auto outside =
      sign_machine_certificate(authority.key_pem, authority.cert,
                               std::vector<std::string>{"www.example.com"}, key.public_der, NOW_MS);
  ASSERT_TRUE(outside);
  auto [accepted, refusal] =
      handshake(folder.path(), key, *outside, authority.cert, "www.example.com");
  EXPECT_FALSE(accepted) << refusal;
  EXPECT_NE(refusal.find("permitted subtree violation"), std::string::npos) << refusal;
  auto [status, verify_said] = openssl_verify(folder.path(), authority.cert, *outside);
  EXPECT_NE(status, 0);
  EXPECT_NE(verify_said.find("permitted subtree violation"), std::string::npos) << verify_said;
}

} // namespace
} // namespace quorvel::mesh
