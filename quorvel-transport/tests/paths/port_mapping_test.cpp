// Port mapping against a real router: Debian's miniupnpd (nftables build) in a network
// namespace between a LAN host and a WAN host, with UPnP IGD and NAT-PMP on.
#include "quorvel/transport/paths/port_mapping.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <thread>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using testing::NamespacePair;

// True only for exit status 0, so a missing tool and a failing one look alike. In a pipeline the
// last command decides, which is what lets the callers end with grep.
bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Real time, bounded: for the router and the kernel to get somewhere, never a timing.
bool eventually(const std::function<bool()>& done, asio::io_context* io = nullptr) {
  // Pass the io_context when the condition depends on coroutines running on it: this loop is then
  // what drives them. Without it the thread just sleeps between checks.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    if (io != nullptr) {
      // A context that has run out of work is stopped, and would return at once from each later
      // run without this.
      io->restart();
      io->run_one_for(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Asks once more, since the condition may have come true during the last wait. It is therefore
  // called again after it has held, so it has to go on giving the same answer.
  return done();
}

// A LAN host (`lan`, 10.202.7.2, its default route through the router), the router
// (10.202.7.1 inside, 11.202.7.1 outside, masquerading the LAN) and a WAN host (11.202.7.2).
// The outside network is not one of the reserved ranges, which the router refuses as an
// external address; like every namespace here it leads nowhere off the machine.
class PortMappingTest : public ::testing::Test {
protected:
  // A skip returns from here at whatever point was reached, and TearDown still runs, so it has to
  // cope with names, folder and pool that were never set.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
    }
    for (const char* tool : {"ip", "nft", "miniupnpd"}) {
      if (!shell(std::string("command -v ") + tool)) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    // At most five digits, so that an interface name such as "qpm12345l0" stays within the 15
    // characters Linux allows. The process id keeps test processes running side by side apart.
    const std::string tag = std::to_string(::getpid() % 100000);
    lan_ = "qvpm-" + tag + "-l";
    router_ = "qvpm-" + tag + "-r";
    wan_ = "qvpm-" + tag + "-w";
    folder_ = std::filesystem::path(::testing::TempDir()) / ("port-mapping-" + tag);
    std::filesystem::create_directories(folder_);
    const std::string l0 = "qpm" + tag + "l0", r0 = "qpm" + tag + "r0";
    const std::string r1 = "qpm" + tag + "r1", w0 = "qpm" + tag + "w0";
    router_lan_ = r0;
    router_wan_ = r1;
    // The order matters: the interfaces need their namespaces, the addresses need the interfaces,
    // and the default route is accepted only once the LAN link is up and its gateway can be
    // reached.
    const std::string steps[] = {
        "ip netns add " + lan_,
        "ip netns add " + router_,
        "ip netns add " + wan_,
        "ip link add " + l0 + " netns " + lan_ + " type veth peer name " + r0 + " netns " + router_,
        "ip link add " + r1 + " netns " + router_ + " type veth peer name " + w0 + " netns " + wan_,
        "ip -n " + lan_ + " addr add 10.202.7.2/24 dev " + l0,
        "ip -n " + router_ + " addr add 10.202.7.1/24 dev " + r0,
        "ip -n " + router_ + " addr add 11.202.7.1/24 dev " + r1,
        "ip -n " + wan_ + " addr add 11.202.7.2/24 dev " + w0,
        "ip -n " + lan_ + " link set lo up",
        "ip -n " + router_ + " link set lo up",
        "ip -n " + wan_ + " link set lo up",
        "ip -n " + lan_ + " link set " + l0 + " up",
        "ip -n " + router_ + " link set " + r0 + " up",
        "ip -n " + router_ + " link set " + r1 + " up",
        "ip -n " + wan_ + " link set " + w0 + " up",
        "ip -n " + lan_ + " route add default via 10.202.7.1",
        "ip netns exec " + router_ + " sysctl -q -w net.ipv4.ip_forward=1",
    };
    // Skips instead of failing, since a machine that forbids namespaces says nothing about the
    // mapper.
    for (const std::string& step : steps) {
      if (!shell(step)) {
        GTEST_SKIP() << "could not set up network namespaces: " << step;
      }
    }
    // The chains miniupnpd fills (its default table and chain names), and the LAN's NAT.
    std::ofstream(folder_ / "router.nft")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; "
           "}\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
           "    jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
           "    jump postrouting_miniupnpd;\n"
           "    ip saddr 10.202.7.0/24 oifname \""
        << r1
        << "\" masquerade; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    // The file stream above was a temporary, closed at the end of its statement, so the rules are
    // complete on disk when nft reads them.
    ASSERT_TRUE(shell("ip netns exec " + router_ + " nft -f " + (folder_ / "router.nft").string()));
    // The library calls of the mapper run on this pool, whose thread lives in the LAN.
    ASSERT_TRUE(NamespacePair::in_namespace(lan_, [&] {
      // A thread inherits the network namespace of the one that creates it, so the pool has to be
      // made inside this call.
      pool_ = std::make_unique<asio::thread_pool>(1);
      // A socket stays in the namespace where it was opened, so the test can go on using it from
      // outside.
      socket_.open(asio::ip::udp::v4());
      socket_.bind({asio::ip::address_v4::any(), 0});
    }));
    // The kernel chose the port, and this is the one the mapper is asked to map.
    port_ = socket_.local_endpoint().port();
  }

  void TearDown() override {
    stop_router();
    // What the router said is the one account of a refused or unanswered request.
    if (HasFailure() && !folder_.empty()) {
      std::ifstream log(folder_ / "miniupnpd.log");
      std::cerr << "the router's log:\n"
                << std::string(std::istreambuf_iterator<char>(log), {}) << "\n";
    }
    // Waits for library calls still running on the pool before the network they use is taken away.
    if (pool_) {
      pool_->join();
    }
    socket_.close();
    // By now the pool's thread and the socket are gone; either would keep the LAN namespace alive
    // after its name is deleted. Failures are ignored, because setup may have stopped before
    // making all three.
    for (const std::string& name : {lan_, router_, wan_}) {
      if (!name.empty()) {
        shell("ip netns del " + name);
      }
    }
    if (!folder_.empty()) {
      std::filesystem::remove_all(folder_);
    }
  }

  void start_router() {
    // With port=0 the daemon picks its own TCP port for UPnP control, so the readiness check below
    // looks for any TCP listener. The allow line has to come before the deny line, since the first
    // match decides.
    std::ofstream(folder_ / "miniupnpd.conf") << "ext_ifname=" << router_wan_ << "\n"
                                              << "listening_ip=" << router_lan_ << "\n"
                                              << "port=0\n"
                                                 "enable_natpmp=yes\n"
                                                 "enable_upnp=yes\n"
                                                 "secure_mode=yes\n"
                                                 "system_uptime=yes\n"
                                                 "uuid=6e0f3c1a-5b1d-4d2a-9b8e-0c2f6a7d4e11\n"
                                                 "allow 1024-65535 10.202.7.0/24 1024-65535\n"
                                                 "deny 0-65535 0.0.0.0/0 0-65535\n";
    const std::string pid_file = (folder_ / "miniupnpd.pid").string();
    // Started in the background, so the shell returns at once and success here says only that it
    // was launched. The -d option keeps the daemon from forking away, so the process id written by
    // the shell stays the right one to kill.
    ASSERT_TRUE(shell("ip netns exec " + router_ + " sh -c 'miniupnpd -d -4 -f " +
                      (folder_ / "miniupnpd.conf").string() + " -P " + pid_file + " > " +
                      (folder_ / "miniupnpd.log").string() + " 2>&1 & echo $! > " +
                      (folder_ / "started.pid").string() + "'"));
    std::ifstream(folder_ / "started.pid") >> router_pid_;
    // A missing or empty file leaves no usable id, and stop_router() does nothing for zero.
    ASSERT_GT(router_pid_, 0);
    // Ready once it listens for NAT-PMP, for UPnP discovery and for UPnP control (its one TCP
    // port): a request sent before reaches nobody.
    ASSERT_TRUE(eventually([&] {
      return shell("ip netns exec " + router_ + " ss -lnu | grep -q ':5351 '") &&
             shell("ip netns exec " + router_ + " ss -lnu | grep -q ':1900 '") &&
             shell("ip netns exec " + router_ + " ss -lnt | grep -q LISTEN");
    })) << "miniupnpd did not start";
  }

  // May be called twice: a test can stop the router itself and TearDown calls this again, so the
  // id is cleared. It sends the signal and does not wait for the process to end.
  void stop_router() {
    if (router_pid_ > 0) {
      shell("kill " + std::to_string(router_pid_));
      router_pid_ = 0;
    }
  }

  // The forwarding rules the router holds for our port.
  bool router_forwards_port() { return router_forwards(port_); }
  bool router_forwards(std::uint16_t port) {
    // The space after the number keeps port 4000 from matching a rule for 40001.
    return shell("ip netns exec " + router_ + " nft list chain inet filter prerouting_miniupnpd" +
                 " | grep -q 'dport " + std::to_string(port) + " '");
  }

  // Whether a datagram sent from the WAN host to `to` reaches our socket.
  bool reaches_us_from_wan(const base::SocketAddress& to) {
    // The sender is opened inside the WAN namespace, so its datagram has to cross the router to
    // arrive.
    NamespacePair::in_namespace(wan_, [&] {
      asio::ip::udp::socket sender(io_);
      sender.open(asio::ip::udp::v4());
      const std::string hello = "hello";
      sender.send_to(asio::buffer(hello), {asio::ip::make_address(to.ip.to_string()), to.port});
    });
    // Only looks whether something is waiting and leaves it unread, so a second call in the same
    // test would be true at once.
    return eventually([&] { return socket_.available() > 0; });
  }

  PortMappingConfig config(PortMappingProtocol protocol) {
    PortMappingConfig made;
    made.local_port = port_;
    // Half of this is 60 seconds, the number the renewal tests are built on.
    made.lease = std::chrono::seconds(120);
    made.protocols = {protocol};
    made.natpmp_gateway = *base::IpAddress::parse("10.202.7.1");
    // Expiry and renewal follow the manual clock, so a lease of two minutes costs no real waiting.
    made.clock = &clock_;
    return made;
  }

  // An empty optional means that the task did not finish, which is apart from a result that holds
  // an error. Tests check the two in that order.
  template <class T> std::optional<T> run(asio::awaitable<T> task) {
    return testing::run(io_, std::move(task));
  }
  bool run(asio::awaitable<void> task) { return testing::run(io_, std::move(task)); }

  asio::io_context io_;
  base::ManualClock clock_;
  std::unique_ptr<asio::thread_pool> pool_;
  // Declared after io_, which it is built from and has to be destroyed before.
  asio::ip::udp::socket socket_{io_};
  std::uint16_t port_ = 0;
  std::string lan_, router_, wan_, router_lan_, router_wan_;
  std::filesystem::path folder_;
  int router_pid_ = 0;
};

