/*
 * Checks how a server typed by name gets its address from a lookup, and how DNS settings are read
 * and changed with or without signed rules. The lookup is passed in as a function, so a scripted
 * answer can take the place of the system's resolver. Settings travel with a revision: a caller
 * reads both, then submits changed settings with that revision, and one that no longer fits is
 * refused. Without signed rules the scripted control plane holds both; with them they come from
 * the rules document that the device keeps. The recorded requests show which way was taken.
 */
#include "quorvel/mesh/dns/client/dns_client.h"

#include "quorvel/mesh/rules/dns_revision.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/dns_server.h"

#include "../../scripted_trust_fixture.h"

#include "quorvel/transport/testing/run.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using proto::DnsReply;
using proto::DnsRequest;
using proto::DnsServer;
using proto::DnsSettings;
using proto::DnsState;
using proto::TrustReply;
using proto::TrustRequest;
using testing::state_reply;

// Only for literals that parse: the result is unwrapped without a look at its error.
proto::IpAddress ip(std::string_view text) {
  return proto::IpAddress::parse(text).value();
}

// A resolver that answers from a table after `delay` on the clock, and counts its questions.
struct FakeLookup {
  // May stay null while `delay` is zero, since the lookup touches the clock only to wait.
  base::Clock* clock = nullptr;
  std::chrono::seconds delay{0};
  // Either addresses or an error, so a case can script a failing resolver too. Every question gets
  // the same answer, whatever host it names.
  base::Result<std::vector<proto::IpAddress>> answer = std::vector<proto::IpAddress>{};
  std::vector<std::string> asked;

  // The returned function holds a pointer to this fake, and its coroutine reaches that pointer
  // through the function object. Both must therefore outlive a lookup that is still waiting. The
  // host is taken by value, so it lives in the coroutine's own frame.
  HostLookup lookup() {
    return
        [this](std::string host) -> asio::awaitable<base::Result<std::vector<proto::IpAddress>>> {
          // Recorded before the wait, so a question counts even if its answer is dropped for
          // coming too late.
          asked.push_back(host);
          if (delay.count() > 0) {
            (void)co_await clock->wait_for(delay);
          }
          co_return answer;
        };
  }
};

