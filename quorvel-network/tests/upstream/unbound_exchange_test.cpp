// The exchanges against a real DNS server: unbound in a network namespace of the test's own,
// answering plain DNS, DNS over TLS and DNS over HTTPS (HTTP/2) from local data under a test
// authority. Nothing leaves the namespace: it has only its loopback.

#include "quorvel/network/upstream/upstream_exchange.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "../dns_test_messages.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/init.h"
#include "quorvel/crypto/testing/certificates.h"
#include "quorvel/crypto/tls_client_context.h"

#include "quorvel/sys/child_process.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the exchanges against an independent DNS implementation. The test writes a key, a
// certificate and settings into a temporary folder, moves to a thread in a fresh network
// namespace, starts unbound there and waits for its ports. It then sends a table of questions
// through one upstream state, so later rows meet what earlier ones left behind. The standard ports
// can be fixed because no other program listens in the new namespace. Without unbound, or without
// the right to make a namespace, the test is skipped.
constexpr std::uint16_t PLAIN_PORT = 53;
constexpr std::uint16_t TLS_PORT = 853;
constexpr std::uint16_t HTTPS_PORT = 443;
// Three strings of 255 bytes: more than a UDP answer without EDNS may hold.
constexpr std::size_t BIG_TXT = 3 * 255;

// Writes the key to a memory BIO with no cipher, so the PEM text is unencrypted and unbound can
// load it without a passphrase.
std::string private_key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into the string before
  // the BIO is freed on return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Writes unbound's settings and its key and certificate for "dns.example" into `folder`.
void write_unbound_files(const fs::path& folder, const crypto::testing::TestAuthority& authority) {
  crypto::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // The time handed over is a day ahead of the system clock (86400 = 24 * 60 * 60 s); the manual
  // clock plays no part in it.
  const base::Bytes certificate =
      authority.sign_machine_key({"dns.example"}, std::time(nullptr) + 86400, key.get());
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // unbound is started.
  std::ofstream(folder / "key.pem") << private_key_pem(key.get());
  std::ofstream(folder / "cert.pem") << crypto::testing::to_pem(certificate);
  const std::string big(255, 't');
  // The tls-port and https-port lines tell unbound which listeners speak TLS and HTTP/2; port 53
  // stays plain. Staying in the foreground keeps the spawned process the one that serves. A static
  // zone answers unknown names itself and does not look them up elsewhere. A TXT string holds at
  // most 255 bytes, so the big record is three quoted strings, with single quotes around the whole
  // entry.
  std::ofstream(folder / "unbound.conf")
      << "server:\n"
      << "  interface: 127.0.0.1@" << PLAIN_PORT << "\n"
      << "  interface: 127.0.0.1@" << TLS_PORT << "\n"
      << "  interface: 127.0.0.1@" << HTTPS_PORT << "\n"
      << "  tls-port: " << TLS_PORT << "\n"
      << "  https-port: " << HTTPS_PORT << "\n"
      << "  http-endpoint: \"/dns-query\"\n"
      << "  tls-service-key: \"" << (folder / "key.pem").string() << "\"\n"
      << "  tls-service-pem: \"" << (folder / "cert.pem").string() << "\"\n"
      << "  do-daemonize: no\n"
      << "  username: \"\"\n"
      << "  chroot: \"\"\n"
      << "  pidfile: \"\"\n"
      << "  directory: \"" << folder.string() << "\"\n"
      << "  use-syslog: no\n"
      << "  logfile: \"" << (folder / "unbound.log").string() << "\"\n"
      << "  access-control: 127.0.0.0/8 allow\n"
      << "  module-config: \"iterator\"\n"
      << "  local-zone: \"example.com.\" static\n"
      << "  local-data: \"www.example.com. 300 IN A 198.51.100.7\"\n"
      << "  local-data: 'big.example.com. 300 IN TXT \"" << big << "\" \"" << big << "\" \"" << big
      << "\"'\n";
}

// Whether something accepts TCP connections at `port` on the loopback.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  // The overload with an error code reports a refused connection without throwing, so the caller
  // can simply try again.
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

struct Asked {
  const char* name;
  proto::DnsServer server;
  base::Bytes query;
};

// Runs the whole test on a thread of its own in a new network namespace, which the threads
// and processes it starts share; gives the reason to skip, if any.
std::string in_own_network(const std::function<void()>& body) {
  std::string skipped;
  // unshare changes the namespace of the calling thread alone, so a separate thread leaves the
  // test runner in its old network.
  std::thread thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = "cannot make a network namespace (needs root)";
      return;
    }
    if (std::system("ip link set lo up") != 0) {
      skipped = "cannot bring up the namespace's loopback";
      return;
    }
    body();
  });
  // `skipped` is written on the thread and read only after this join, so it needs no lock.
  thread.join();
  return skipped;
}