// The namespaces are up but start_router() is not called, so the gateway address exists with
// nobody listening for either protocol.
TEST_F(PortMappingTest, NoRouterIsNotFound) {
  PortMappingConfig both = config(PortMappingProtocol::Upnp);
  both.protocols = {PortMappingProtocol::Upnp, PortMappingProtocol::NatPmp};
  // Nothing answers whatever the wait: a short one will do.
  both.discovery_time = std::chrono::milliseconds(1000);
  both.natpmp_timeout = std::chrono::milliseconds(1000);
  PortMapper mapper(pool_->get_executor(), both);
  std::optional<base::Result<PortMapping>> mapped = run(mapper.map());
  ASSERT_TRUE(mapped);
  ASSERT_FALSE(*mapped);
  EXPECT_EQ(mapped->error().kind(), base::ErrorKind::NotFound);
  EXPECT_FALSE(mapper.current());
}

class PortMappingByProtocol : public PortMappingTest,
                              public ::testing::WithParamInterface<PortMappingProtocol> {};

TEST_P(PortMappingByProtocol, PeersOutsideReachTheMappedAddressUntilClose) {
  start_router();
  PortMapper mapper(pool_->get_executor(), config(GetParam()));
  std::optional<base::Result<PortMapping>> mapped = run(mapper.map());
  ASSERT_TRUE(mapped && *mapped) << (mapped ? mapped->error().chain_text() : "hung");
  EXPECT_EQ((*mapped)->protocol, GetParam());
  EXPECT_EQ((*mapped)->external.to_string(), "11.202.7.1:" + std::to_string(port_));
  // Exact, because nothing moved the manual clock while the mapping was made.
  EXPECT_EQ((*mapped)->expires, clock_.now() + std::chrono::seconds(120));
  EXPECT_EQ(mapper.current(), **mapped);
  EXPECT_TRUE(router_forwards_port());
  EXPECT_TRUE(reaches_us_from_wan((*mapped)->external));

  ASSERT_TRUE(run(mapper.close()));
  EXPECT_FALSE(mapper.current());
  // Looks repeatedly, which allows the rule to vanish a little after close() has returned.
  EXPECT_TRUE(eventually([&] { return !router_forwards_port(); }));
}

