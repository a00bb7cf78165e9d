/*
 * Hands requests straight to a `CallerSession`, without a connection, and looks at the outcome:
 * whether the session ends, with which text, and what is answered. Requests for names, networks,
 * an exit or strict subnets only change the wishes kept in the session; a plan that is accepted
 * sends the whole record to the inbox. `HeldAddresses` is shared between sessions, which is how
 * one caller's plan can be refused because of another's. Limits are mostly tested as scripts, and
 * `run_scripts` gives each script a new session, inbox and set of held addresses, so nothing
 * carries over.
 */
#include "quorvel/net/network/session/caller_session.h"

#include "quorvel/net/network/address_ranges/ipv4_range.h"

#include "../../addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::net {
namespace {
using ip::NetCallerRole;
using ip::NetRequest;
using testing::address;
using testing::net;
using testing::v6;

// Plays the owner's side and keeps each record of wishes it is sent, so tests can count the sends
// as well as compare their contents.
struct FakeInbox final : CallerInbox {
  void send_wishes(CallerNumber, const CallerWishes& wishes) override { sent.push_back(wishes); }
  void send_alive(CallerNumber caller) override {
    // The sessions that send this are made with caller number 7.
    EXPECT_EQ(caller, 7u);
    ++alive;
  }
  std::vector<CallerWishes> sent;
  int alive = 0;
};

// The network's /20 198.18.16.0 and /48 fd12:3456:789a::, this device `own_host` above the
// block's base.
ip::AdapterPlan plan(std::uint32_t own_host = 7, std::string_view own_ipv6 = "fd12:3456:789a::7") {
  const std::uint32_t block = 198u << 24 | 18u << 16 | 16u << 8;
  return {ipv4_of_number(block), v6("fd12:3456:789a::"), ipv4_of_number(block + own_host),
          v6(own_ipv6), true};
}

// `std::nullopt` asks for no adapter, which is a request of its own and not the same as leaving
// the argument out.
NetRequest adapter(std::optional<ip::AdapterPlan> p = plan()) {
  return {NetRequest::Adapter{std::move(p)}};
}

// `numbered(2, ".lan")` gives n0.lan and n1.lan: distinct, lower-case names, so that only their
// count can be a reason to refuse them.
std::vector<std::string> numbered(std::size_t count, std::string_view suffix) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("n" + std::to_string(i) + std::string(suffix));
  }
  return names;
}

std::vector<proto::Subnet> private_networks(std::size_t count) {
  std::vector<proto::Subnet> networks;
  for (std::size_t i = 0; i < count; ++i) {
    networks.push_back(net("10." + std::to_string(i) + ".0.0", 16));
  }
  return networks;
}

// The constructors are implicit, so a script can list a step as a bare request or as a pair of
// request and text. `ends` is only a view: its text has to live until the script has run, as
// literals do.
struct Step {
  // `kind` is a request's kind or a whole request.
  template <class Kind>
  Step(Kind kind, std::string_view ends = {}) : request{std::move(kind)}, ends(ends) {}

  NetRequest request;
  // The text the session ends with, or empty when it goes on.
  std::string_view ends;
};

struct Script {
  const char* name;
  ip::NetHello hello;
  std::vector<Step> steps;
};

// Version 3 has each request used here, so a refusal of these two callers comes from the role or
// the contents.
const ip::NetHello CLIENT{3, NetCallerRole::Client};
const ip::NetHello MACHINE{3, NetCallerRole::Machine};

// Runs each script's requests in order; every step but the last must go on, the last goes on
// or ends as it says.
void run_scripts(const std::vector<Script>& scripts) {
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    // The session works with both objects, so they are declared first and outlive it.
    FakeInbox inbox;
    HeldAddresses held;
    CallerSession session(7, script.hello, inbox, held);
    for (const Step& step : script.steps) {
      RequestOutcome outcome = session.on_request(step.request);
      if (step.ends.empty()) {
        // The text is evaluated only when the check fails, and `end` is set in that case.
        EXPECT_FALSE(outcome.end) << outcome.end->chain_text();
      } else {
        // Returns from `run_scripts` on failure, before the empty `end` would be read; the scripts
        // after it are then not run.
        ASSERT_TRUE(outcome.end);
        EXPECT_EQ(outcome.end->message(), step.ends);
      }
    }
  }
}