TEST(CompleteDnsServerText, LooksUpOnlyAHostThatLacksItsAddress) {
  struct Case {
    std::string text;
    base::Result<std::vector<proto::IpAddress>> answer;
    // The server, else the message; and whether the resolver was asked.
    std::optional<DnsServer> want;
    std::string refusal;
    bool looked_up;
  };
  // Two addresses, so that the cases show which one is taken: the first, 192.0.2.53.
  const std::vector<proto::IpAddress> v4 = {ip("192.0.2.53"), ip("192.0.2.54")};
  const std::vector<Case> cases = {
      {"tls://dns.example@192.0.2.1", v4,
       DnsServer{DnsServer::Tls{"dns.example", {ip("192.0.2.1"), 853}}}, "", false},
      {" tls://DNS.Example ", v4, DnsServer{DnsServer::Tls{"dns.example", {ip("192.0.2.53"), 853}}},
       "", true},
      {"https://dns.example:8443/q", v4,
       DnsServer{DnsServer::Https{"dns.example", "/q", {ip("192.0.2.53"), 8443}}}, "", true},
      {"https://dns.example", std::vector<proto::IpAddress>{ip("2001:db8::53")},
       DnsServer{DnsServer::Https{"dns.example", "/dns-query", {ip("2001:db8::53"), 443}}}, "",
       true},
      {"dns.example.net", std::vector<proto::IpAddress>{ip("::ffff:192.0.2.9")},
       DnsServer{DnsServer::Plain{{ip("192.0.2.9"), 53}}}, "", true},
      {"dns.example.net:+5353", v4, DnsServer{DnsServer::Plain{{ip("192.0.2.53"), 5353}}}, "",
       true},
      {"nas", v4, std::nullopt, "write the server's whole name, like dns.nas.example", false},
      {"tls://192.0.2.1", v4, std::nullopt,
       "add the server's IP address at the end, like tls://192.0.2.1@192.0.2.1", false},
      // A text with an "@" that does not read is never looked up.
      {"tls://dns.example@nowhere.example", v4, std::nullopt,
       "nowhere.example is not the IP address of a server", false},
      {"dns.example.net:99999", v4, std::nullopt,
       "dns.example.net:99999 is not the IP address of a server", false},
      {"dns.example.net", base::Error("no such host", base::ErrorKind::NotFound), std::nullopt,
       "this computer does not find dns.example.net: no such host", true},
      {"dns.example.net", std::vector<proto::IpAddress>{}, std::nullopt,
       "dns.example.net has no address", true},
      {"dns.example.net", std::vector<proto::IpAddress>{ip("127.0.0.1")}, std::nullopt,
       "127.0.0.1 cannot be a server: it stands for this computer or for nobody", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each case, so that `asked` starts empty and the check at the end of the loop
    // speaks of this text alone.
    asio::io_context io;
    base::ManualClock clock;
    FakeLookup fake{&clock, {}, c.answer, {}};
    auto server =
        transport::testing::run(io, complete_dns_server_text(c.text, fake.lookup(), clock));
    // Two layers: the outer one says whether the coroutine finished at all, the inner one whether
    // it gave a server or an error.
    ASSERT_TRUE(server);
    if (c.want) {
      ASSERT_TRUE(*server) << server->error().message();
      EXPECT_EQ(**server, *c.want);
    } else {
      ASSERT_FALSE(*server);
      EXPECT_EQ(server->error().message(), c.refusal);
    }
    EXPECT_EQ(!fake.asked.empty(), c.looked_up);
  }
}

// The scripted answer is a good address, so only time can make this fail: it comes at 6 seconds,
// one second past the limit.
TEST(CompleteDnsServerText, AnAnswerAfterFiveSecondsIsDropped) {
  base::ManualClock clock;
  FakeLookup slow{
      &clock, std::chrono::seconds(6), std::vector<proto::IpAddress>{ip("192.0.2.53")}, {}};
  // Last made, first gone: the lookup still waiting goes before the clock and the fake.
  asio::io_context io;
  auto server = transport::testing::run_in_clock_time(
      io, clock, complete_dns_server_text("dns.example.net", slow.lookup(), clock),
      std::chrono::milliseconds(500));
  ASSERT_TRUE(server);
  ASSERT_FALSE(*server);
  EXPECT_EQ(server->error().message(), "this computer did not find dns.example.net in time");
}

TEST(SystemHostLookup, FindsThisComputersOwnName) {
  asio::io_context io;
  auto found = transport::testing::run(io, system_host_lookup(io.get_executor())("localhost"));
  ASSERT_TRUE(found && *found) << (found ? found->error().chain_text() : "hung");
  // Needed before the next check, because `all_of` also holds for an empty list.
  ASSERT_FALSE((*found)->empty());
  // Which loopback addresses "localhost" gives depends on the machine, so IPv4, IPv6 or both will
  // do.
  EXPECT_TRUE(std::all_of((*found)->begin(), (*found)->end(), [](const proto::IpAddress& a) {
    return a == ip("127.0.0.1") || a == ip("::1");
  }));
}

// A test first scripts the other side, with `serve_unsigned`, `serve_signed` or its own `keep` and
// `serve`, and then calls `read` and `submit`, which run the client's coroutines to their end.
class DnsClientTest : public testing::ScriptedTrustFixture {
protected:
  template <class T> base::Result<T> await(asio::awaitable<base::Result<T>> task) {
    return finish(std::move(task));
  }
  base::Result<DnsState> read() { return await(read_dns_state(asker(), std::chrono::seconds(20))); }
  base::Result<DnsState> submit(DnsSettings settings, std::uint64_t revision) {
    return await(
        submit_dns_settings(asker(), std::chrono::seconds(20), std::move(settings), revision));
  }

  // A network without signed rules whose control plane keeps settings at `revision_`.
  void serve_unsigned() {
    signed_answer_ = proto::ControlReply{proto::ControlReply::SignedRules{std::nullopt, false}};
    // Stands in for the control plane's store. A Set must name the revision now kept; any other
    // request falls through and just gets the state.
    dns_answer_ = [this](const DnsRequest& request) {
      if (const auto* set = std::get_if<DnsRequest::Set>(&request.value)) {
        // Checked before anything is written, so a refused change leaves both settings and
        // revision as they were.
        if (set->revision != kept_.revision) {
          return DnsReply{DnsReply::Refused{
              {proto::ControlErrorCode::Invalid,
               "somebody else changed the DNS settings in the meantime; look at them and try "
               "again"}}};
        }
        // Each accepted change counts one up, so a Set at 7 is answered with revision 8 and a
        // second Set at 7 is refused.
        kept_ = {kept_.revision + 1, set->settings};
      }
      return DnsReply{DnsReply::State{kept_}};
    };
    serve([](const TrustRequest&) { return TrustReply{TrustReply::Unsigned{}}; });
  }

  // A network with signed rules that this device signs; `behind` hands back every version.
  void serve_signed(bool behind = false) {
    // The device starts with versions 1 to 3 and the script goes on answering with version 3,
    // whatever is handed in. With `behind` set, no retry can succeed, so only the client's own
    // limit ends the loop.
    keep(own_versions(1, 3));
    serve([this, behind](const TrustRequest& request) {
      if (std::holds_alternative<TrustRequest::Give>(request.value)) {
        return behind ? TrustReply{TrustReply::Behind{3}} : TrustReply{TrustReply::Done{}};
      }
      return state_reply(own_versions(3, 3));
    });
  }

  // Counts the versions handed in, among all trust requests recorded so far in the test.
  std::size_t gives() const {
    return static_cast<std::size_t>(std::count_if(asked_.begin(), asked_.end(), [](const auto& r) {
      return std::holds_alternative<TrustRequest::Give>(r.value);
    }));
  }

  static DnsSettings with_server() {
    DnsSettings settings;
    settings.servers = {DnsServer{DnsServer::Plain{{ip("192.0.2.1"), 53}}}};
    return settings;
  }

  // Used only by `serve_unsigned`. It starts with default settings.
  DnsState kept_{7, {}};
};

// In the unsigned network this text comes from the scripted reply and must reach the caller
// unchanged. With signed rules no script sends it, so there the client has to word the refusal
// itself.
constexpr std::string_view CHANGED_MEANWHILE =
    "somebody else changed the DNS settings in the meantime; look at them and try again";

TEST_F(DnsClientTest, WithoutSignedRulesTheControlPlaneKeepsTheRevision) {
  serve_unsigned();
  base::Result<DnsState> state = read();
  ASSERT_TRUE(state) << state.error().chain_text();
  EXPECT_EQ(state->revision, 7u);

  base::Result<DnsState> changed = submit(with_server(), 7);
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(changed->revision, 8u);
  EXPECT_EQ(changed->settings, with_server());

  // Revision 7 was right before the change above and is stale now.
  base::Result<DnsState> stale = submit(DnsSettings{}, 7);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), CHANGED_MEANWHILE);
  // None of the three calls sent a trust request, so the DNS requests alone carried them.
  EXPECT_TRUE(asked_.empty());
}

