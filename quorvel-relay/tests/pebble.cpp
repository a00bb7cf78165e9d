#include "pebble.h"

#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/base/bytes.h"
#include "quorvel/sys/state_file.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>

namespace quorvel::relay::testing {
namespace {

using transport::testing::free_port;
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

  std::uint16_t dns_port = free_port();
  acme_port_ = free_port();
  management_port_ = free_port();
  write(folder / "pebble.json",
        fmt::format(R"({{"pebble":{{"listenAddress":"127.0.0.1:{}",)"
                    R"("managementListenAddress":"127.0.0.1:{}","certificate":"{}",)"
                    R"("privateKey":"{}","httpPort":{},"tlsPort":{},"ocspResponderURL":"",)"
                    R"("externalAccountBindingRequired":false}}}})",
                    acme_port_, management_port_, (folder / "pebble-cert.pem").string(),
                    (folder / "pebble-key.pem").string(), http_port, free_port()));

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
  pebble_ = std::make_unique<Program>(
      std::vector<std::string>{PEBBLE, "-config", (folder / "pebble.json").string(), "-dnsserver",
                               fmt::format("127.0.0.1:{}", dns_port), "-strict=false"},
      std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"},
      StandardOutput::WithErrors);
  started_ = pebble_->started() && pebble_->out().wait_for("Listening on") &&
             accepts_on(acme_port_) && accepts_on(management_port_);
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