TEST(CallerSession, NamesWithinTheLimitsAndCanonicalPass) {
  const std::string_view refused = "the caller wants names that are not for it";
  run_scripts({
      {"64 names and 6 domains",
       CLIENT,
       {{NetRequest::Names{false, numbered(64, ".corp"), numbered(6, ".lan")}}}},
      {"65 names", CLIENT, {{NetRequest::Names{false, numbered(65, ".corp"), {}}, refused}}},
      {"7 search domains", CLIENT, {{NetRequest::Names{true, {}, numbered(7, ".lan")}, refused}}},
      {"a capital letter", CLIENT, {{NetRequest::Names{false, {"Corp"}, {}}, refused}}},
      {"a dot at the end", CLIENT, {{NetRequest::Names{false, {}, {"corp."}}, refused}}},
      {"a space before", CLIENT, {{NetRequest::Names{false, {" corp"}, {}}, refused}}},
      {"an address", CLIENT, {{NetRequest::Names{false, {"10.0.0.1"}, {}}, refused}}},
      {"lower case without them", CLIENT, {{NetRequest::Names{true, {"corp", "a-b.c_d"}, {}}}}},
      {"the agent, even empty", MACHINE, {{NetRequest::Names{}, refused}}},
  });
}

TEST(CallerSession, NetworksWithinTheLimitsPass) {
  const std::string_view refused = "the caller wants networks that are not for it";
  auto with = [](std::vector<proto::Subnet> networks) {
    return NetRequest{NetRequest::Networks{std::move(networks)}};
  };
  std::vector<proto::Subnet> many_public;
  for (int i = 0; i < 4; ++i) {
    // The number is written in decimal, so the four are 2001:db8::, 2001:db9::, 2001:db10:: and
    // 2001:db11::, which are still four different /32s.
    many_public.push_back(net("2001:db" + std::to_string(8 + i) + "::", 32));
  }
  run_scripts({
      {"200 networks", CLIENT, {{with(private_networks(200))}}},
      {"201 networks", CLIENT, {{with(private_networks(201)), refused}}},
      {"a duplicate", CLIENT, {{with({net("203.0.113.0", 24), net("203.0.113.0", 24)}), refused}}},
      {"private ranges cost nothing",
       CLIENT,
       {{with({net("10.0.0.0", 8), net("100.64.0.0", 10), net("172.16.0.0", 12),
               net("192.168.0.0", 16), net("11.0.0.0", 8), net("fc00::", 32)})}}},
      {"a public /8 uses the whole budget", CLIENT, {{with({net("11.0.0.0", 8)})}}},
      {"a public /8 and a /24",
       CLIENT,
       {{with({net("11.0.0.0", 8), net("12.0.0.0", 24)}), refused}}},
      {"four public ipv6 /32s reach 2^98 exactly", CLIENT, {{with(many_public)}}},
      {"a fifth is over 2^98",
       CLIENT,
       {{with({net("2001:db8::", 32), net("2001:db9::", 32), net("2001:dba::", 32),
               net("2001:dbb::", 32), net("2001:dbc::", 32)}),
         refused}}},
      {"loopback", CLIENT, {{with({net("127.0.0.0", 8)}), refused}}},
      {"link-local", CLIENT, {{with({net("169.254.0.0", 16)}), refused}}},
      {"the agent", MACHINE, {{with({}), refused}}},
  });
}

TEST(CallerSession, ExitsAreForTheNetworkServiceWithSoundAddresses) {
  const std::string_view refused = "the caller wants an exit that is not for it";
  auto exit_allowing = [](std::vector<std::string_view> texts) {
    ip::ExitWish wish{true, {}};
    for (auto text : texts) {
      wish.allow.push_back(address(text));
    }
    return NetRequest{NetRequest::Exit{wish}};
  };
  std::vector<std::string_view> sixty_five;
  std::vector<std::string> storage;
  for (int i = 0; i < 65; ++i) {
    storage.push_back("192.0.2." + std::to_string(i + 1));
  }
  // The views are taken in a second loop, once `storage` has stopped growing. Growth moves the
  // strings, and a short string keeps its characters inside the object, so earlier views would be
  // left dangling.
  for (const auto& s : storage) {
    sixty_five.push_back(s);
  }
  // The addresses have to be ones of single, remote hosts: loopback, unspecified and multicast
  // addresses are refused, and so is a repeated one. A request for no exit passes for the network
  // service, while the agent may not send even that.
  run_scripts({
      {"no exit", CLIENT, {{NetRequest::Exit{}}}},
      {"addresses", CLIENT, {{exit_allowing({"192.0.2.1", "2001:db8::1"})}}},
      {"127.0.0.1", CLIENT, {{exit_allowing({"127.0.0.1"}), refused}}},
      {"::1", CLIENT, {{exit_allowing({"::1"}), refused}}},
      {"0.0.0.0", CLIENT, {{exit_allowing({"0.0.0.0"}), refused}}},
      {"multicast", CLIENT, {{exit_allowing({"224.0.0.1"}), refused}}},
      {"ipv6 multicast", CLIENT, {{exit_allowing({"ff02::1"}), refused}}},
      {"twice", CLIENT, {{exit_allowing({"192.0.2.1", "192.0.2.1"}), refused}}},
      {"65 addresses", CLIENT, {{exit_allowing(sixty_five), refused}}},
      {"the agent without an exit", MACHINE, {{NetRequest::Exit{}, refused}}},
  });
}