// The lease is 120 s from time 0. At 59 s nothing may change; at 60 s the renewal sets a new end
// at 60 + 120 = 180, which is 60 s past the first one.
TEST_P(PortMappingByProtocol, RunRenewsAtHalfTheLease) {
  start_router();
  PortMapper mapper(pool_->get_executor(), config(GetParam()));
  // run() advances only while this test drives io_, so each wait for it below passes the context
  // to eventually().
  auto done = asio::co_spawn(io_, testing::detail::optional_of(mapper.run()), asio::use_future);
  ASSERT_TRUE(eventually([&] { return mapper.current().has_value(); }, &io_));
  const PortMapping first = *mapper.current();

  // Nothing happens before half the lease.
  clock_.advance(std::chrono::seconds(59));
  io_.restart();
  io_.poll();
  EXPECT_EQ(mapper.current(), first);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually(
      [&] { return mapper.current() && mapper.current()->expires > first.expires; }, &io_));
  EXPECT_EQ(mapper.current()->expires, first.expires + std::chrono::seconds(60));
  EXPECT_EQ(mapper.current()->external, first.external);
  EXPECT_TRUE(router_forwards_port());

  ASSERT_TRUE(run(mapper.close()));
  // The future is polled with a zero wait. Calling get() on one that is not ready would block this
  // thread, the only one running io_, for good.
  ASSERT_TRUE(eventually(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, &io_));
  std::optional<base::Result<void>> ended = done.get();
  ASSERT_TRUE(ended);
  // run() has no success to report: being closed ends it with Cancelled.
  EXPECT_TRUE(ended->error().is(base::ErrorKind::Cancelled));
  EXPECT_TRUE(eventually([&] { return !router_forwards_port(); }));
}

