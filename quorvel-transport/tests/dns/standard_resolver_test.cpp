/*
 * Drives the resolver against test DNS servers and checks answers, fallback between servers, time
 * limits and errors. The fixture gives the resolver a pool's executor and runs the tests'
 * coroutines on `io_`. Tests await a lookup through run(), except for the two on time limits,
 * which spawn it and alternate run_until() with steps of a manual clock. A lookup's result is an
 * optional around a Result, so one that never finished is kept apart from one that failed.
 */
#include "quorvel/transport/dns/standard_resolver.h"

#include "quorvel/transport/testing/dns_server.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using Addresses = std::vector<base::IpAddress>;
using Texts = std::vector<std::string>;

base::IpAddress ip(const char* text) {
  return *base::IpAddress::parse(text);
}

class StandardResolverTest : public ::testing::Test {
protected:
  // Joined while the members still exist, so work left on the pool can finish before they are
  // destroyed.
  ~StandardResolverTest() override { pool_.join(); }

  std::shared_ptr<StandardResolver> resolver(std::vector<base::SocketAddress> servers,
                                             base::Clock* clock = nullptr) {
    StandardResolverConfig config;
    config.dns_servers = std::move(servers);
    config.clock = clock;
    // The limit for a whole lookup, across its servers; LookupEndsAtItsOwnLimit counts on these 3
    // seconds.
    config.lookup_timeout = std::chrono::seconds(3);
    return StandardResolver::create(pool_.get_executor(), config);
  }

  template <class T> std::optional<T> run(asio::awaitable<T> task) {
    return testing::run(io_, std::move(task));
  }

  // Runs `io_` in real time until `done` holds (at most a few seconds: a bound for a hung
  // test, not a timing).
  bool run_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A context that ran out of work stays stopped, and running it again would return at once
    // without this.
    io_.restart();
    // The condition is looked at again after a handler ran or 10 ms passed, so changes made on
    // other threads are noticed even when `io_` has nothing to do.
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  testing::DnsTestServer server_;
};

TEST_F(StandardResolverTest, ReadsTxtRecords) {
  // One string in a TXT record holds at most 255 bytes, so 600 need at least three, such as 255,
  // 255 and 90.
  const std::string long_text(600, 'x');
  server_.set_txt("one.test", {"v=1 hello"});
  server_.set_txt("two.test", {"first", "second"});
  server_.set_txt("long.test", {long_text});
  server_.set_addresses("hosts-only.test", {ip("192.0.2.1")});
  server_.set_alias("alias.test", "one.test");
  struct Case {
    const char* name;
    Texts want;
  };
  // Names match whatever their case and with a trailing dot. A name without TXT records and a name
  // that does not exist both give an empty list rather than an error.
  const Case cases[] = {
      {"one.test", {"v=1 hello"}},
      {"ONE.test.", {"v=1 hello"}},
      {"two.test", {"first", "second"}},
      // Strings of one record are joined.
      {"long.test", {long_text}},
      {"alias.test", {"v=1 hello"}},
      {"hosts-only.test", {}},
      {"missing.test", {}},
  };
  auto resolve = resolver({server_.address()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Result<Texts>> got = run(resolve->lookup_txt(c.name));
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got) << got->error().chain_text();
    EXPECT_EQ(**got, c.want);
  }
}

TEST_F(StandardResolverTest, AsksAgainOverTcpWhenTheAnswerWasCutShort) {
  server_.set_txt("big.test", {std::string(3000, 'a'), std::string(3000, 'b')});
  server_.set_truncate_udp(true);
  std::optional<base::Result<Texts>> got =
      run(resolver({server_.address()})->lookup_txt("big.test"));
  ASSERT_TRUE(got && *got) << (got ? got->error().chain_text() : "hung");
  EXPECT_EQ(**got, (Texts{std::string(3000, 'a'), std::string(3000, 'b')}));
  // One question over UDP and its repeat over TCP; queries() counts both.
  EXPECT_EQ(server_.queries(), 2U);
  EXPECT_EQ(server_.tcp_queries(), 1U);
}

