/*
 * Checks a resolver wrapper that passes lookups to an inner resolver and stands in with remembered
 * addresses when that one fails, stays silent or finds nothing. Coroutines run on an `io_context`
 * that the test thread drives by hand, and time is a manual clock, so limits are tested to the
 * millisecond without waiting for them. Inner resolvers are scripted, silent, or a real one asking
 * a DNS server on loopback. The table of kept addresses is handed in from outside, so a test can
 * inspect it, fill it beforehand or load it from a file. A lookup has to be waiting on the clock
 * before the clock is advanced, which is why the tests run the context first.
 */
#include "quorvel/mesh/relays/host_names.h"

#include "quorvel/transport/dns/standard_resolver.h"

#include "quorvel/transport/testing/dns_server.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"
#include "quorvel/base/testing/temp_folder.h"

#include "../text_file.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Addresses = std::vector<base::IpAddress>;
using Lookup = base::Result<Addresses>;

// Only for literals that parse: the result is dereferenced without a check.
base::IpAddress ip(const char* text) {
  return *base::IpAddress::parse(text);
}

// Answers each lookup with the next scripted answer (an empty list once they run out) and
// records what it was asked.
class ScriptedResolver final : public transport::Resolver {
public:
  // One queue serves both families, so a test must script its answers in the order of its lookups,
  // IPv4 and IPv6 mixed.
  std::deque<Lookup> answers;
  // Holds the names as they reach the inner resolver, which shows what the wrapper did to them on
  // the way.
  std::vector<std::string> asked;
  std::vector<std::string> txt_asked;
  int cache_clears = 0;

