#include "quorvel/agent/control_link/public_probe.h"

#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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

// A relay's web front on 127.0.0.1 for the real probe: HTTPS with a certificate of a test root
// for "127.0.0.1", answering every request with the status and body it was given. The root's
// PEM file is what the probe is told to trust.
class TraceServer {
public:
  TraceServer(const std::filesystem::path& folder, std::string name)
      : pki_(transport::testing::make_test_pki({"127.0.0.1"}).value()),
        roots_(folder / (name + "-root.pem")) {
    std::ofstream(roots_, std::ios::binary) << pki_.root_pem;
    tls_.use_certificate_chain(boost::asio::buffer(pki_.chain_pem));
    tls_.use_private_key(boost::asio::buffer(pki_.key_pem), boost::asio::ssl::context::pem);
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  TraceServer(const TraceServer&) = delete;
  TraceServer& operator=(const TraceServer&) = delete;
  ~TraceServer() {
    stopping_ = true;
    // Wakes the blocking accept.
    boost::asio::ip::tcp::socket wake(io_);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string url() const {
    return fmt::format("https://127.0.0.1:{}{}", acceptor_.local_endpoint().port(),
                       PUBLIC_PROBE_PATH);
  }
  std::string roots() const { return roots_.string(); }

  void answer(unsigned status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The head of the last request: its request line and header fields.
  std::string last_request() const {
    std::lock_guard lock(mu_);
    return last_request_;
  }

private:
  void serve() {
    for (;;) {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, tls_);
      boost::system::error_code code;
      acceptor_.accept(stream.lowest_layer(), code);
      if (stopping_) {
        return;
      }
      if (code) {
        continue;
      }
      stream.handshake(boost::asio::ssl::stream_base::server, code);
      if (code) {
        continue;
      }
      boost::asio::streambuf head;
      boost::asio::read_until(stream, head, "\r\n\r\n", code);
      std::string response;
      {
        std::lock_guard lock(mu_);
        last_request_.assign(boost::asio::buffers_begin(head.data()),
                             boost::asio::buffers_end(head.data()));
        response = fmt::format("HTTP/1.1 {} Answer\r\nContent-Length: {}\r\n"
                               "Connection: close\r\n\r\n{}",
                               status_, body_.size(), body_);
      }
      // A client that stopped reading a long answer makes this fail; that is its business.
      boost::asio::write(stream, boost::asio::buffer(response), code);
      stream.shutdown(code);
    }
  }

  transport::testing::TestPki pki_;
  std::filesystem::path roots_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  unsigned status_ = 200;
  std::string body_;
  std::string last_request_;
};

// The trace answer with its ip line first, grown with a filler line to `size` bytes.
std::string trace_of_size(std::string_view address, std::size_t size) {
  std::string body = fmt::format("ip={}\nh=", address);
  body.resize(size - 1, 'x');
  return body + "\n";
}

TEST(PublicProbeOverHttps, AsksTheTracePathAndReadsTheAnswerWithinItsLimits) {
  base::testing::TempFolder folder;
  TraceServer relay(folder.path(), "relay");
  const ProbeFetch fetch = web_probe_fetch(relay.roots());
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    // The failure of the request, or else the address that the answer names.
    std::optional<std::string> failure;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"a trace answer", 200, "fl=1\nh=relay\nip=203.0.114.5\nts=1\n", std::nullopt, "203.0.114.5"},
      {"the largest answer read", 200, trace_of_size("203.0.114.6", PUBLIC_PROBE_MAX_BODY),
       std::nullopt, "203.0.114.6"},
      {"one byte more", 200, trace_of_size("203.0.114.6", PUBLIC_PROBE_MAX_BODY + 1),
       std::string("the answer is too long"), std::nullopt},
      {"not found", 404, "ip=203.0.114.7\n", "the answer has the status 404", std::nullopt},
      {"a server error", 503, "ip=203.0.114.7\n", "the answer has the status 503", std::nullopt},
      {"a private address", 200, "ip=10.1.2.3\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.answer(c.status, c.body);
    base::Result<std::string> body = fetch(relay.url());
    if (c.failure) {
      ASSERT_FALSE(body);
      EXPECT_EQ(body.error().message(), *c.failure);
    } else {
      ASSERT_TRUE(body) << body.error().chain_text();
      EXPECT_EQ(*body, c.body);
    }
    ProbeAnswer answer;
    answer.set(base::Ipv4Address{{203, 0, 114, 1}});
    probe_public_address({relay.url()}, answer, fetch);
    if (c.address) {
      ASSERT_TRUE(answer.get());
      EXPECT_EQ(base::IpAddress(*answer.get()).to_string(), *c.address);
    } else {
      // A probe that learnt nothing forgets the earlier answer.
      EXPECT_FALSE(answer.get());
    }
  }
  const std::string request = relay.last_request();
  EXPECT_TRUE(request.starts_with(fmt::format("GET {} HTTP/1.1\r\n", PUBLIC_PROBE_PATH)))
      << request;
  EXPECT_NE(request.find(fmt::format("User-Agent: {}\r\n", PUBLIC_PROBE_USER_AGENT)),
            std::string::npos)
      << request;
}

TEST(PublicProbeOverHttps, AServerThatIsNotTrustedTellsNothingAndTheNextOneIsAsked) {
  base::testing::TempFolder folder;
  TraceServer stranger(folder.path(), "stranger");
  TraceServer relay(folder.path(), "relay");
  stranger.answer(200, "ip=203.0.114.8\n");
  relay.answer(200, "ip=203.0.114.9\n");
  // Only the relay's root is trusted: the stranger's certificate does not verify.
  const ProbeFetch fetch = web_probe_fetch(relay.roots());
  base::Result<std::string> refused = fetch(stranger.url());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::Io);
  EXPECT_TRUE(stranger.last_request().empty());

  ProbeAnswer answer;
  probe_public_address({stranger.url(), relay.url()}, answer, fetch);
  ASSERT_TRUE(answer.get());
  EXPECT_EQ(base::IpAddress(*answer.get()).to_string(), "203.0.114.9");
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
