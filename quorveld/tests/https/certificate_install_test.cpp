/*
 * Installs certificates signed by a test authority into a temporary HTTPS folder and checks which
 * one is chosen, which files result and what a failure leaves behind. A target names the wanted
 * names, the public key and the paths; install_given_certificates serves one target, and
 * install_waiting_certificates goes through a list and removes those it has served. The machine's
 * own target also has a waiting private key that moves into place with the certificate.
 */
#include "quorvel/agent/https/certificate_install.h"

#include "https_network.h"

#include "quorvel/crypto/pem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using testing::HttpsNetwork;
using testing::NOW_SECONDS;
using testing::read_text;
using testing::TestAuthority;
using testing::write_text;

constexpr std::time_t DAY = 24 * 3600;

// The machine's certificate comes first and its authority second, the order in which TLS servers
// present a chain.
std::string chain_of(const base::Bytes& certificate, const base::Bytes& authority) {
  return crypto::pem_block(crypto::PEM_CERTIFICATE, certificate) +
         crypto::pem_block(crypto::PEM_CERTIFICATE, authority);
}

TEST(CertificateInstall, PutsTheMachinesKeyChainAndNamesInPlace) {
  HttpsNetwork network;
  const std::vector<std::string> names{"nas.office.quorvel", "files.office.quorvel"};
  const CertificateTarget target = network.machine_target(names);
  // Read before the install, which moves the key away from this path.
  const std::string key_text = read_text(*target.key_path);
  const base::Bytes given = network.sign(names);

  auto installed = install_given_certificates(network.document, target,
                                              std::vector<base::Bytes>{given}, network.now);
  ASSERT_TRUE(installed) << installed.error().chain_text();
  EXPECT_EQ(*installed, Installed::Yes);

  const std::string chain = chain_of(given, network.authority.der);
  EXPECT_EQ(read_text(network.https() / "machine.crt"), chain);
  EXPECT_EQ(read_text(network.https() / "machine.key"), key_text);
  // This file joins key and chain for servers that want both in one place.
  EXPECT_EQ(read_text(network.https() / "machine.pem"), key_text + chain);
  EXPECT_EQ(read_text(network.https() / "machine.asked"),
            "nas.office.quorvel\nfiles.office.quorvel");
  // None of the intermediate files may outlive a successful install.
  EXPECT_FALSE(fs::exists(network.https() / "machine.key.new"));
  EXPECT_FALSE(fs::exists(network.https() / "machine.crt.new"));
  EXPECT_FALSE(fs::exists(network.https() / "machine.new-file"));
  // The file contains the private key, so nobody but its owner may read it.
  EXPECT_EQ(fs::status(network.https() / "machine.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(CertificateInstall, TakesTheFirstCertificateThatPassesEveryCheck) {
  HttpsNetwork network;
  const std::vector<std::string> names{"nas.office.quorvel"};
  // This authority is made for the same domain but has a key of its own, so a matching name is not
  // enough to pass.
  const TestAuthority stranger =
      TestAuthority::make(crypto::testing::network_authority_spec({"office.quorvel"}));
  const auto other_key = crypto::P256Key::generate();
  const base::Bytes good = network.sign(names);
  const base::Bytes later_good = network.sign(names, 1'900'000'000);

  struct Case {
    std::string_view name;
    std::vector<base::Bytes> given;
    // Empty when none of the given certificates may be installed.
    std::optional<base::Bytes> want;
  };
  // A certificate that fails is passed over and the next one tried, so a bad one in front does not
  // spoil a good one behind it. 29 days of remaining validity are already too few.
  const Case cases[] = {
      {"the first of two good ones", {good, later_good}, good},
      {"ended a second ago", {network.sign(names, NOW_SECONDS - 1), later_good}, later_good},
      {"ends within the renewal margin", {network.sign(names, NOW_SECONDS + 29 * DAY)}, {}},
      {"for another key",
       {network.authority.sign_machine_key(names, 2'000'000'000, other_key->native_handle()), good},
       good},
      {"by an authority the rules do not carry",
       {network.sign(names, 2'000'000'000, &stranger)},
       {}},
      {"for other names", {network.sign({"printer.office.quorvel"})}, {}},
      {"not a certificate", {base::Bytes{1, 2, 3}, good}, good},
      {"nothing given", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty folder, or a certificate from the case before would hide a
    // wrong result. The target is made after this because it brings the waiting key with it.
    fs::remove_all(network.https());
    const CertificateTarget target = network.machine_target(names);
    auto installed = install_given_certificates(network.document, target, c.given, network.now);
    // Finding nothing suitable is a normal outcome, Installed::No, and not an error.
    ASSERT_TRUE(installed) << installed.error().chain_text();
    EXPECT_EQ(*installed, c.want ? Installed::Yes : Installed::No);
    if (c.want) {
      EXPECT_EQ(read_text(target.certificate_path), chain_of(*c.want, network.authority.der));
    } else {
      EXPECT_FALSE(fs::exists(target.certificate_path));
      // The waiting key stays, so that a certificate arriving later can still be matched with it.
      EXPECT_TRUE(fs::exists(*target.key_path));
    }
  }
}

TEST(CertificateInstall, AMachineCertificateMayCoverPartOfTheNamesAHostsMustCoverAll) {
  HttpsNetwork network;
  const std::vector<std::string> asked{"nas.office.quorvel", "files.office.quorvel",
                                       "backup.office.quorvel"};
  const base::Bytes two = network.sign({"nas.office.quorvel", "files.office.quorvel"});

  // A host's target has a public key but no key path: its private key is not here to be moved.
  const CertificateTarget host{asked, network.machine_key.public_key_der(),
                               network.https() / "behind" / "nas.lan.crt", std::nullopt};
  auto for_host = install_given_certificates(network.document, host, std::vector<base::Bytes>{two},
                                             network.now);
  ASSERT_TRUE(for_host);
  // Two of the three names are covered. That is too few for a host, while the machine below
  // accepts the same certificate.
  EXPECT_EQ(*for_host, Installed::No);

  const CertificateTarget machine = network.machine_target(asked);
  auto for_machine = install_given_certificates(network.document, machine,
                                                std::vector<base::Bytes>{two}, network.now);
  ASSERT_TRUE(for_machine);
  EXPECT_EQ(*for_machine, Installed::Yes);
  // The file lists all three names that were asked for, not just the two the certificate covers.
  EXPECT_EQ(read_text(network.https() / "machine.asked"),
            "nas.office.quorvel\nfiles.office.quorvel\nbackup.office.quorvel");
}

TEST(CertificateInstall, NothingIsInstalledWhileHttpsIsOff) {
  HttpsNetwork network;
  network.document.https.on = false;
  const std::vector<std::string> names{"nas.office.quorvel"};
  const CertificateTarget target = network.machine_target(names);
  auto installed = install_given_certificates(
      network.document, target, std::vector<base::Bytes>{network.sign(names)}, network.now);
  ASSERT_TRUE(installed);
  // The certificate itself would pass; the switch alone turns the answer into No, and without an
  // error.
  EXPECT_EQ(*installed, Installed::No);
}

TEST(CertificateInstall, AFailedKeyMoveLeavesWhatWasWrittenAndARetryFinishes) {
  HttpsNetwork network;
  const std::vector<std::string> names{"nas.office.quorvel"};
  const base::Bytes given = network.sign(names);
  std::vector<CertificateTarget> targets{network.machine_target(names)};
  // A folder in the key's place cannot be replaced by the key.
  fs::create_directories(network.https() / "machine.key" / "in-the-way");

  install_waiting_certificates(targets, network.document, std::vector<base::Bytes>{given},
                               network.now);
  // A failed target stays in the list, to be tried again on the next call.
  ASSERT_EQ(targets.size(), 1u);
  // The joined file and the new chain are written before the key moves, and machine.crt appears
  // only after it. A failure in between thus never leaves a new certificate next to an old key.
  EXPECT_TRUE(fs::exists(network.https() / "machine.pem"));
  EXPECT_TRUE(fs::exists(network.https() / "machine.crt.new"));
  EXPECT_FALSE(fs::exists(network.https() / "machine.crt"));
  // The call for a whole list returns no error, so a single install is used to see the reason.
  auto failed = install_given_certificates(network.document, targets.front(),
                                           std::vector<base::Bytes>{given}, network.now);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing " + (network.https() / "machine.key").string());

  // As after a stop between moving the key and moving the certificate: the key is in place.
  fs::remove_all(network.https() / "machine.key");
  // The waiting path is now empty, and the retry has to recognise the key already in its final
  // place as the one the target asks for.
  fs::rename(*targets.front().key_path, network.https() / "machine.key");
  install_waiting_certificates(targets, network.document, std::vector<base::Bytes>{given},
                               network.now);
  EXPECT_TRUE(targets.empty());
  EXPECT_EQ(read_text(network.https() / "machine.crt"), chain_of(given, network.authority.der));
  EXPECT_EQ(read_text(network.https() / "machine.pem"),
            network.machine_key.private_pem() + chain_of(given, network.authority.der));
}

TEST(CertificateInstall, AGoneKeyIsNotReplacedByAnotherKeptOne) {
  HttpsNetwork network;
  const std::vector<std::string> names{"nas.office.quorvel"};
  const CertificateTarget target = network.machine_target(names);
  // Here the key in the final place is a different one. It does not match the target's public key,
  // so the install must fail rather than pair the certificate with it.
  fs::remove(*target.key_path);
  write_text(network.https() / "machine.key", crypto::P256Key::generate()->private_pem());
  auto installed = install_given_certificates(
      network.document, target, std::vector<base::Bytes>{network.sign(names)}, network.now);
  ASSERT_FALSE(installed);
  // The error names the missing waiting key, not the unrelated one found in its place.
  EXPECT_EQ(installed.error().message(), "reading " + target.key_path->string());
  EXPECT_FALSE(fs::exists(network.https() / "machine.crt"));
}

TEST(CertificateInstall, WaitingTargetsKeepTheirOrderAndOnlyTheServedOnesLeave) {
  HttpsNetwork network;
  const base::Bytes for_files = network.sign({"files.office.quorvel"});
  const auto host = [&](std::string name) {
    return CertificateTarget{{name},
                             network.machine_key.public_key_der(),
                             network.https() / "behind" / (name + ".crt"),
                             std::nullopt};
  };
  std::vector<CertificateTarget> targets{
      host("printer.office.quorvel"), host("files.office.quorvel"), host("cameras.office.quorvel")};
  // Copied before the call, which changes `targets` in place. Removing the middle one must leave
  // printer before cameras.
  const std::vector<CertificateTarget> left{targets[0], targets[2]};
  install_waiting_certificates(targets, network.document, std::vector<base::Bytes>{for_files},
                               network.now);
  EXPECT_EQ(targets, left);
  EXPECT_EQ(read_text(network.https() / "behind" / "files.office.quorvel.crt"),
            chain_of(for_files, network.authority.der));
}

} // namespace
} // namespace quorvel::agent