// An endpoint in the LAN, mapping its IPv4 socket through NAT-PMP.
class EndpointPortMappingTest : public PortMappingTest {
protected:
  void SetUp() override {
    PortMappingTest::SetUp();
    // A skip or a fatal failure in the base returns only from the base's SetUp, so without this
    // check the router would be started in a network that does not exist.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    start_router();
    EndpointConfig config;
    config.bind = {*base::SocketAddress::parse("0.0.0.0:0")};
    config.clock = &clock_;
    // Written with `this->` because the local `config` hides the fixture's method of that name.
    PortMappingConfig mapping = this->config(PortMappingProtocol::NatPmp);
    // The endpoint binds to a port the kernel picks, so the number is not known yet; the mapping
    // is expected for the endpoint's own socket.
    mapping.local_port = 0;
    mapping.clock = nullptr; // the endpoint's
    config.port_mapping = EndpointPortMapping{pool_->get_executor(), mapping};
    // Bound inside the LAN namespace, so that the endpoint's socket belongs to it.
    ASSERT_TRUE(NamespacePair::in_namespace(lan_, [&] {
      auto bound = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), config);
      ASSERT_TRUE(bound) << bound.error().chain_text();
      endpoint_ = std::move(*bound);
    }));
    // The assertions in the lambda return only from the lambda, so SetUp has to check for itself
    // before using the endpoint.
    ASSERT_TRUE(endpoint_);
    endpoint_port_ = endpoint_->local_addresses().front().port;
    // The router's outside address with the same port as inside: the tests expect the router to
    // grant the port that was asked for.
    external_ = *base::SocketAddress::parse("11.202.7.1:" + std::to_string(endpoint_port_));
  }

  // Closes the endpoint while the router and the pool are still there, since the base's TearDown
  // takes both away.
  void TearDown() override {
    if (endpoint_) {
      (void)run(endpoint_->close());
    }
    PortMappingTest::TearDown();
  }

  // Waits for the own addresses to hold the mapped address, or not to.
  static asio::awaitable<bool> await_mapped(Endpoint endpoint, base::SocketAddress external,
                                            bool held) {
    TransportAddresses now = co_await endpoint.addresses();
    while (now.contains(external) != held) {
      // Passes the set last seen and waits for one that differs from it. The loop goes round again
      // when the change was about some other address.
      auto changed = co_await endpoint.addresses_changed(now);
      if (!changed) {
        // The wait ended without a new set, so the state asked for was not seen.
        co_return false;
      }
      now = std::move(*changed);
    }
    co_return true;
  }

  std::optional<Endpoint> endpoint_;
  std::uint16_t endpoint_port_ = 0;
  base::SocketAddress external_;
};