  asio::awaitable<Lookup> lookup_ipv4(std::string host) override { co_return next(host); }
  asio::awaitable<Lookup> lookup_ipv6(std::string host) override { co_return next(host); }
  // TXT lookups take nothing from `answers` and are recorded apart, so they cannot shift the
  // script.
  asio::awaitable<base::Result<std::vector<std::string>>> lookup_txt(std::string name) override {
    txt_asked.push_back(name);
    co_return std::vector<std::string>{"fresh"};
  }
  void clear_cache() override { ++cache_clears; }
  // The new resolver starts with an empty script and empty records; it shares nothing with this
  // one.
  std::shared_ptr<Resolver> reset() override { return std::make_shared<ScriptedResolver>(); }
  std::string_view describe() const override { return "scripted"; }

private:
  Lookup next(const std::string& host) {
    asked.push_back(host);
    if (answers.empty()) {
      return Addresses{};
    }
    // Moved out before the pop, which destroys the queue's element.
    Lookup answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

// Waits on the test's clock until cancelled.
class SilentResolver final : public transport::Resolver {
public:
  // Keeps a reference, also in the resolvers that `reset()` makes, so the clock must outlive them
  // all.
  explicit SilentResolver(base::Clock& clock) : clock_(clock) {}

  asio::awaitable<Lookup> lookup_ipv4(std::string) override { co_return co_await never(); }
  asio::awaitable<Lookup> lookup_ipv6(std::string) override { co_return co_await never(); }
  asio::awaitable<base::Result<std::vector<std::string>>> lookup_txt(std::string) override {
    co_return base::Error("no TXT here");
  }
  void clear_cache() override {}
  std::shared_ptr<Resolver> reset() override { return std::make_shared<SilentResolver>(clock_); }
  std::string_view describe() const override { return "silent"; }

private:
  // The wait is on the manual clock and counts in its `pending_waits()`. That lets a test see
  // whether the wrapper cancelled the inner lookup or left it behind.
  asio::awaitable<Lookup> never() {
    auto waited = co_await clock_.wait_for(std::chrono::hours(24));
    co_return base::Error(waited ? "the day passed" : "cancelled");
  }

  base::Clock& clock_;
};

// Its kind is `Io`, which sets it apart from the `TimedOut` error of a lookup that reached its
// limit.
Lookup failed_lookup() {
  return base::Error("no server answered", base::ErrorKind::Io);
}

using testing::read_text;
using testing::write_text;

class HostNamesTest : public ::testing::Test {
protected:
  // The body of a destructor runs before the members go, so work still on the pool ends while the
  // clock and the table exist.
  ~HostNamesTest() override { pool_.join(); }

  // Each resolver made here fills the fixture's `kept_`; tests that need a new table per case
  // build their own `Keeping`.
  Keeping keeping(std::shared_ptr<transport::Resolver> inner) {
    return Keeping(std::move(inner), clock_, pool_.get_executor(), kept_);
  }

  // A lookup whose inner resolver answers at once.
  Lookup look_up(Keeping& resolver, std::string host, base::IpFamily family = base::IpFamily::V4) {
    auto task = family == base::IpFamily::V4 ? resolver.lookup_ipv4(std::move(host))
                                             : resolver.lookup_ipv6(std::move(host));
    auto answer = transport::testing::run(io_, std::move(task));
    // There are two results here: the outer one says whether the coroutine finished, the inner one
    // is the lookup's own.
    if (!answer) {
      return base::Error("the lookup hung");
    }
    return std::move(*answer);
  }

  // Nothing proceeds until the test runs `io_`. Call `get()` only once the future is ready: the
  // thread it would block is the one that has to run the lookup.
  std::future<Lookup> start_lookup(Keeping& resolver, std::string host) {
    return asio::co_spawn(io_, resolver.lookup_ipv4(std::move(host)), asio::use_future);
  }

  // Runs `io_` in real time until `done` holds; the bound only ends a hung test.
  bool run_until(const std::function<bool()>& done) {
    // Real time, because the manual clock stands still unless a test moves it.
    auto give_up = std::chrono::steady_clock::now() + 10s;
    // A context that ran out of work stays stopped, and without the restart it would run no
    // further handler.
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // The short wait lets `done` be asked again even when no handler runs here, for instance
      // while the pool or the DNS server is still busy.
      io_.run_one_for(10ms);
    }
    return done();
  }

  // Runs what is ready now, without waiting for anything.
  void run_ready() {
    io_.restart();
    // Goes on until a pass runs nothing, since one handler may make the next one ready. Work on
    // other threads is not waited for.
    while (io_.poll() > 0) {
    }
  }

  static bool is_ready(const std::future<Lookup>& pending) {
    return pending.wait_for(0s) == std::future_status::ready;
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  // Moves only by `advance()`; the resolvers under test and the inner ones that wait share it.
  base::ManualClock clock_;
  KeptAddresses kept_;
  base::testing::TempFolder folder_;
};

// Against a DNS server on loopback: the answer it gave is remembered, and once it falls
// silent or is gone, the remembered answer comes within the short limit.
class HostNamesDnsTest : public HostNamesTest {
protected:
  std::shared_ptr<transport::Resolver> standard(const transport::testing::DnsTestServer& server) {
    transport::StandardResolverConfig config;
    config.dns_servers = {server.address()};
    // The inner resolver gets the test's clock too, so its own timing does not run on in real time
    // while a test holds the clock still.
    config.clock = &clock_;
    return transport::StandardResolver::create(pool_.get_executor(), config);
  }
};

TEST_F(HostNamesDnsTest, RemembersAnAnswerForWhenTheServerStopsAnswering) {
  // On the heap so that the server can be destroyed in the middle of the test while the resolver
  // lives on.
  auto server = std::make_unique<transport::testing::DnsTestServer>();
  server->set_addresses("relay.example.net", {ip("192.0.2.7"), ip("192.0.2.8")});
  Keeping resolver = keeping(standard(*server));

  EXPECT_EQ(look_up(resolver, "relay.example.net"),
            Lookup(Addresses{ip("192.0.2.7"), ip("192.0.2.8")}));

  // Silent: the remembered answer after the short limit, not before.
  server->set_silent(true);
  auto silent = start_lookup(resolver, "relay.example.net");
  // Two queries mean that the second lookup went to the server again. The pending wait matters as
  // much: time advanced before a wait begins would not count towards it.
  ASSERT_TRUE(run_until([&] { return server->queries() == 2 && clock_.pending_waits() > 0; }));
  clock_.advance(KNOWN_HOST_LOOKUP_LIMIT - 1ms);
  run_ready();
  EXPECT_FALSE(is_ready(silent));
  clock_.advance(1ms);
  ASSERT_TRUE(run_until([&] { return is_ready(silent); }));
  EXPECT_EQ(silent.get(), Lookup(Addresses{ip("192.0.2.7"), ip("192.0.2.8")}));

  // Stopped: nothing listens at its port any more, and the remembered answer stands in.
  server.reset();
  auto stopped = start_lookup(resolver, "relay.example.net");
  // A closed port may be reported at once or not at all, so the lookup may have ended here or
  // still be waiting. Advancing the clock afterwards does no harm in the first case.
  ASSERT_TRUE(run_until([&] { return is_ready(stopped) || clock_.pending_waits() > 0; }));
  clock_.advance(KNOWN_HOST_LOOKUP_LIMIT);
  ASSERT_TRUE(run_until([&] { return is_ready(stopped); }));
  EXPECT_EQ(stopped.get(), Lookup(Addresses{ip("192.0.2.7"), ip("192.0.2.8")}));
}

TEST_F(HostNamesDnsTest, AFirstLookupWithoutAnswerGetsTheLongLimit) {
  transport::testing::DnsTestServer server;
  server.set_silent(true);
  Keeping resolver = keeping(standard(server));

  auto pending = start_lookup(resolver, "relay.example.net");
  ASSERT_TRUE(run_until([&] { return server.queries() == 1 && clock_.pending_waits() > 0; }));
  clock_.advance(KNOWN_HOST_LOOKUP_LIMIT);
  run_ready();
  EXPECT_FALSE(is_ready(pending)) << "the short limit is for hosts with a remembered answer";
  // Together with the first advance this makes exactly `NEW_HOST_LOOKUP_LIMIT`.
  clock_.advance(NEW_HOST_LOOKUP_LIMIT - KNOWN_HOST_LOOKUP_LIMIT);
  ASSERT_TRUE(run_until([&] { return is_ready(pending); }));
  EXPECT_FALSE(pending.get());
  // A lookup that failed leaves no entry, not even an empty one.
  EXPECT_TRUE(kept_.entries().empty());
}

// An inner resolver that never answers: the lookup ends at its own limit.
TEST_F(HostNamesTest, ALookupEndsAtItsLimit) {
  struct Case {
    const char* name;
    std::optional<Addresses> remembered;
    std::chrono::milliseconds limit;
  };
  const std::vector<Case> cases = {
      {"a remembered answer", Addresses{ip("192.0.2.1")}, KNOWN_HOST_LOOKUP_LIMIT},
      {"nothing remembered", std::nullopt, NEW_HOST_LOOKUP_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A table for each case; a shared one would give the second case the address remembered in the
    // first.
    KeptAddresses table;
    if (c.remembered) {
      // The result tests false although the address is taken, so it does not tell whether a host
      // was kept.
      ASSERT_FALSE(table.remember("relay.example.net", base::IpFamily::V4, *c.remembered));
    }
    Keeping resolver(std::make_shared<SilentResolver>(clock_), clock_, pool_.get_executor(), table);
    auto pending = start_lookup(resolver, "relay.example.net");
    // Brings the lookup to its waits before the clock moves.
    run_ready();
    clock_.advance(c.limit - 1ms);
    run_ready();
    EXPECT_FALSE(is_ready(pending));
    clock_.advance(1ms);
    ASSERT_TRUE(run_until([&] { return is_ready(pending); }));
    Lookup answer = pending.get();
    if (c.remembered) {
      EXPECT_EQ(answer, Lookup(*c.remembered));
    } else {
      ASSERT_FALSE(answer);
      // The error is the wrapper's own, not the "cancelled" that the inner resolver ends with.
      EXPECT_EQ(answer.error().kind(), base::ErrorKind::TimedOut);
    }
    // The cancelled wait ends through handlers on `io_`, which have to run before the waits are
    // counted.
    run_ready();
    EXPECT_EQ(clock_.pending_waits(), 0u) << "the inner lookup is cancelled";
  }
}

TEST_F(HostNamesTest, ANameIsKeptWithoutTrailingDotsInLowerCase) {
  auto inner = std::make_shared<ScriptedResolver>();
  // The second answer is a failure, so the second lookup can succeed only if both spellings lead
  // to the same entry.
  inner->answers = {Addresses{ip("192.0.2.1")}, failed_lookup()};
  Keeping resolver = keeping(inner);

  EXPECT_EQ(look_up(resolver, "Relay.Example.NET.."), Lookup(Addresses{ip("192.0.2.1")}));
  EXPECT_EQ(look_up(resolver, "relay.example.net"), Lookup(Addresses{ip("192.0.2.1")}));
  EXPECT_EQ(inner->asked, (std::vector<std::string>{"relay.example.net", "relay.example.net"}));
  EXPECT_EQ(kept_.entries().size(), 1u);
}

TEST_F(HostNamesTest, WhatAFreshLookupGivesAndKeeps) {
  const Addresses kept_v4 = {ip("192.0.2.1")};
  // Contains the kept address in second place: a merge or a changed order would differ from the
  // plain replacement expected below.
  const Addresses fresh_v4 = {ip("198.51.100.9"), ip("192.0.2.1")};
  struct Case {
    const char* name;
    Lookup fresh;
    Lookup given;
    // What the table holds afterwards, checked apart from what the caller was given.
    Addresses kept_after;
  };
  const std::vector<Case> cases = {
      {"a fresh answer replaces the remembered one", fresh_v4, fresh_v4, fresh_v4},
      {"a failure gives the remembered answer", failed_lookup(), kept_v4, kept_v4},
      {"an empty answer gives the remembered one", Addresses{}, kept_v4, kept_v4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptAddresses table;
    auto inner = std::make_shared<ScriptedResolver>();
    // The first answer fills the table, the second is the one under test.
    inner->answers = {kept_v4, c.fresh};
    Keeping resolver(inner, clock_, pool_.get_executor(), table);
    ASSERT_EQ(look_up(resolver, "relay.example.net"), Lookup(kept_v4));
    EXPECT_EQ(look_up(resolver, "relay.example.net"), c.given);
    EXPECT_EQ(table.remembered("relay.example.net", base::IpFamily::V4), c.kept_after);
  }
}

TEST_F(HostNamesTest, TheFamiliesAreKeptApart) {
  auto inner = std::make_shared<ScriptedResolver>();
  inner->answers = {Addresses{ip("192.0.2.1")}, Addresses{ip("2001:db8::1")},
                    Addresses{ip("192.0.2.2")}, failed_lookup()};
  Keeping resolver = keeping(inner);

  ASSERT_TRUE(look_up(resolver, "relay.example.net", base::IpFamily::V4));
  ASSERT_TRUE(look_up(resolver, "relay.example.net", base::IpFamily::V6));
  ASSERT_TRUE(look_up(resolver, "relay.example.net", base::IpFamily::V4));
  EXPECT_EQ(kept_.entries().at("relay.example.net"),
            (KeptEntry{{ip("192.0.2.2")}, {ip("2001:db8::1")}}));
  // A failed IPv6 lookup gives the IPv6 list, never the IPv4 one.
  EXPECT_EQ(look_up(resolver, "relay.example.net", base::IpFamily::V6),
            Lookup(Addresses{ip("2001:db8::1")}));
}

TEST_F(HostNamesTest, ANameBeyondTheLimitIsResolvedButNotKept) {
  auto inner = std::make_shared<ScriptedResolver>();
  for (std::size_t i = 0; i < MAX_KEPT_HOSTS; ++i) {
    inner->answers.push_back(Addresses{ip("192.0.2.1")});
  }
  // The last three answers are for the lookups after the table is full: a new name, the same name
  // again, and a name already held.
  inner->answers.push_back(Addresses{ip("192.0.2.99")});
  inner->answers.push_back(failed_lookup());
  inner->answers.push_back(Addresses{ip("192.0.2.3")});
  Keeping resolver = keeping(inner);
  for (std::size_t i = 0; i < MAX_KEPT_HOSTS; ++i) {
    ASSERT_TRUE(look_up(resolver, "relay" + std::to_string(i) + ".example.net"));
  }

  EXPECT_EQ(look_up(resolver, "late.example.net"), Lookup(Addresses{ip("192.0.2.99")}));
  // The failure comes through because no earlier answer for this name was kept to stand in for it.
  EXPECT_FALSE(look_up(resolver, "late.example.net"));
  // Names already held are still updated.
  ASSERT_TRUE(look_up(resolver, "relay0.example.net"));
  EXPECT_EQ(kept_.remembered("relay0.example.net", base::IpFamily::V4), Addresses{ip("192.0.2.3")});
  EXPECT_EQ(kept_.entries().size(), MAX_KEPT_HOSTS);
}

TEST_F(HostNamesTest, TextRecordsAndCacheClearingPassThrough) {
  auto inner = std::make_shared<ScriptedResolver>();
  Keeping resolver = keeping(inner);

  auto records = transport::testing::run(io_, resolver.lookup_txt("Relay.Example.NET."));
  ASSERT_TRUE(records && *records);
  EXPECT_EQ(records.value().value(), std::vector<std::string>{"fresh"});
  // Unlike a host name in an address lookup, the name keeps its capitals and its trailing dot.
  EXPECT_EQ(inner->txt_asked, std::vector<std::string>{"Relay.Example.NET."});
  EXPECT_TRUE(kept_.entries().empty());

  resolver.clear_cache();
  EXPECT_EQ(inner->cache_clears, 1);
  EXPECT_EQ(resolver.describe(), "Keeping");
  // A reset gives a wrapper again, not the bare inner resolver.
  auto fresh = resolver.reset();
  EXPECT_EQ(fresh->describe(), "Keeping");
}

TEST_F(HostNamesTest, LoadingReadsEveryLineAndKeepsTheFirstAddressesOfEachHost) {
  std::string text = "Relay.Example.NET. 192.0.2.1 2001:db8::1 not-an-address 192.0.2.2\r\n"
                     "\n"
                     "bare.example.net\n"
                     "relay.example.net. 203.0.113.1\n"
                     "bare.example.net 203.0.113.4\n"
                     "held.example.net 203.0.113.2\n";
  std::map<std::string, KeptEntry> expected = {
      // Lower-cased, the trailing dot kept; the unreadable word skipped.
      {"relay.example.net.", {{ip("192.0.2.1"), ip("192.0.2.2")}, {ip("2001:db8::1")}}},
      // A name without addresses still counts, so its later line is ignored.
      {"bare.example.net", {}},
      // A host already held keeps its own list.
      {"held.example.net", {{ip("198.51.100.1")}, {}}},
  };
  // More hosts than the table takes from answers: a load adds them all.
  for (std::size_t i = 0; i < MAX_KEPT_HOSTS; ++i) {
    const std::string host = "relay" + std::to_string(i) + ".example.net";
    text += host + " 198.51.100.9\n";
    expected.emplace(host, KeptEntry{{ip("198.51.100.9")}, {}});
  }
  const auto path = folder_.path() / KEPT_ADDRESSES_FILE;
  write_text(path, text);
  ASSERT_FALSE(kept_.remember("held.example.net", base::IpFamily::V4, {ip("198.51.100.1")}));

  kept_.load(path);

  EXPECT_EQ(kept_.entries(), expected);
  // The text has capitals, an empty line and repeated hosts, so a rewrite from the table would
  // show.
  EXPECT_EQ(read_text(path), text) << "loading writes nothing";
  // A full table takes no new host from an answer.
  EXPECT_FALSE(kept_.remember("new.example.net", base::IpFamily::V4, {ip("203.0.113.9")}));
  EXPECT_FALSE(kept_.entries().contains("new.example.net"));
}

TEST_F(HostNamesTest, AChangedAnswerRewritesTheLoadedFile) {
  const auto path = folder_.path() / KEPT_ADDRESSES_FILE;
  auto inner = std::make_shared<ScriptedResolver>();
  inner->answers = {Addresses{ip("192.0.2.1"), ip("192.0.2.2")}, Addresses{ip("2001:db8::5")},
                    Addresses{ip("198.51.100.1")}};
  Keeping resolver = keeping(inner);

  // Without a file, nothing is written.
  ASSERT_TRUE(look_up(resolver, "zeta.example.net"));
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));

  // The file does not exist yet. Loading still sets where later changes go, and keeps what the
  // table already holds: the IPv4 addresses of zeta reach the file below.
  kept_.load(path);
  ASSERT_TRUE(look_up(resolver, "zeta.example.net", base::IpFamily::V6));
  ASSERT_TRUE(look_up(resolver, "alpha.example.net"));
  // Hosts are sorted by name, not by time of lookup, and each line has IPv4 before IPv6.
  EXPECT_EQ(read_text(path), "alpha.example.net 198.51.100.1\n"
                             "zeta.example.net 192.0.2.1 192.0.2.2 2001:db8::5\n");

  // The same answer writes nothing; the same addresses in another order do.
  std::filesystem::remove(path);
  inner->answers = {Addresses{ip("198.51.100.1")}, Addresses{ip("192.0.2.2"), ip("192.0.2.1")}};
  ASSERT_TRUE(look_up(resolver, "alpha.example.net"));
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(look_up(resolver, "zeta.example.net"));
  // The line for alpha is back though only zeta changed: a write puts out the whole table and does
  // not patch the old file.
  EXPECT_EQ(read_text(path), "alpha.example.net 198.51.100.1\n"
                             "zeta.example.net 192.0.2.2 192.0.2.1 2001:db8::5\n");

  // What was written loads back as it was.
  KeptAddresses reloaded;
  reloaded.load(path);
  EXPECT_EQ(reloaded.entries(), kept_.entries());
}

TEST_F(HostNamesTest, AFailedWriteLeavesNoTemporaryFileAndLogsOnce) {
  // A folder where the file should be: the rename over it fails.
  const auto path = folder_.path() / KEPT_ADDRESSES_FILE;
  // The entry inside matters, since a rename may not replace a folder that is not empty.
  std::filesystem::create_directories(path / "in-the-way");
  kept_.load(path);
  auto inner = std::make_shared<ScriptedResolver>();
  inner->answers = {Addresses{ip("192.0.2.1")}};
  Keeping resolver = keeping(inner);

  transport::testing::init_test_logging();
  // Debug lines from this one target, errors alone from the rest, so that the captured text holds
  // little else.
  base::log::set_filter(
      *base::log::Filter::parse(fmt::format("error,{}=debug", HOST_NAMES_LOG_TARGET)));
  ::testing::internal::CaptureStderr();
  Lookup answer = look_up(resolver, "relay.example.net");
  const std::string written = ::testing::internal::GetCapturedStderr();
  // The filter outlives this test, so the debug level is taken back for those that follow.
  base::log::set_filter(*base::log::Filter::parse("error"));

  EXPECT_EQ(answer, Lookup(Addresses{ip("192.0.2.1")}));
  std::size_t lines = 0;
  for (std::size_t at = written.find(KEEPING_WRITE_FAILED_TEXT); at != std::string::npos;
       at = written.find(KEEPING_WRITE_FAILED_TEXT, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << written;
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    left.push_back(entry.path().filename());
  }
  // Only the obstructing folder remains; a leftover temporary file would be a second name.
  EXPECT_EQ(left, std::vector<std::filesystem::path>{KEPT_ADDRESSES_FILE});
  // The failed write costs only the file: the address stays in memory and the caller got its
  // answer.
  EXPECT_EQ(kept_.remembered("relay.example.net", base::IpFamily::V4), Addresses{ip("192.0.2.1")});
}

} // namespace
} // namespace quorvel::mesh
