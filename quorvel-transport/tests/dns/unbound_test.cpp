// The resolver and the address lookup against a real DNS server: Debian's unbound on
// loopback, serving a local zone.
#include "quorvel/transport/dns/standard_resolver.h"
#include "quorvel/transport/lookup/dns_address_lookup.h"

#include "../secret_keys.h"
#include "paths/address_record.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using Texts = std::vector<std::string>;
using Addresses = std::vector<base::IpAddress>;

// A TXT record's text as unbound's configuration writes it: quoted strings of at most 255
// bytes (the whole entry goes in single quotes).
std::string quoted_strings(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 255) {
    out += " \"" + text.substr(at, 255) + "\"";
  }
  return out;
}

class UnboundTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::system("command -v unbound >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "unbound is not installed";
    }
    folder_ =
        std::filesystem::path(::testing::TempDir()) / ("unbound-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    record_ =
        *detail::encode_address_record(key_of(1), {*base::SocketAddress::parse("192.0.2.1:7000")},
                                       std::chrono::system_clock::now());
    // The free port is the kernel's, handed over: another process may take it first, and
    // unbound then exits. Such a start is tried again on another port.
    for (int attempt = 0;; ++attempt) {
      {
        // A free port: taken from the kernel, then handed to unbound.
        asio::ip::udp::socket probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
        port_ = probe.local_endpoint().port();
      }
      std::ofstream config(folder_ / "unbound.conf");
      config << "server:\n"
                "  interface: 127.0.0.1\n"
                "  port: "
             << port_
             << "\n"
                "  do-ip6: no\n"
                "  do-daemonize: no\n"
                "  use-syslog: no\n"
                "  username: \"\"\n"
                "  chroot: \"\"\n"
                "  directory: \""
             << folder_.string()
             << "\"\n"
                "  pidfile: \""
             << (folder_ / "unbound.pid").string()
             << "\"\n"
                "  access-control: 127.0.0.0/8 allow\n"
                "  module-config: \"iterator\"\n"
                "  local-zone: \"test.\" static\n"
                "  local-data: 'one.test. 60 IN TXT \"v=1\" \" hello\"'\n"
                "  local-data: 'relay.test. 60 IN A 192.0.2.7'\n"
                "  local-data: 'relay.test. 60 IN AAAA 2001:db8::7'\n"
                "  local-data: '"
             << detail::record_name(key_of(1).public_id(), "addr.test") << ". 60 IN TXT"
             << quoted_strings(record_) << "'\n";
      // Enough records that the answer does not fit a UDP answer of our size.
      for (int i = 0; i < 12; ++i) {
        config << "  local-data: 'big.test. 60 IN TXT \"" << i << std::string(200, 'x') << "\"'\n";
      }
      config.close();
      const std::string command = "unbound -d -c " + (folder_ / "unbound.conf").string() + " > " +
                                  (folder_ / "unbound.log").string() + " 2>&1 & echo $! > " +
                                  (folder_ / "started.pid").string();
      ASSERT_EQ(std::system(command.c_str()), 0);
      unbound_pid_ = 0;
      std::ifstream(folder_ / "started.pid") >> unbound_pid_;
      ASSERT_GT(unbound_pid_, 0);
      if (serves()) {
        break;
      }
      ASSERT_LT(attempt, 4) << "unbound did not start:\n" << log_text();
    }
  }

  // Waits until unbound answers (true), or until it exited or a minute passed (false).
  bool serves() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    StandardResolverConfig resolver_config;
    resolver_config.dns_servers = {{*base::IpAddress::parse("127.0.0.1"), port_}};
    resolver_ = StandardResolver::create(pool_.get_executor(), resolver_config);
    for (;;) {
      std::optional<base::Result<Texts>> got = testing::run(io_, resolver_->lookup_txt("one.test"));
      if (got && *got && !(*got)->empty()) {
        return true;
      }
      if (::kill(unbound_pid_, 0) != 0) {
        unbound_pid_ = 0;
        return false;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string log_text() const {
    std::ifstream log(folder_ / "unbound.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

  void TearDown() override {
    if (unbound_pid_ > 0) {
      ::kill(unbound_pid_, SIGTERM);
      wait_for_exit(unbound_pid_);
    }
    pool_.join();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  // unbound removes its pid file as it exits: the folder goes only after that. It is not our
  // child (the shell started it), so its end shows as a gone or zombie process.
  static void wait_for_exit(int pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto status_path = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
    while (std::chrono::steady_clock::now() < give_up) {
      std::ifstream status(status_path);
      std::string pid_field;
      std::string name;
      char state = 0;
      if (!(status >> pid_field >> name >> state) || state == 'Z') {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  int unbound_pid_ = 0;
  std::string record_;
  std::shared_ptr<StandardResolver> resolver_;
};

TEST_F(UnboundTest, AnswersReadAsTheServerMeantThem) {
  std::optional<base::Result<Texts>> one = testing::run(io_, resolver_->lookup_txt("one.test"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, Texts{"v=1 hello"});

  std::optional<base::Result<Texts>> big = testing::run(io_, resolver_->lookup_txt("big.test"));
  ASSERT_TRUE(big && *big) << (big ? big->error().chain_text() : "hung");
  EXPECT_EQ((*big)->size(), 12U);

  std::optional<base::Result<Texts>> none = testing::run(io_, resolver_->lookup_txt("none.test"));
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());

  std::optional<base::Result<Addresses>> v4 =
      testing::run(io_, resolver_->lookup_ipv4("relay.test"));
  std::optional<base::Result<Addresses>> v6 =
      testing::run(io_, resolver_->lookup_ipv6("relay.test"));
  ASSERT_TRUE(v4 && *v4 && v6 && *v6);
  EXPECT_EQ(**v4, Addresses{*base::IpAddress::parse("192.0.2.7")});
  EXPECT_EQ(**v6, Addresses{*base::IpAddress::parse("2001:db8::7")});

  std::optional<base::Result<Addresses>> missing =
      testing::run(io_, resolver_->lookup_ipv4("missing.test"));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().kind(), base::ErrorKind::NotFound);
}

TEST_F(UnboundTest, AddressRecordServedByARealServerVerifies) {
  AddressServiceConfig config;
  config.publish_url = "http://127.0.0.1:1/records";
  config.zone = "addr.test";
  DnsAddressLookup lookup(config, resolver_);
  std::optional<base::Result<TransportAddresses>> found =
      testing::run(io_, lookup.resolve(key_of(1).public_id()));
  ASSERT_TRUE(found && *found) << (found ? found->error().chain_text() : "hung");
  EXPECT_EQ(**found, TransportAddresses{*base::SocketAddress::parse("192.0.2.1:7000")});
}

} // namespace
} // namespace quorvel::transport