TEST_F(EndpointPortMappingTest, TheMappedAddressJoinsTheOwnAddressesAndIsRemovedOnClose) {
  std::optional<bool> mapped = run(await_mapped(*endpoint_, external_, true));
  ASSERT_TRUE(mapped && *mapped);
  EXPECT_TRUE(router_forwards(endpoint_port_));
  ASSERT_TRUE(run(endpoint_->close()));
  // Emptied so that TearDown does not close it a second time.
  endpoint_.reset();
  EXPECT_TRUE(eventually([&] { return !router_forwards(endpoint_port_); }));
}

TEST_F(EndpointPortMappingTest, AMappingThatCannotBeRenewedLeavesTheOwnAddresses) {
  std::optional<bool> mapped = run(await_mapped(*endpoint_, external_, true));
  ASSERT_TRUE(mapped && *mapped);
  stop_router();
  // One second past half of the 120 s lease, so a renewal is due and finds no router. The clock
  // then stands still with 59 s of the lease left, so it is the failed renewal, not expiry, that
  // removes the address.
  clock_.advance(std::chrono::seconds(61));
  std::optional<bool> gone = run(await_mapped(*endpoint_, external_, false));
  ASSERT_TRUE(gone && *gone);
}

// The empty first argument gives the suite no prefix. The function at the end names each run after
// its protocol, where the default would be a bare index.
INSTANTIATE_TEST_SUITE_P(, PortMappingByProtocol,
                         ::testing::Values(PortMappingProtocol::Upnp, PortMappingProtocol::NatPmp),
                         [](const ::testing::TestParamInfo<PortMappingProtocol>& info) {
                           return info.param == PortMappingProtocol::Upnp ? "Upnp" : "NatPmp";
                         });

} // namespace
} // namespace quorvel::transport
