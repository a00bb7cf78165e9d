#include "pebble.h"

#include "acme_http.h"

#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/base/bytes.h"
#include "quorvel/sys/state_file.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>

namespace quorvel::relay::testing {
namespace {

using transport::testing::free_port;
using transport::testing::free_tcp_and_udp_port;
using transport::testing::Program;
using transport::testing::StandardOutput;

constexpr const char* PEBBLE = "/usr/bin/pebble";
constexpr const char* CHALLTESTSRV = "/usr/bin/pebble-challtestsrv";

void write(const std::filesystem::path& path, const std::string& text) {
  (void)sys::create_and_write_file(path, base::as_bytes(text), sys::FileSecrecy::Plain);
}

// Whether something accepts TCP connections on the loopback port, asked again until it does or
// about five seconds passed: pebble says it listens a moment before it does.
bool accepts_on(std::uint16_t port) {
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 500; ++attempt) {
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    if (!error) {
      return true;
    }
    ::usleep(10'000);
  }
  return false;
}

// Whether `url` answers a GET over HTTPS with a certificate from `roots`, asked again while
// nothing listens there yet (for about five seconds).
bool answers_with_root(const std::string& url, const std::filesystem::path& roots) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto answer = acme::http_exchange({"GET", url, {}, {}, {}}, roots, std::chrono::seconds(5));
    if (answer || !answer.error().is(base::ErrorKind::ConnectionRefused)) {
      return answer && answer->status == 200;
    }
    ::usleep(10'000);
  }
  return false;
}

// Whether a DNS server answers a query over UDP on the loopback port, asked again until it does or
// about five seconds passed. pebble-challtestsrv only logs a failed bind and runs on, so its
// start proves nothing; and whatever else holds the port answers no DNS query.
bool answers_dns_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return false;
  }
  // Query 0x5172 for the A record of "probe.test.", recursion desired.
  constexpr std::array<unsigned char, 28> query{
      0x51, 0x72, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 5,    'p',
      'r',  'o',  'b',  'e',  4,    't',  'e',  's',  't',  0,    0x00, 0x01, 0x00, 0x01};
  bool answered = false;
  for (int attempt = 0; attempt < 500 && !answered; ++attempt) {
    (void)::send(fd, query.data(), query.size(), 0);
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10) == 1) {
      std::array<unsigned char, 512> reply{};
      ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
      answered = got >= 12 && reply[0] == query[0] && reply[1] == query[1] && (reply[2] & 0x80);
    }
  }
  ::close(fd);
  return answered;
}

} // namespace

bool Pebble::available() {
  return ::access(PEBBLE, X_OK) == 0 && ::access(CHALLTESTSRV, X_OK) == 0;
}

Pebble::Pebble(const std::filesystem::path& folder, std::uint16_t http_port) {
  auto pki = transport::testing::make_test_pki({"localhost", "127.0.0.1"});
  if (!pki) {
    return;
  }
  roots_ = folder / "pebble-root.pem";
  write(roots_, pki->root_pem);
  write(folder / "pebble-cert.pem", pki->chain_pem);
  write(folder / "pebble-key.pem", pki->key_pem);

  // The DNS port is picked in advance and may be taken before the server binds it: then the
  // server is started again on another.
  std::uint16_t dns_port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    dns_port = free_tcp_and_udp_port();
    // Every name pebble validates points at 127.0.0.1; nothing leaves the machine.
    dns_ = std::make_unique<Program>(
        std::vector<std::string>{CHALLTESTSRV, "-dns01", fmt::format("127.0.0.1:{}", dns_port),
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                                 fmt::format("127.0.0.1:{}", free_port()), "-defaultIPv4",
                                 "127.0.0.1", "-defaultIPv6", ""},
        std::vector<std::string>{}, StandardOutput::WithErrors);
    if (!dns_->started() || !dns_->out().wait_for("Starting challenge servers")) {
      return;
    }
    if (answers_dns_on(dns_port) && accepts_on(dns_port)) {
      break;
    }
    dns_->signal(SIGTERM);
    dns_->wait();
    dns_.reset();
  }
  if (dns_ == nullptr) {
    return;
  }
  // Its own ports are picked in advance too, and another program may hold one of them by the
  // time pebble binds it: what answers there then is not this pebble. It is asked with its own
  // root, and started again on other ports when that fails.
  for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
    if (pebble_ != nullptr) {
      pebble_->signal(SIGTERM);
      pebble_->wait();
    }
    acme_port_ = free_port();
    management_port_ = free_port();
    write(folder / "pebble.json",
          fmt::format(R"({{"pebble":{{"listenAddress":"127.0.0.1:{}",)"
                      R"("managementListenAddress":"127.0.0.1:{}","certificate":"{}",)"
                      R"("privateKey":"{}","httpPort":{},"tlsPort":{},"ocspResponderURL":"",)"
                      R"("externalAccountBindingRequired":false}}}})",
                      acme_port_, management_port_, (folder / "pebble-cert.pem").string(),
                      (folder / "pebble-key.pem").string(), http_port, free_port()));
    pebble_ = std::make_unique<Program>(
        std::vector<std::string>{PEBBLE, "-config", (folder / "pebble.json").string(), "-dnsserver",
                                 fmt::format("127.0.0.1:{}", dns_port), "-strict=false"},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"},
        StandardOutput::WithErrors);
    started_ = pebble_->started() && pebble_->out().wait_for("Listening on") &&
               answers_with_root(directory_url(), roots_) && answers_with_root(roots_url(), roots_);
  }
}

Pebble::~Pebble() {
  for (Program* program : {pebble_.get(), dns_.get()}) {
    if (program != nullptr) {
      program->signal(SIGTERM);
      program->wait();
    }
  }
}

std::string Pebble::directory_url() const {
  return fmt::format("https://127.0.0.1:{}/dir", acme_port_);
}

std::string Pebble::roots_url() const {
  return fmt::format("https://127.0.0.1:{}/roots/0", management_port_);
}

} // namespace quorvel::relay::testing
