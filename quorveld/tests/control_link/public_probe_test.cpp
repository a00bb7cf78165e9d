#include "quorvel/agent/control_link/public_probe.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace quorvel::agent {
namespace {

using namespace std::chrono_literals;

TEST(PublicProbe, TellsPublicAddressesFromPrivateAndReservedOnes) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},          {"0.1.2.3", false},
      {"10.1.2.3", false},        {"100.64.0.1", false},
      {"100.128.0.1", true},      {"127.0.0.1", false},
      {"169.254.9.9", false},     {"172.16.0.1", false},
      {"172.32.0.1", true},       {"192.0.0.8", false},
      {"192.0.2.1", false},       {"192.168.1.1", false},
      {"198.18.0.1", false},      {"198.20.0.1", true},
      {"198.51.100.7", false},    {"203.0.113.9", false},
      {"223.255.255.255", true},  {"224.0.0.1", false},
      {"255.255.255.255", false}, {"2001:4860::8888", true},
      {"2001:db8::1", false},     {"fd00::1", false},
      {"fe80::1", false},         {"::1", false},
      {"::ffff:8.8.4.4", true},   {"::ffff:192.168.0.1", false},
      {"3fff::1", true},          {"4000::1", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    const std::vector<std::string> texts{text};
    EXPECT_EQ(!proto::collect_public_addresses(texts).empty(), want);
  }
}

TEST(PublicProbe, ReadsOnlyTheFirstIpLineOfTheTraceAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"public address among other lines", "fl=1\nh=relay\nip=203.0.114.5\nts=1\n", "203.0.114.5"},
      {"trimmed", "ip= \t 8.8.8.8 \r\n", "8.8.8.8"},
      {"documentation range", "ip=198.51.100.7\n", std::nullopt},
      {"private", "ip=10.1.2.3\n", std::nullopt},
      {"IPv6 first, public IPv4 later", "ip=2001:4860::1\nip=8.8.8.8\n", std::nullopt},
      {"too long", "ip=008.008.008.0088\n", std::nullopt},
      {"leading zeros beyond three digits", "ip=0008.8.8.8\n", std::nullopt},
      {"no ip line", "h=relay\nip\n", std::nullopt},
      {"an ip line without a line feed", "h=x\nip=9.9.9.9", "9.9.9.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<base::Ipv4Address> got = read_trace_answer(c.body);
    if (!c.want) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(base::IpAddress(*got).to_string(), *c.want);
    }
  }
}

TEST(PublicProbe, ProbeAddressesAreTheHttpsRelaysWithTheTracePath) {
  EXPECT_EQ(public_probe_urls({"https://relay.example/derp?x=1#key", "http://plain.example/",
                               "https://other.example:8443", "not a url", "https://a.example/b/c"}),
            (std::vector<std::string>{"https://relay.example/cdn-cgi/trace",
                                      "https://other.example:8443/cdn-cgi/trace",
                                      "https://a.example/cdn-cgi/trace"}));
}

TEST(PublicProbe, TriesEachAddressUntilOneNamesAPublicAddress) {
  const std::map<std::string, base::Result<std::string>> answers{
      {"https://a/cdn-cgi/trace", base::Error("connection refused")},
      {"https://b/cdn-cgi/trace", std::string("ip=10.0.0.1\n")},
      {"https://c/cdn-cgi/trace", std::string("ip=8.8.8.8\n")},
      {"https://d/cdn-cgi/trace", std::string("ip=9.9.9.9\n")},
  };
  std::vector<std::string> asked;
  const ProbeFetch fetch = [&](const std::string& url) {
    asked.push_back(url);
    return answers.at(url);
  };
  ProbeAnswer answer;
  std::vector<std::string> urls;
  for (const auto& [url, body] : answers) {
    urls.push_back(url);
  }
  probe_public_address(urls, answer, fetch);
  ASSERT_TRUE(answer.get());
  EXPECT_EQ(base::IpAddress(*answer.get()).to_string(), "8.8.8.8");
  EXPECT_EQ(asked.size(), 3u);

  // A probe in which every address fails forgets the earlier answer.
  probe_public_address({"https://a/cdn-cgi/trace", "https://b/cdn-cgi/trace"}, answer, fetch);
  EXPECT_FALSE(answer.get());
}

