// How the resolver classifies and answers names on its own: the network's names and records,
// the private label, earlier domains, the choice of servers, the canary name, blocked names and
// names without a server, as the asker sees them in the answer.

#include "quorvel/network/resolver/answering.h"
#include "quorvel/network/resolver/resolver_shared.h"
#include "quorvel/network/resolver/servers_health.h"

#include "../dns_test_messages.h"

#include "quorvel/ip/names/private_dns.h"

#include "quorvel/base/clock.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quorvel::network {
namespace {

using testing::answer_count;
using testing::question;
using testing::rcode_of;

proto::DnsServer plain(std::uint8_t last) {
  return {proto::DnsServer::Plain{base::SocketAddress{base::Ipv4Address{{192, 0, 2, last}}, 53}}};
}

proto::PeerMap office_map(std::uint64_t now_ms) {
  proto::PeerMap map;
  map.ranges.v4 = base::Ipv4Address{{100, 64, 16, 0}};
  map.ranges.v6 = base::Ipv6Address{{0xfd, 0x7a, 1, 2, 3, 4}};
  map.label = "office";
  map.me.name = "laptop";
  map.me.id = proto::EndpointId(proto::EndpointId::Array{1});
  map.me.v4 = base::Ipv4Address{{100, 64, 16, 5}};
  proto::Peer nas;
  nas.name = "nas";
  nas.id = proto::EndpointId(proto::EndpointId::Array{2});
  nas.v4 = base::Ipv4Address{{100, 64, 16, 9}};
  map.peers.push_back(nas);
  map.old.push_back(proto::OldDomain{"home", now_ms + 86'400'000});
  map.old.push_back(proto::OldDomain{"attic", now_ms - 1});
  return map;
}

class ResolverNamesTest : public ::testing::Test {
protected:
  ResolverNamesTest()
      : shared_(new_resolver_shared(new_upstream_state(nullptr, clock_, blocking_))) {
    shared_->set_network_map(office_map(clock_.unix_time_ms()));
    shared_->set_adapter_ipv4_range(base::Ipv4Address{{10, 99, 0, 0}});
    proto::DnsSettings settings;
    settings.servers = {plain(53)};
    settings.domains = {
        {"corp.example", {plain(1)}},  {"eng.corp.example", {plain(2)}},
        {"twice.example", {plain(3)}}, {"twice.example", {plain(4)}},
        {"empty.example", {}},         {"use-application-dns.net.example", {plain(5)}}};
    settings.records = {
        {"wiki.office.quorvel", {proto::DnsTarget::Address{base::Ipv4Address{{100, 64, 16, 20}}}}},
        {"wiki.office.quorvel", {proto::DnsTarget::Address{base::Ipv4Address{{198, 51, 100, 1}}}}},
        {"files.office.quorvel", {proto::DnsTarget::Machine{"nas"}}}};
    settings.allowed = {"fine.ads.example"};
    shared_->replace_settings(settings);
    BlockListHashes blocked;
    blocked.names_with_subdomains = {shared_->blocked_names().hash_name("ads.example")};
    shared_->blocked_names().install("https://lists.example/ads.txt", blocked);
  }

  // The answer of the local step; fails the test when it leaves the question open.
  base::Bytes answered(std::string_view name, std::uint16_t qtype, bool class_in = true) {
    return answered_bytes(question(name, qtype, 0x4242, false, class_in));
  }
  base::Bytes answered_bytes(const base::Bytes& asked) {
    LocalAnswerStep step = lookup_answer_cache(*shared_, asked);
    auto* answer = std::get_if<LocalAnswer>(&step);
    if (answer == nullptr) {
      ADD_FAILURE() << "the question was not answered at once";
      return {};
    }
    return answer->answer;
  }

  std::vector<proto::DnsServer> servers_for(std::string_view name) {
    NameRoute route = classify_name(*shared_, name);
    auto* upstream = std::get_if<UpstreamRoute>(&route);
    if (upstream == nullptr) {
      ADD_FAILURE() << name << " does not go upstream";
      return {};
    }
    return upstream->servers;
  }