TEST_F(DnsClientTest, WithSignedRulesTheSettingsAreReadFromThemAndChangedAsAVersion) {
  serve_signed();
  base::Result<DnsState> state = read();
  ASSERT_TRUE(state) << state.error().chain_text();
  // The revision is computed from the settings in the rules, not stored beside them, so comparing
  // the whole state checks both.
  EXPECT_EQ(*state, hash_dns_settings(keeper_->known()->document.dns));

  // The same settings again: nothing to sign, nothing handed in.
  base::Result<DnsState> same = submit(state->settings, state->revision);
  ASSERT_TRUE(same) << same.error().chain_text();
  EXPECT_EQ(*same, *state);
  EXPECT_EQ(gives(), 0u);

  DnsSettings changed_settings = state->settings;
  changed_settings.servers = with_server().servers;
  // Off by one from the current revision, which must be noticed before anything is handed in.
  base::Result<DnsState> stale = submit(changed_settings, state->revision + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), CHANGED_MEANWHILE);
  EXPECT_EQ(gives(), 0u);

  base::Result<DnsState> changed = submit(changed_settings, state->revision);
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(changed->settings.servers, with_server().servers);
  // Only different, not one higher: here the revision follows from the content and is no counter.
  EXPECT_NE(changed->revision, state->revision);
  EXPECT_EQ(gives(), 1u);
  // After success the device's own copy of the rules already holds the new settings.
  EXPECT_EQ(*changed, hash_dns_settings(keeper_->known()->document.dns));
  // Nothing of it went over the control plane's own DNS settings.
  EXPECT_TRUE(dns_asked_.empty());
}

// The scripted rules stay the same between tries, so the revision keeps fitting and the refusal is
// about the lost race, not about a stale revision.
TEST_F(DnsClientTest, GivesUpAfterFiveVersionsThatOthersCameBefore) {
  serve_signed(true);
  base::Result<DnsState> state = read();
  ASSERT_TRUE(state) << state.error().chain_text();
  DnsSettings changed_settings = state->settings;
  changed_settings.servers = with_server().servers;
  base::Result<DnsState> changed = submit(changed_settings, state->revision);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "others keep changing the rules; try again in a moment");
  EXPECT_EQ(gives(), 5u);
}

TEST_F(DnsClientTest, ADeviceThatIsNoAdminChangesNothing) {
  keep(other_chain().state());
  serve([](const TrustRequest&) { return state_reply(other_chain().state(2, 3)); });
  // The revision is that of default settings. The refusal must name the missing admin right, and
  // nothing may be handed in.
  base::Result<DnsState> changed = submit(with_server(), dns_settings_revision(DnsSettings{}));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "only admin devices can do this");
  EXPECT_EQ(gives(), 0u);
}

TEST_F(DnsClientTest, AServerTypedByNameIsAddedWithTheAddressFound) {
  serve_unsigned();
  FakeLookup fake{&clock_, {}, std::vector<proto::IpAddress>{ip("::ffff:192.0.2.53")}, {}};
  base::Result<DnsState> added =
      await(add_dns_server_from_text("tls://dns.example", std::nullopt, asker(), fake.lookup()));
  ASSERT_TRUE(added) << added.error().chain_text();
  EXPECT_EQ(fake.asked, std::vector<std::string>{"dns.example"});
  const std::vector<DnsServer> want = {
      DnsServer{DnsServer::Tls{"dns.example", {ip("192.0.2.53"), 853}}}};
  EXPECT_EQ(added->settings.servers, want);
  // One request to learn the state, then the Set, which carries the revision 7 just learned.
  ASSERT_EQ(dns_asked_.size(), 2u);
  EXPECT_EQ(std::get<DnsRequest::Set>(dns_asked_[1].value).revision, 7u);

  base::Result<DnsState> again = await(add_dns_server_from_text(
      "tls://dns.example@192.0.2.53", std::nullopt, asker(), fake.lookup()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tls://dns.example@192.0.2.53 is already there");
}

} // namespace
} // namespace quorvel::mesh
