#pragma once
// A network with HTTPS on for the certificate tests: an admin's device holding an authority
// for office.quorvel, the machine "nas", the machine's key, and a state folder.

#include "quorvel/agent/https/certificate_install.h"
#include "quorvel/agent/https/https_files.h"

#include "../file_text.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/crypto/p256_key.h"
#include "quorvel/crypto/testing/certificates.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::agent::testing {

using crypto::testing::TestAuthority;

inline const proto::EndpointId MACHINE_ID{proto::EndpointId::Array{1}};
inline const proto::EndpointId ADMIN_ID{proto::EndpointId::Array{2}};
// The tests' present: well before the test certificates' default end.
inline constexpr std::time_t NOW_SECONDS = 1'800'000'000;

// An authority without name constraints, for TLS clients of the front: the shared test
// certificates also name an IP address, which the network's authorities exclude.
inline crypto::testing::CertificateSpec plain_authority_spec() {
  crypto::testing::CertificateSpec spec;
  spec.extensions = {
      {crypto::ExtensionKind::BasicConstraints, true, crypto::testing::basic_constraints(true, 0)}};
  return spec;
}

struct HttpsNetwork {
  TestAuthority authority =
      TestAuthority::make(crypto::testing::network_authority_spec({"office.quorvel"}));
  crypto::P256Key machine_key = *crypto::P256Key::generate();
  mesh::Document document;
  base::testing::TempFolder state;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(NOW_SECONDS);

  HttpsNetwork() {
    document.name = "Office";
    document.dns.domain = "office";
    mesh::Member admin;
    admin.id = ADMIN_ID;
    admin.name = "laptop";
    admin.place = proto::Place::App;
    admin.role = proto::MemberRole::Admin;
    mesh::Member machine;
    machine.id = MACHINE_ID;
    machine.name = "nas";
    document.devices = {admin, machine};
    document.https = {true, true, {proto::Authority{ADMIN_ID, authority.der}}};
  }

  std::filesystem::path https() const { return https_folder(state.path()); }

  // The machine's target with its pending key written to `machine.key.new`.
  CertificateTarget machine_target(std::vector<std::string> names) const {
    std::filesystem::create_directories(https());
    write_text(https() / "machine.key.new", machine_key.private_pem());
    return {std::move(names), machine_key.public_key_der(), https() / MACHINE_CERTIFICATE_FILE,
            https() / "machine.key.new"};
  }

  // `machine.pem` as the HTTPS task installs it: the machine's key, its certificate for `names`
  // by `by`, and `by`'s certificate.
  std::string machine_pem(const TestAuthority& by, const std::vector<std::string>& names) const {
    return machine_key.private_pem() +
           crypto::testing::to_pem(
               by.sign_machine_key(names, 2'000'000'000, machine_key.native_handle())) +
           crypto::testing::to_pem(by.der);
  }

  base::Bytes sign(const std::vector<std::string>& names, std::time_t not_after = 2'000'000'000,
                   const TestAuthority* by = nullptr) const {
    return (by ? *by : authority).sign_machine_key(names, not_after, machine_key.native_handle());
  }
};

} // namespace quorvel::agent::testing