TEST(CallerSession, VersionsAndRolesGateTheNewerRequests) {
  const std::string_view lacks = "the caller sends what its version does not have";
  // Authorities need version 2 and strict subnets version 3. The version is looked at before the
  // role: an agent of version 1 that asks for strict subnets hears about its version, one of
  // version 3 about its role. The hello given to the constructor counts as the introduction, so a
  // request with another is the second.
  run_scripts({
      {"strict from a version-2 service",
       {2, NetCallerRole::Client},
       {{NetRequest::StrictSubnets{true}, lacks}}},
      {"authorities from version 1",
       {1, NetCallerRole::Machine},
       {{NetRequest::Authorities{}, lacks}}},
      {"authorities from a version-2 agent",
       {2, NetCallerRole::Machine},
       {{NetRequest::Authorities{}}}},
      {"strict from the agent",
       MACHINE,
       {{NetRequest::StrictSubnets{true},
         "only the network service can change strict subnet mode"}}},
      {"strict from a version-1 agent",
       {1, NetCallerRole::Machine},
       {{NetRequest::StrictSubnets{true}, lacks}}},
      {"strict from the service", CLIENT, {{NetRequest::StrictSubnets{true}}}},
      {"a second introduction",
       CLIENT,
       {{NetRequest::Introduction{CLIENT}, "the caller introduces itself twice"}}},
  });
}

TEST(CallerSession, PlansMustBeTheNetworksOwnAddresses) {
  const std::string_view refused = "the caller wants addresses that are not ours";
  ip::AdapterPlan block_zero = plan();
  block_zero.ipv4_block = base::Ipv4Address{{198, 18, 0, 0}};
  block_zero.own_ipv4 = base::Ipv4Address{{198, 18, 0, 7}};
  ip::AdapterPlan last_block = plan();
  last_block.ipv4_block = base::Ipv4Address{{198, 19, 240, 0}};
  last_block.own_ipv4 = base::Ipv4Address{{198, 19, 240, 7}};
  ip::AdapterPlan block_thirty = plan();
  block_thirty.ipv4_block = base::Ipv4Address{{198, 19, 224, 0}};
  block_thirty.own_ipv4 = base::Ipv4Address{{198, 19, 224, 7}};
  ip::AdapterPlan without_ipv4 = plan();
  without_ipv4.own_ipv4.reset();
  ip::AdapterPlan global_prefix = plan();
  // Own address and prefix agree with each other here, so the refusal can only come from the
  // prefix being a public one.
  global_prefix.ipv6_prefix = v6("2001:db8:1::");
  global_prefix.own_ipv6 = v6("2001:db8:1::7");
  ip::AdapterPlan prefix_with_bits = plan();
  // The 1 is in the fourth group, past the first 48 bits, so this is not the base of a /48.
  prefix_with_bits.ipv6_prefix = v6("fd12:3456:789a:1::");
  run_scripts({
      {"block + 4093", MACHINE, {{adapter(plan(4093))}}},
      {"block + 4094", MACHINE, {{adapter(plan(4094)), refused}}},
      {"block + 4095", MACHINE, {{adapter(plan(4095)), refused}}},
      {"the block's base", MACHINE, {{adapter(plan(0)), refused}}},
      {"::36", MACHINE, {{adapter(plan(7, "fd12:3456:789a::36"))}}},
      {"::35", MACHINE, {{adapter(plan(7, "fd12:3456:789a::35")), refused}}},
      {"the prefix itself", MACHINE, {{adapter(plan(7, "fd12:3456:789a::")), refused}}},
      {"outside the prefix", MACHINE, {{adapter(plan(7, "fd12:3456:789b::7")), refused}}},
      {"the first /20 of the space", MACHINE, {{adapter(block_zero), refused}}},
      {"the last /20 of the space", MACHINE, {{adapter(last_block), refused}}},
      {"the thirtieth /20", MACHINE, {{adapter(block_thirty)}}},
      {"no ipv4 of its own", MACHINE, {{adapter(without_ipv4)}}},
      {"a global prefix", MACHINE, {{adapter(global_prefix), refused}}},
      {"a prefix longer than /48", MACHINE, {{adapter(prefix_with_bits), refused}}},
      {"no plan", MACHINE, {{adapter(std::nullopt)}}},
      {"a /24 inside the block",
       CLIENT,
       {{NetRequest::Networks{{net("198.18.16.0", 24)}}}, {adapter(), refused}}},
      {"a /19 around the block",
       CLIENT,
       {{NetRequest::Networks{{net("198.18.0.0", 19)}}}, {adapter(), refused}}},
      {"a /64 inside the prefix",
       CLIENT,
       {{NetRequest::Networks{{net("fd12:3456:789a:1::", 64)}}}, {adapter(), refused}}},
      {"a /32 around the prefix",
       CLIENT,
       {{NetRequest::Networks{{net("fd12:3456::", 32)}}}, {adapter(), refused}}},
      {"the next /20 beside it",
       CLIENT,
       {{NetRequest::Networks{{net("198.18.32.0", 20)}}}, {adapter()}}},
  });
}