TEST_F(StandardResolverTest, FailingServersPassTheQuestionOn) {
  testing::DnsTestServer failing;
  failing.set_rcode("a.test", 2); // SERVFAIL
  // A port nobody listens on: the kernel says so at once.
  asio::ip::udp::socket closed(io_,
                               asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const base::SocketAddress closed_port{ip("127.0.0.1"), closed.local_endpoint().port()};
  closed.close();
  server_.set_txt("a.test", {"answer"});

  // The order matters: both bad servers come before the good one, so an answer shows that they
  // were passed over.
  std::optional<base::Result<Texts>> got =
      run(resolver({failing.address(), closed_port, server_.address()})->lookup_txt("a.test"));
  ASSERT_TRUE(got && *got) << (got ? got->error().chain_text() : "hung");
  EXPECT_EQ(**got, Texts{"answer"});
  // Checked before the loop below, which asks this server again.
  EXPECT_EQ(failing.queries(), 1U);

  struct Case {
    const char* name;
    base::SocketAddress server;
    base::ErrorKind kind;
    const char* root;
  };
  const Case cases[] = {
      {"SERVFAIL", failing.address(), base::ErrorKind::Io, "the server answered SERVFAIL"},
      {"closed port", closed_port, base::ErrorKind::ConnectionRefused,
       "the DNS server's port is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Result<Texts>> failed = run(resolver({c.server})->lookup_txt("a.test"));
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error().kind(), c.kind);
    // root_cause() gives the innermost reason and message() the outermost context, so an error
    // tells both why the lookup failed and what was looked up.
    EXPECT_EQ(failed->error().root_cause(), c.root);
    EXPECT_EQ(failed->error().message(), "looking up the TXT records of a.test");
  }
}

TEST_F(StandardResolverTest, SilentServerGetsItsTimeThenTheNextIsAsked) {
  base::ManualClock clock;
  testing::DnsTestServer silent;
  silent.set_silent(true);
  server_.set_txt("a.test", {"answer"});
  auto resolve = resolver({silent.address(), server_.address()}, &clock);
  auto done = asio::co_spawn(io_, testing::detail::optional_of(resolve->lookup_txt("a.test")),
                             asio::use_future);
  // Polls without blocking: a plain get() would hold the thread that has to run `io_`.
  auto ready = [&] {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // Waiting on the whole lookup's limit and the silent server's.
  ASSERT_TRUE(run_until([&] { return clock.pending_waits() == 2 && silent.queries() == 1; }));
  EXPECT_EQ(server_.queries(), 0U);
  // Uses up the silent server's time but leaves 1 of the lookup's 3 seconds, so the next server
  // can still answer.
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(run_until(ready));
  std::optional<base::Result<Texts>> got = done.get();
  ASSERT_TRUE(got && *got) << (got ? got->error().chain_text() : "no value");
  EXPECT_EQ(**got, Texts{"answer"});
}

TEST_F(StandardResolverTest, LookupEndsAtItsOwnLimit) {
  base::ManualClock clock;
  testing::DnsTestServer first;
  testing::DnsTestServer second;
  first.set_silent(true);
  second.set_silent(true);
  auto resolve = resolver({first.address(), second.address()}, &clock);
  auto done = asio::co_spawn(io_, testing::detail::optional_of(resolve->lookup_txt("a.test")),
                             asio::use_future);
  auto ready = [&] {
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // The clock must not move before both waits are registered; a wait begun later would count from
  // the new time.
  ASSERT_TRUE(run_until([&] { return clock.pending_waits() == 2; }));
  clock.advance(std::chrono::seconds(2));
  // The first server's time is over and the second's has begun; the other pending wait is still
  // the limit of the whole lookup.
  ASSERT_TRUE(run_until([&] { return second.queries() == 1 && clock.pending_waits() == 2; }));
  // 2 + 1 = 3 seconds: the whole lookup ends, although the second server has had just 1 second.
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(run_until(ready));
  std::optional<base::Result<Texts>> got = done.get();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), base::ErrorKind::TimedOut);
  EXPECT_EQ(got->error().message(),
            "looking up the TXT records of a.test: no answer within 3000 ms");
}

TEST_F(StandardResolverTest, HostsFromTheGivenServers) {
  server_.set_addresses("relay.test", {ip("192.0.2.7"), ip("2001:db8::7"), ip("192.0.2.8")});
  server_.set_txt("text-only.test", {"x"});
  auto resolve = resolver({server_.address()});
  struct Case {
    const char* name;
    base::IpFamily family;
    Addresses want;
  };
  // A literal asked for in the other family gives an empty list, like a name that has no address
  // of that family.
  const Case cases[] = {
      {"relay.test", base::IpFamily::V4, {ip("192.0.2.7"), ip("192.0.2.8")}},
      {"relay.test", base::IpFamily::V6, {ip("2001:db8::7")}},
      {"text-only.test", base::IpFamily::V4, {}},
      // Literals answer themselves, without asking.
      {"198.51.100.1", base::IpFamily::V4, {ip("198.51.100.1")}},
      {"198.51.100.1", base::IpFamily::V6, {}},
      {"2001:db8::1", base::IpFamily::V6, {ip("2001:db8::1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Result<Addresses>> got =
        run(c.family == base::IpFamily::V4 ? resolve->lookup_ipv4(c.name)
                                           : resolve->lookup_ipv6(c.name));
    ASSERT_TRUE(got && *got) << (got ? got->error().chain_text() : "hung");
    EXPECT_EQ(**got, c.want);
  }
  // Three of the six cases reach the server: relay.test twice, once per family, and text-only.test
  // once.
  EXPECT_EQ(server_.queries(), 3U);

  std::optional<base::Result<Addresses>> missing = run(resolve->lookup_ipv4("missing.test"));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  // A name that does not exist is an error for host lookups, unlike text-only.test, which exists
  // without addresses and gives an empty list.
  EXPECT_EQ(missing->error().kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(missing->error().message(), "no host is named missing.test");
}

TEST_F(StandardResolverTest, HostsThroughTheSystem) {
  // Only the hosts file answers this one, so nothing leaves the machine.
  std::optional<base::Result<Addresses>> got = run(resolver({})->lookup_ipv4("localhost"));
  ASSERT_TRUE(got && *got) << (got ? got->error().chain_text() : "hung");
  EXPECT_EQ(**got, Addresses{ip("127.0.0.1")});
  std::optional<base::Result<Addresses>> empty = run(resolver({})->lookup_ipv4(""));
  ASSERT_TRUE(empty);
  ASSERT_FALSE(*empty);
  EXPECT_EQ(empty->error().kind(), base::ErrorKind::InvalidInput);
}

TEST_F(StandardResolverTest, TxtWithoutConfiguredNameServers) {
  // The process id keeps test processes that run side by side out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::path(::testing::TempDir()) / ("resolver-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "resolv.conf";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // resolver reads it. It sets a search domain but names no server.
  std::ofstream(file) << "search example\n";
  StandardResolverConfig config;
  config.resolv_conf = file;
  auto resolve = StandardResolver::create(pool_.get_executor(), config);
  std::optional<base::Result<Texts>> got = run(resolve->lookup_txt("a.test"));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(got->error().root_cause(), "no name server is configured in " + file.string());
  std::filesystem::remove_all(folder);
}

TEST_F(StandardResolverTest, RefusesWhatIsNoDomainName) {
  std::optional<base::Result<Texts>> got =
      run(resolver({server_.address()})->lookup_txt(std::string(70, 'a') + ".test"));
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), base::ErrorKind::InvalidInput);
  // The first label has 70 characters against a limit of 63; the zero count shows that the name is
  // refused before a server is asked.
  EXPECT_EQ(server_.queries(), 0U);
}

} // namespace
} // namespace quorvel::transport