class PublicProbeReportTest : public ::testing::Test {
protected:
  PublicProbe make_probe(std::vector<std::string> relays,
                         std::vector<base::SocketAddress> sockets) {
    return PublicProbe(relays, sockets, clock_,
                       [this](std::vector<std::string> urls, std::shared_ptr<ProbeAnswer> answer) {
                         started_.push_back(urls);
                         last_answer_ = std::move(answer);
                       });
  }
  static base::SocketAddress socket(std::string_view text) {
    return base::SocketAddress::parse(text).value();
  }
  static proto::DeviceAddrs report(std::vector<std::string> direct) {
    return proto::DeviceAddrs{{"https://relay.example/"}, std::move(direct)};
  }

  base::ManualClock clock_;
  std::vector<std::vector<std::string>> started_;
  std::shared_ptr<ProbeAnswer> last_answer_;
};

TEST_F(PublicProbeReportTest, KnownPublicIpv4AddressNeverStartsAProbe) {
  PublicProbe probe = make_probe({"https://relay.example/"}, {socket("0.0.0.0:4100")});
  for (const char* known : {"8.8.8.8:4100", "[::ffff:8.8.8.8]:4100"}) {
    proto::DeviceAddrs addrs = report({"192.168.1.2:4100", known});
    probe.add_public_address(addrs);
    EXPECT_EQ(addrs.direct.size(), 2u);
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(PublicProbeReportTest, NoHttpsRelayOrNoIpv4SocketLeavesTheReportAlone) {
  PublicProbe no_https = make_probe({"http://relay.example/"}, {socket("0.0.0.0:4100")});
  PublicProbe no_v4 = make_probe({"https://relay.example/"}, {socket("[::]:4100")});
  EXPECT_EQ(no_v4.port(), 0);
  for (PublicProbe* probe : {&no_https, &no_v4}) {
    proto::DeviceAddrs addrs = report({"192.168.1.2:4100"});
    probe->add_public_address(addrs);
    EXPECT_EQ(addrs.direct, (std::vector<std::string>{"192.168.1.2:4100"}));
  }
  EXPECT_TRUE(started_.empty());
}

TEST_F(PublicProbeReportTest, ProbesOnChangeOrAfterHalfAnHourAndPutsTheAnswerFirst) {
  PublicProbe probe =
      make_probe({"https://relay.example/"}, {socket("[::]:5000"), socket("0.0.0.0:4100")});
  EXPECT_EQ(probe.port(), 4100);
  // Only public IPv6 addresses and private IPv4 ones: a probe is due.
  const std::vector<std::string> direct{"[2001:4860::5]:4100", "192.168.1.2:4100"};
  proto::DeviceAddrs first = report(direct);
  probe.add_public_address(first);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], (std::vector<std::string>{"https://relay.example/cdn-cgi/trace"}));
  // The probe that was just started helps only later reports.
  EXPECT_EQ(first.direct, direct);

  last_answer_->set(base::Ipv4Address{{203, 0, 114, 9}});
  proto::DeviceAddrs second = report(direct);
  probe.add_public_address(second);
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(second.direct.front(), "203.0.114.9:4100");
  EXPECT_EQ(second.direct.size(), 3u);

  clock_.advance(PUBLIC_PROBE_INTERVAL);
  proto::DeviceAddrs at_interval = report(direct);
  probe.add_public_address(at_interval);
  EXPECT_EQ(started_.size(), 1u);
  clock_.advance(1ms);
  proto::DeviceAddrs after_interval = report(direct);
  probe.add_public_address(after_interval);
  EXPECT_EQ(started_.size(), 2u);

  proto::DeviceAddrs changed = report({"192.168.1.3:4100"});
  probe.add_public_address(changed);
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_EQ(changed.direct, (std::vector<std::string>{"203.0.114.9:4100", "192.168.1.3:4100"}));
}

} // namespace
} // namespace quorvel::agent