TEST(CallerSession, ARefusedPlanIsAnsweredAndReachesNoOne) {
  FakeInbox inbox;
  HeldAddresses held;
  CallerSession session(7, MACHINE, inbox, held);
  // A good plan goes first, so the test can tell a kept plan from none at all.
  ASSERT_FALSE(session.on_request(adapter()).end);
  RequestOutcome refused = session.on_request(adapter(plan(4094)));
  ASSERT_TRUE(refused.end);
  ASSERT_TRUE(refused.reply);
  // The caller is told this in the reply; the text in `end` is worded differently.
  EXPECT_EQ(*refused.reply, ip::NetReply{ip::NetReply::Failure{"these are not our addresses"}});
  EXPECT_EQ(inbox.sent.size(), 1u);
  // The refused plan has not replaced the earlier one in the session's own record.
  EXPECT_EQ(session.wishes().adapter_plan, plan());
}

// The network service (caller 1) holds 198.18.16.7 and fd12:3456:789a::7 of its network; a
// caller in the machine's part asks for its plan.
TEST(CallerSession, APlanMayNotTakeWhatACallerOfTheOtherPartHolds) {
  // Shares both the /20 and the /48 with the service but has other addresses, as a second device
  // of one network would, and that is allowed. The plans that share just one of the two are
  // refused, since the same range would then belong to two different networks.
  ip::AdapterPlan other_device = plan(9, "fd12:3456:789a::9");
  ip::AdapterPlan same_ipv4 = plan(7, "fd12:3456:789a::9");
  ip::AdapterPlan same_prefix = plan();
  same_prefix.ipv4_block = base::Ipv4Address{{198, 18, 32, 0}};
  same_prefix.own_ipv4 = base::Ipv4Address{{198, 18, 32, 9}};
  ip::AdapterPlan same_block = plan();
  same_block.ipv6_prefix = v6("fd00:1::");
  same_block.own_ipv6 = v6("fd00:1::9");
  // Already has another /20 from `same_prefix`; with another /48 as well, nothing is shared any
  // more.
  ip::AdapterPlan other_network = same_prefix;
  other_network.ipv6_prefix = v6("fd00:1::");
  other_network.own_ipv6 = v6("fd00:1::9");
  struct Case {
    const char* name;
    ip::NetHello hello;
    ip::AdapterPlan plan;
    std::string refusal; // empty: accepted
  } cases[] = {
      {"the service's own address", MACHINE, plan(),
       "another program here has the address "
       "fd12:3456:789a::7"},
      {"the service's IPv4 address", MACHINE, same_ipv4,
       "another program here has the address "
       "198.18.16.7"},
      {"the service's /48 with another /20", MACHINE, same_prefix,
       "another program here has the network fd12:3456:789a::/48"},
      {"the service's /20 with another /48", MACHINE, same_block,
       "another program here has the network 198.18.16.0/20"},
      {"another device of the service's network", MACHINE, other_device, ""},
      {"another network", MACHINE, other_network, ""},
      {"a second network service, which only waits for its turn", CLIENT, plan(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One object for both sessions, new for each case; the inboxes are separate so that `inbox`
    // counts only what the second caller sends.
    HeldAddresses held;
    FakeInbox service_inbox;
    CallerSession service(1, CLIENT, service_inbox, held);
    ASSERT_FALSE(service.on_request(adapter()).end);
    FakeInbox inbox;
    CallerSession caller(7, c.hello, inbox, held);
    RequestOutcome outcome = caller.on_request(adapter(c.plan));
    if (c.refusal.empty()) {
      EXPECT_FALSE(outcome.end);
      EXPECT_EQ(inbox.sent.size(), 1u);
      continue;
    }
    ASSERT_TRUE(outcome.end);
    // `end` has the same text for every clash; the reply tells which address or network it was.
    EXPECT_EQ(outcome.end->message(), "the caller wants addresses that another program has");
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(*outcome.reply, ip::NetReply{ip::NetReply::Failure{c.refusal}});
    EXPECT_TRUE(inbox.sent.empty());
  }
}

// A plan is held until the service takes it back or its connection is gone.
TEST(CallerSession, WhatTheServiceGaveUpMayBeTakenAgain) {
  HeldAddresses held;
  FakeInbox inbox;
  CallerSession service(1, CLIENT, inbox, held);
  ASSERT_FALSE(service.on_request(adapter()).end);
  // `hold` returns something that tests as true when it refuses, so EXPECT_TRUE means a clash and
  // EXPECT_FALSE that the plan is now held.
  EXPECT_TRUE(held.hold(2, NetCallerRole::Machine, plan()));
  // A request without a plan gives the addresses back while the session goes on.
  ASSERT_FALSE(service.on_request(adapter(std::nullopt)).end);
  EXPECT_FALSE(held.hold(2, NetCallerRole::Machine, plan()));
  // The check works in both directions: now the machine's caller 2 holds the plan, and a client is
  // refused until `release(2)`.
  EXPECT_TRUE(held.hold(3, NetCallerRole::Client, plan()));
  held.release(2);
  EXPECT_FALSE(held.hold(3, NetCallerRole::Client, plan()));
}

TEST(CallerSession, WishesReachTheOwnerOnlyWithTheNextPlan) {
  FakeInbox inbox;
  HeldAddresses held;
  CallerSession session(7, CLIENT, inbox, held);
  const NetRequest::Names names{false, {"corp"}, {"corp"}};
  const ip::ExitWish exit{false, {address("192.0.2.1")}};
  // All four are accepted, yet none of them may send anything to the inbox by itself.
  for (const NetRequest& request :
       {NetRequest{names}, NetRequest{NetRequest::Networks{{net("10.1.0.0", 16)}}},
        NetRequest{NetRequest::Exit{exit}}, NetRequest{NetRequest::StrictSubnets{true}}}) {
    ASSERT_FALSE(session.on_request(request).end);
  }
  EXPECT_TRUE(inbox.sent.empty());
  ASSERT_FALSE(session.on_request(adapter()).end);
  ASSERT_EQ(inbox.sent.size(), 1u);
  const CallerWishes want{names, {net("10.1.0.0", 16)}, exit, true, true, plan()};
  // One send carries everything that the four earlier requests left in the session, together with
  // the plan.
  EXPECT_EQ(inbox.sent[0], want);

  // Each plan carries the whole record again; no plan says the caller wants no adapter.
  ASSERT_FALSE(session.on_request(NetRequest{NetRequest::Exit{}}).end);
  ASSERT_FALSE(session.on_request(adapter(std::nullopt)).end);
  ASSERT_EQ(inbox.sent.size(), 2u);
  EXPECT_FALSE(inbox.sent[1].exit);
  // The exit is gone but still counts as told: a caller that asked for no exit differs from one
  // that has not spoken of exits.
  EXPECT_TRUE(inbox.sent[1].exit_told);
  EXPECT_FALSE(inbox.sent[1].adapter_plan);
  // The networks were not sent again; they stay in the record until another request replaces them.
  EXPECT_EQ(inbox.sent[1].networks, want.networks);
}

TEST(CallerSession, AliveAndAuthoritiesGoOnWithoutWishes) {
  FakeInbox inbox;
  HeldAddresses held;
  CallerSession session(7, MACHINE, inbox, held);
  EXPECT_FALSE(session.on_request(NetRequest{NetRequest::Alive{}}).end);
  EXPECT_EQ(inbox.alive, 1);
  // The session hands the certificates back in the outcome just as they came, for the code that
  // called `on_request`. They are no part of the wishes, so the inbox stays empty.
  const std::vector<base::Bytes> certificates(17, base::Bytes{0x30});
  RequestOutcome outcome = session.on_request(NetRequest{NetRequest::Authorities{certificates}});
  EXPECT_FALSE(outcome.end);
  ASSERT_TRUE(outcome.authorities);
  EXPECT_EQ(*outcome.authorities, certificates);
  EXPECT_TRUE(inbox.sent.empty());
}

} // namespace
} // namespace quorvel::net