  base::ManualClock clock_;
  boost::asio::thread_pool blocking_{1};
  std::shared_ptr<ResolverShared> shared_;
};

TEST_F(ResolverNamesTest, AnswersItsOwnNamesWithTheAddressesTheAskerCanUse) {
  const struct {
    const char* name;
    std::uint16_t qtype;
    std::uint8_t rcode;
    std::vector<base::IpAddress> want;
  } cases[] = {
      // The device's IPv4 address moves into the adapter's /20 at the same offset.
      {"nas.office.quorvel", ip::DNS_TYPE_A, 0, {base::Ipv4Address{{10, 99, 0, 9}}}},
      {"nas.office.quorvel",
       ip::DNS_TYPE_AAAA,
       0,
       {base::Ipv6Address{{0xfd, 0x7a, 1, 2, 3, 4, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
      {"NAS.Office.Quorvel", ip::DNS_TYPE_A, 0, {base::Ipv4Address{{10, 99, 0, 9}}}},
      {"laptop.office.quorvel",
       ip::DNS_TYPE_ANY,
       0,
       {base::Ipv4Address{{10, 99, 0, 5}},
        base::Ipv6Address{{0xfd, 0x7a, 1, 2, 3, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
      // An earlier domain still kept answers like the current one; an expired one does not.
      {"nas.home.quorvel", ip::DNS_TYPE_A, 0, {base::Ipv4Address{{10, 99, 0, 9}}}},
      {"nas.attic.quorvel", ip::DNS_TYPE_A, 3, {}},
      // Records: both addresses, the one inside the network's /20 moved; a machine's addresses.
      {"wiki.office.quorvel",
       ip::DNS_TYPE_A,
       0,
       {base::Ipv4Address{{10, 99, 0, 20}}, base::Ipv4Address{{198, 51, 100, 1}}}},
      {"files.office.quorvel", ip::DNS_TYPE_A, 0, {base::Ipv4Address{{10, 99, 0, 9}}}},
      // The network's domain and the private label exist without addresses.
      {"office.quorvel", ip::DNS_TYPE_A, 0, {}},
      {"quorvel", ip::DNS_TYPE_A, 0, {}},
      {"printer.office.quorvel", ip::DNS_TYPE_A, 3, {}},
      {"nas.other.quorvel", ip::DNS_TYPE_A, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes answer = answered(c.name, c.qtype);
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(answer[0], 0x42);
    EXPECT_EQ(rcode_of(answer), c.rcode);
    EXPECT_EQ(read_answer_addresses(answer), c.want);
  }
}

TEST_F(ResolverNamesTest, RefusesAClassOtherThanInternet) {
  EXPECT_EQ(rcode_of(answered("nas.office.quorvel", ip::DNS_TYPE_A, false)), ip::DNS_REFUSED);
}

TEST_F(ResolverNamesTest, SendsANameToTheLongestMatchingDomainsServers) {
  const struct {
    const char* name;
    std::vector<proto::DnsServer> want;
  } cases[] = {
      {"corp.example", {plain(1)}},
      {"build.eng.corp.example", {plain(2)}},
      {"eng.corp.example", {plain(2)}},
      // Ending in the letters without a dot before them is another domain.
      {"notcorp.example", {plain(53)}},
      {"twice.example", {plain(4)}},
      // A domain with no servers keeps its names from the servers for all names.
      {"www.empty.example", {}},
      {"www.example.net", {plain(53)}},
      // A domain's servers take the canary name; it is not answered here then.
      {"use-application-dns.net.example", {plain(5)}},
      // Allowed names are forwarded even when a list blocks them.
      {"fine.ads.example", {plain(53)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(servers_for(c.name), c.want);
  }
}

TEST_F(ResolverNamesTest, AnswersBlockedNamesAndTheCanaryAsNotExisting) {
  for (const char* name : {"ads.example", "deep.tracker.ads.example", "use-application-dns.net"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rcode_of(answered(name, ip::DNS_TYPE_A)), ip::DNS_NAME_ERROR);
  }
}

// A name that does not exist is told with its zone's SOA, whose TTL is how long the asker may
// keep the answer.
TEST_F(ResolverNamesTest, ANameThatDoesNotExistCarriesTheSoaOfItsZone) {
  const struct {
    const char* name;
    std::string zone;
  } cases[] = {
      {"printer.office.quorvel", "office.quorvel"},
      {"Printer.Office.Quorvel", "office.quorvel"},
      {"nas.other.quorvel", "quorvel"},
      {"ads.example", "ads.example"},
      {"use-application-dns.net", "use-application-dns.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Bytes answer = answered(c.name, ip::DNS_TYPE_A);
    ASSERT_GE(answer.size(), 12u);
    EXPECT_EQ(rcode_of(answer), ip::DNS_NAME_ERROR);
    EXPECT_EQ(answer_count(answer), 0u);
    ASSERT_EQ(testing::authority_count(answer), 1u);
    const std::vector<testing::TestRecordHead> heads = testing::record_heads(answer);
    ASSERT_EQ(heads.size(), 1u);
    // Written as a pointer into the question, the zone may keep the asker's letter case.
    std::string owner = heads[0].owner;
    std::ranges::transform(owner, owner.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(owner, c.zone);
    EXPECT_EQ(heads[0].type, testing::TYPE_SOA);
    EXPECT_GT(heads[0].ttl, 0u);
  }
  // A name with no records of the asked type has none either.
  EXPECT_EQ(testing::authority_count(answered("office.quorvel", ip::DNS_TYPE_A)), 0u);
}

TEST_F(ResolverNamesTest, AQuestionOfAnotherEdnsVersionIsToldTheVersionIsNotKnown) {
  base::Bytes asked = question("nas.office.quorvel", ip::DNS_TYPE_A, 0x4242, true);
  // The OPT record's version byte, after its root name, type, size and extended code.
  asked[asked.size() - 5] = 1;
  const base::Bytes answer = answered_bytes(asked);
  ASSERT_GE(answer.size(), 12u);
  EXPECT_EQ(answer[0], 0x42);
  // BADVERS is 16: 0 in the header, 1 in the OPT record's extended code.
  EXPECT_EQ(rcode_of(answer), 0u);
  EXPECT_EQ(answer_count(answer), 0u);
  ASSERT_EQ(answer[11], 1u);
  const std::size_t opt = answer.size() - 11;
  EXPECT_EQ(answer[opt + 2], 41u);
  EXPECT_EQ(answer[opt + 5], 1u);
  EXPECT_EQ(answer[opt + 6], 0u);
}

TEST_F(ResolverNamesTest, WithoutServersRefusesNamesButThoseOfItsRecords) {
  proto::DnsSettings settings;
  settings.records = {
      {"intranet.example", {proto::DnsTarget::Address{base::Ipv4Address{{192, 0, 2, 9}}}}}};
  shared_->replace_settings(settings);
  const std::vector<base::IpAddress> recorded = {base::Ipv4Address{{192, 0, 2, 9}}};
  EXPECT_EQ(read_answer_addresses(answered("intranet.example", ip::DNS_TYPE_A)), recorded);
  EXPECT_EQ(rcode_of(answered("www.intranet.example", ip::DNS_TYPE_A)), ip::DNS_NAME_ERROR);
  EXPECT_EQ(rcode_of(answered("www.example.net", ip::DNS_TYPE_A)), ip::DNS_REFUSED);
  // The browsers' canary needs servers for all names to be answered here.
  EXPECT_EQ(rcode_of(answered("use-application-dns.net", ip::DNS_TYPE_A)), ip::DNS_REFUSED);
}

// A network without name servers of its own (the default) still has internet names while its
// traffic leaves through an exit: the exit's name server is asked, through the exit.
TEST_F(ResolverNamesTest, WithoutServersTheExitsNameServerTakesWhatTheNetworkDoesNotAnswer) {
  proto::DnsSettings settings;
  settings.domains = {{"corp.example", {plain(1)}}};
  settings.records = {
      {"intranet.example", {proto::DnsTarget::Address{base::Ipv4Address{{192, 0, 2, 9}}}}}};
  shared_->replace_settings(settings);
  shared_->set_exit_dns(plain(9));
  const struct {
    const char* name;
    std::vector<proto::DnsServer> servers;
    std::optional<std::uint8_t> rcode;
  } cases[] = {
      {"www.example.net", {plain(9)}, std::nullopt},
      {"build.corp.example", {plain(1)}, std::nullopt},
      {"www.intranet.example", {}, ip::DNS_NAME_ERROR},
      {"ads.example", {}, ip::DNS_NAME_ERROR},
      {"nas.office.quorvel", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rcode) {
      EXPECT_EQ(rcode_of(answered(c.name, ip::DNS_TYPE_A)), *c.rcode);
      continue;
    }
    EXPECT_EQ(servers_for(c.name), c.servers);
    EXPECT_TRUE(std::holds_alternative<NeedsServers>(
        lookup_answer_cache(*shared_, question(c.name, ip::DNS_TYPE_A))));
  }
  shared_->set_exit_dns(std::nullopt);
  EXPECT_EQ(rcode_of(answered("www.example.net", ip::DNS_TYPE_A)), ip::DNS_REFUSED);
}

TEST_F(ResolverNamesTest, IgnoresWhatIsNoQuestionAndTellsOtherOperationsTheyAreNotImplemented) {
  base::Bytes response = question("nas.office.quorvel", ip::DNS_TYPE_A);
  response[2] |= 0x80;
  EXPECT_TRUE(std::holds_alternative<NotAQuestion>(lookup_answer_cache(*shared_, response)));
  EXPECT_TRUE(std::holds_alternative<NotAQuestion>(lookup_answer_cache(*shared_, base::Bytes(11))));
  base::Bytes two = question("nas.office.quorvel", ip::DNS_TYPE_A);
  two[5] = 2;
  LocalAnswerStep step = lookup_answer_cache(*shared_, two);
  ASSERT_TRUE(std::holds_alternative<LocalAnswer>(step));
  EXPECT_EQ(rcode_of(std::get<LocalAnswer>(step).answer), ip::DNS_NOT_IMPLEMENTED);
}

// Writers on several threads at once lose none of each other's changes, readers keep answering
// meanwhile, and a view taken before the changes never sees them.
TEST_F(ResolverNamesTest, ChangesFromManyThreadsAreAllKeptAndATakenViewStaysAsItWas) {
  set_servers_verdict(*shared_, true);
  const std::shared_ptr<const ResolverView> before = shared_->view();
  constexpr int WRITERS = 4;
  constexpr int OUTCOMES = 500;
  std::vector<std::thread> threads;
  for (int writer = 0; writer < WRITERS; ++writer) {
    threads.emplace_back([&] {
      for (int outcome = 0; outcome < OUTCOMES; ++outcome) {
        report_forward_outcome(*shared_, false);
      }
    });
  }
  threads.emplace_back([&] {
    for (int read = 0; read < WRITERS * OUTCOMES; ++read) {
      EXPECT_TRUE(std::holds_alternative<OwnAnswer>(classify_name(*shared_, "nas.office.quorvel")));
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(shared_->health().failures, std::uint32_t{WRITERS * OUTCOMES});
  shared_->set_exit_dns(plain(9));
  EXPECT_EQ(before->health.failures, 0u);
  EXPECT_FALSE(before->exit_dns.has_value());
  EXPECT_EQ(shared_->view()->exit_dns, plain(9));
  EXPECT_EQ(shared_->view()->network_map, before->network_map) << "the map is shared, not copied";
}

TEST(ResolverQueries, WritesQuestionsAndReadsAddressesOfTruncatedAndCompressedAnswers) {
  EXPECT_EQ(build_dns_query("", DNS_TYPE_NS),
            (base::Bytes{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
  EXPECT_EQ(build_dns_query("a..b.", ip::DNS_TYPE_A),
            (base::Bytes{0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 'b', 0, 0, 1, 0, 1}));
  EXPECT_EQ(build_dns_query(std::string(70, 'x'), ip::DNS_TYPE_A)[12], 63);

  const base::Bytes asked = question("www.example.com", ip::DNS_TYPE_A);
  const base::Bytes answer = testing::answer_to(
      asked, 0,
      {testing::a_record(base::Ipv4Address{{198, 51, 100, 1}}), testing::txt_record(3),
       testing::a_record(base::Ipv4Address{{198, 51, 100, 2}})});
  const std::vector<base::IpAddress> both = {base::Ipv4Address{{198, 51, 100, 1}},
                                             base::Ipv4Address{{198, 51, 100, 2}}};
  EXPECT_EQ(read_answer_addresses(answer), both);
  // Cut inside the last record: what came before it stays.
  EXPECT_EQ(read_answer_addresses(base::ByteView(answer).first(answer.size() - 1)),
            std::vector<base::IpAddress>{both[0]});
  EXPECT_TRUE(read_answer_addresses(base::ByteView(answer).first(20)).empty());
  // A question name of a compression pointer, and a length byte of 64 to 191.
  base::Bytes pointed = {0, 0,    0x81, 0x80, 0, 1, 0, 1, 0, 0, 0,  0, 0xc0, 0x0c, 0, 1, 0,
                         1, 0xc0, 0x0c, 0,    1, 0, 1, 0, 0, 0, 60, 0, 4,    192,  0, 2, 1};
  const std::vector<base::IpAddress> one = {base::Ipv4Address{{192, 0, 2, 1}}};
  EXPECT_EQ(read_answer_addresses(pointed), one);
  pointed[12] = 64;
  EXPECT_TRUE(read_answer_addresses(pointed).empty());
}

} // namespace
} // namespace quorvel::network
