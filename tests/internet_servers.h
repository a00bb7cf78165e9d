#pragma once
// Servers of the tests' internet, run in a network namespace of the test's own from the files
// of one folder: a name server (unbound, answering from local data only, plain DNS on port 53
// and DNS over TLS on port 853) and a web server that sends the folder's files over HTTPS on
// port 443, both under a test authority that the folder holds; and dig as people run it.

#include "control_plane_fixture.h"

#include "quorvel/crypto/openssl_ptr.h"
#include "quorvel/crypto/testing/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::control::e2e {

// What `args` prints on its standard output.
inline std::string output_of(const std::vector<std::string>& args) {
  Program program(args);
  (void)program.wait_at_most(PROGRAM_LIMIT);
  program.out().wait_for_end();
  return program.out().text();
}

// What dig prints for the `type` records of `name` asked of port 53 of `server`, from the
// network namespace `netns` when one is given. Each run of dig sends a cookie of its own, unless
// `cookie` is false: then the same question is the same bytes each time.
inline std::string dig(const std::string& server, const std::string& name, std::string_view type,
                       bool tcp, const std::string& netns = "", bool cookie = true) {
  std::vector<std::string> args;
  if (!netns.empty()) {
    args = {"/usr/sbin/ip", "netns", "exec", netns};
  }
  args.insert(args.end(),
              {"/usr/bin/dig", "@" + server, name, std::string(type), "+tries=1", "+time=8"});
  if (tcp) {
    args.emplace_back("+tcp");
  }
  if (!cookie) {
    args.emplace_back("+nocookie");
  }
  return output_of(args);
}

// The records of the answer section that dig printed, each as its type and data ("A 11.0.0.7").
inline std::vector<std::string> dig_answers(const std::string& printed) {
  std::vector<std::string> records;
  std::istringstream lines(printed);
  bool in_answer = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(";; ANSWER SECTION:")) {
      in_answer = true;
      continue;
    }
    if (!in_answer || line.empty()) {
      in_answer = false;
      continue;
    }
    std::istringstream words(line);
    std::string owner, ttl, klass, type, data;
    words >> owner >> ttl >> klass >> type;
    std::getline(words >> std::ws, data);
    records.push_back(type + " " + data);
  }
  return records;
}

// The name server's setup: where it listens, whom it answers, and the IPv4 address of each
// name it knows.
struct NameServerSetup {
  std::string address;
  std::string clients;
  std::vector<std::pair<std::string, std::string>> names;
  // Each question is written in its log (unbound.log) with the address it came from.
  bool log_questions = false;
};

// Writes into `folder` a new test authority (authority.pem), a key (key.pem) and a certificate
// for `hosts` that it signed (cert.pem), and the name server's configuration.
inline void write_internet_server_files(const std::filesystem::path& folder,
                                        const std::vector<std::string>& hosts,
                                        const NameServerSetup& name_server) {
  std::filesystem::create_directories(folder);
  const crypto::testing::TestAuthority authority = crypto::testing::TestAuthority::make(
      {.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                       crypto::testing::basic_constraints(true, std::nullopt)}}});
  crypto::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    std::ofstream(folder / "key.pem") << std::string_view(data, static_cast<std::size_t>(length));
  }
  std::ofstream(folder / "cert.pem") << crypto::testing::to_pem(
      authority.sign_machine_key(hosts, std::time(nullptr) + 86400, key.get()));
  std::ofstream(folder / "authority.pem") << crypto::testing::to_pem(authority.der);

  std::ofstream config(folder / "unbound.conf");
  config << "server:\n"
         << "  interface: " << name_server.address << "\n"
         << "  interface: " << name_server.address << "@853\n"
         << "  tls-port: 853\n"
         << "  tls-service-key: \"" << (folder / "key.pem").string() << "\"\n"
         << "  tls-service-pem: \"" << (folder / "cert.pem").string() << "\"\n"
         << "  access-control: " << name_server.clients << " allow\n"
         << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  pidfile: \"\"\n"
         << "  directory: \"" << folder.string() << "\"\n"
         << "  use-syslog: no\n"
         << "  logfile: \"" << (folder / "unbound.log").string() << "\"\n"
         << "  log-queries: " << (name_server.log_questions ? "yes" : "no") << "\n"
         << "  module-config: \"iterator\"\n"
         << "  local-zone: \".\" static\n";
  for (const auto& [name, address] : name_server.names) {
    config << "  local-data: \"" << name << ". 300 IN A " << address << "\"\n";
  }
}

// The environment that has a program trust the authority of `folder`.
inline std::string trusting_authority_of(const std::filesystem::path& folder) {
  return "SSL_CERT_FILE=" + (folder / "authority.pem").string();
}

// The name server of `folder` in `netns` at `address`; once it answers `probe` with an
// address record.
inline std::unique_ptr<Program> start_name_server(const std::string& netns,
                                                  const std::filesystem::path& folder,
                                                  const std::string& address,
                                                  const std::string& probe) {
  auto server = std::make_unique<Program>(
      std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", netns, "/usr/sbin/unbound", "-d",
                               "-c", (folder / "unbound.conf").string()});
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (dig(address, probe, "A", false, netns).find("IN\tA\t") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return server;
}

// The web server of `folder` in `netns` on port 443 of `address`, sending the folder's files;
// once it takes connections.
inline std::unique_ptr<Program> start_files_server(const std::string& netns,
                                                   const std::filesystem::path& folder,
                                                   const std::string& address) {
  auto server = std::make_unique<Program>(std::vector<std::string>{
      "/usr/sbin/ip", "netns", "exec", netns, "/bin/sh", "-c",
      "cd \"$0\" && exec openssl s_server -quiet -WWW -accept \"$1\" -cert cert.pem -key "
      "key.pem",
      folder.string(), address + ":443"});
  const auto until = std::chrono::steady_clock::now() + PROGRAM_LIMIT;
  while (std::system(("ip netns exec " + netns + " /bin/bash -c 'exec 3<>/dev/tcp/" + address +
                      "/443' >/dev/null 2>&1")
                         .c_str()) != 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return server;
}

// Asks `resolver` (from `netns` when one is given) names that the stopped name server cannot
// answer, each failing, until `service` logs the verdict that the network's servers do not
// answer: more than five seconds after the last verdict, the second failure has a probe decide.
inline void ask_until_the_servers_do_not_answer(Program& service, const std::string& resolver,
                                                const std::string& netns = "") {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int asked = 0;
       service.err().text().find("the network's DNS servers do not answer") == std::string::npos &&
       std::chrono::steady_clock::now() < until;
       ++asked) {
    const std::string printed = dig(resolver, fmt::format("q{}.example", asked), "A", false, netns);
    EXPECT_NE(printed.find("status: SERVFAIL"), std::string::npos) << printed;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

} // namespace quorvel::control::e2e