TEST(UnboundExchange, AsksOverUdpTcpTlsAndHttpsAndGivesTheAskersIdBack) {
  if (!fs::exists("/usr/sbin/unbound")) {
    GTEST_SKIP() << "unbound is not installed";
  }
  ASSERT_TRUE(crypto::init_crypto());
  base::testing::TempFolder folder;
  const crypto::testing::TestAuthority authority = crypto::testing::TestAuthority::make(
      {.extensions = {{crypto::ExtensionKind::BasicConstraints, true,
                       crypto::testing::basic_constraints(true, std::nullopt)}}});
  write_unbound_files(folder.path(), authority);

  const std::string skipped = in_own_network([&] {
    auto unbound = sys::ChildProcess::spawn(
        {.program = "/usr/sbin/unbound",
         .arguments = {"-d", "-c", (folder.path() / "unbound.conf").string()}});
    ASSERT_TRUE(unbound) << unbound.error().chain_text();
    // Real time, unlike the clock given to the upstream state, since unbound is a real process
    // that needs time to start.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!(accepts(PLAIN_PORT) && accepts(TLS_PORT) && accepts(HTTPS_PORT)) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(accepts(HTTPS_PORT)) << "unbound did not start";

    asio::io_context io;
    // Made inside the lambda because new threads inherit the namespace of the thread that starts
    // them, and blocking requests made on this pool must reach unbound's loopback.
    asio::thread_pool blocking(2);
    base::ManualClock clock;
    auto client = crypto::make_tls_client_context(
        {mesh::UPSTREAM_TLS_GROUPS, std::vector<base::Bytes>{authority.der}});
    ASSERT_TRUE(client) << client.error().chain_text();
    std::shared_ptr<UpstreamState> state = new_upstream_state(
        std::make_shared<const mesh::UpstreamTls>(mesh::UpstreamTls{std::move(*client), false}),
        clock, blocking);
    const base::IpAddress loopback = base::Ipv4Address{{127, 0, 0, 1}};
    const base::Bytes www = testing::question("www.example.com", ip::DNS_TYPE_A, 0x7777);
    const base::Bytes big = testing::question("big.example.com", testing::TYPE_TXT, 0x7778);
    // The big record carries 765 bytes of text, more than the 512 bytes of a UDP answer without
    // EDNS, so its plain row has to go on to TCP.
    const Asked cases[] = {
        {"UDP", {proto::DnsServer::Plain{{loopback, PLAIN_PORT}}}, www},
        {"TCP after a truncated UDP answer",
         {proto::DnsServer::Plain{{loopback, PLAIN_PORT}}},
         big},
        {"TLS", {proto::DnsServer::Tls{"dns.example", {loopback, TLS_PORT}}}, www},
        {"HTTPS",
         {proto::DnsServer::Https{"dns.example", "/dns-query", {loopback, HTTPS_PORT}}},
         www},
        {"HTTPS again",
         {proto::DnsServer::Https{"dns.example", "/dns-query", {loopback, HTTPS_PORT}}},
         big},
    };
    for (const Asked& c : cases) {
      SCOPED_TRACE(c.name);
      // Every kind of server has a member `at`, so one generic lambda serves all three.
      const base::SocketAddress at =
          std::visit([](const auto& kind) { return kind.at; }, c.server.value);
      auto answer = transport::testing::run(io, ask_upstream_server(at, state, c.server, c.query));
      // The outer value says whether the exchange ended at all, the inner one whether it
      // succeeded.
      ASSERT_TRUE(answer);
      ASSERT_TRUE(*answer) << answer->error().chain_text();
      // The two questions have different IDs, 0x7777 and 0x7778, so an answer carrying the other
      // question's ID fails here.
      EXPECT_EQ((*answer)->at(0), c.query[0]);
      EXPECT_EQ((*answer)->at(1), c.query[1]);
      EXPECT_EQ(dns_response_code(**answer), 0);
      if (c.query == www) {
        const std::vector<base::IpAddress> expected = {base::Ipv4Address{{198, 51, 100, 7}}};
        EXPECT_EQ(read_answer_addresses(**answer), expected);
      } else {
        // The whole record, not the truncated UDP answer.
        EXPECT_GT((*answer)->size(), BIG_TXT);
      }
    }
    // Index 3 is the first HTTPS row; a row added before it shifts the index.
    EXPECT_TRUE(state->has_https_client(cases[3].server));
  });
  // GTEST_SKIP returns from the function it stands in, so the reason is carried out of the thread
  // and used in the test body.
  if (!skipped.empty()) {
    GTEST_SKIP() << skipped;
  }
}

} // namespace
} // namespace quorvel::network
