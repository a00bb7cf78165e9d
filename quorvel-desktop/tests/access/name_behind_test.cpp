/*
 * Checks how a name is looked up through the machines that are approved for networks. Approvals
 * are turned into a list of candidates, and the lookup asks these in turn through a scripted
 * function that notes who was asked. A manual clock stands in for real time, so a machine that
 * never answers costs the test no waiting.
 */
#include "quorvel/desktop/access/access_changes.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/ed25519.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvel::desktop::name_behind_checks {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The same seed gives the same id each time, and because it is the public half of a real key it
// passes the check for usable keys.
crypto::EndpointId machine_id(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = seed;
  return crypto::EndpointId(crypto::Ed25519SecretKey::from_bytes(secret).value().public_key());
}
// The parse result is used unchecked here and in address(), so both take only well-formed
// literals.
proto::Subnet network(const char* address, std::uint8_t length) {
  return proto::Subnet{*base::IpAddress::parse(address), length};
}
base::IpAddress address(const char* text) {
  return *base::IpAddress::parse(text);
}

// How one machine answers: with addresses, a failure, or not at all.
struct Answer {
  // `silent` wins over `failure`, and `failure` over `addresses`. An Answer left at its defaults
  // is a success that found nothing.
  std::vector<base::IpAddress> addresses;
  std::optional<std::string> failure;
  bool silent = false;
};

// The answer is taken by value, so the coroutine keeps its own copy while it is suspended; the
// clock is only pointed to and must outlive it.
asio::awaitable<base::Result<std::vector<base::IpAddress>>> answer_as(Answer answer,
                                                                      base::ManualClock* clock) {
  // An hour on the manual clock is far beyond the 20 seconds the lookup is given, so the error
  // after the wait isn't what the cases expect to see.
  if (answer.silent) {
    (void)co_await clock->wait_for(1h);
    co_return base::Error("never", base::ErrorKind::Other);
  }
  if (answer.failure) {
    co_return base::Error(*answer.failure, base::ErrorKind::Other);
  }
  co_return answer.addresses;
}

TEST(NameBehindLookup, MachinesAreAskedInTurnUntilOneFindsAUsableAddress) {
  const crypto::EndpointId first = machine_id(1);
  const crypto::EndpointId second = machine_id(2);
  const crypto::EndpointId third = machine_id(3);
  // The first machine is approved for two networks, one IPv4 and one IPv6, so it may answer with
  // an address from each, yet it is a candidate only once.
  const std::vector<mesh::Approval> approvals = {
      {1, first, network("10.1.0.0", 16)},
      {2, second, network("10.2.0.0", 16)},
      {3, first, network("fd00:1::", 64)},
      {4, third, network("192.168.5.0", 24)},
  };
  struct Case {
    const char* name;
    std::map<std::uint8_t, Answer> answers;
    std::string want;
    std::vector<std::uint8_t> asked;
  };
  // An address counts only inside a network approved for the machine that gave it: in the third
  // case the second machine answers with one from the first machine's network, and it is refused.
  // A later failure replaces an earlier one, but an unusable answer leaves the last failure in
  // place.
  const std::vector<Case> cases = {
      {"the first finds it at two addresses, the others are not asked",
       {{1, {{address("10.1.0.7"), address("fd00:1::7")}}}},
       "10.1.0.7 fd00:1::7",
       {1}},
      {"a late machine, then one without it, then nothing: that failure",
       {{1, {.silent = true}},
        {2, {.failure = "the machine found nothing that can be reached through it"}},
        {3, {{address("10.9.0.1")}}}},
       "no machine finds db.internal in its network: the machine found nothing that can be "
       "reached through it",
       {1, 2, 3}},
      {"a late machine, then addresses outside each one's networks: the time-out stays",
       {{1, {.silent = true}},
        {2, {{address("10.1.0.7")}}},
        {3, {{address("127.0.0.1"), address("10.2.0.1")}}}},
       "no machine finds db.internal in its network: the machine did not answer in time",
       {1, 2, 3}},
      {"a reserved address is passed over for the next one",
       {{1, {{address("169.254.1.1")}}}, {2, {{address("10.2.3.4")}}}},
       "10.2.3.4",
       {1, 2}},
      {"nobody answers anything usable and nothing failed",
       {{1, {}}, {2, {}}, {3, {}}},
       "no machine finds db.internal in its network",
       {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    base::ManualClock clock;
    std::vector<std::uint8_t> asked;
    const std::map<crypto::EndpointId, std::uint8_t> seeds = {{first, 1}, {second, 2}, {third, 3}};
    AskNameBehind ask = [&](crypto::EndpointId machine, std::string name) {
      EXPECT_EQ(name, "db.internal");
      const std::uint8_t seed = seeds.at(machine);
      // Noted before the answer is made, so silent and failing machines are in the list too.
      asked.push_back(seed);
      auto found = c.answers.find(seed);
      return answer_as(found == c.answers.end() ? Answer{} : found->second, &clock);
    };
    const std::vector<crypto::EndpointId> candidates = name_behind_candidates(approvals);
    ASSERT_EQ(candidates, (std::vector<crypto::EndpointId>{first, second, third}));
    auto found = transport::testing::run_in_clock_time(
        io, clock, find_name_behind(approvals, candidates, "db.internal", ask, clock, 20s), 1s);
    // Two layers: the outer one says whether the run ended with a result at all, the inner one
    // whether the lookup found addresses or failed.
    ASSERT_TRUE(found.has_value());
    std::string got;
    if (*found) {
      for (const base::IpAddress& each : **found) {
        got += (got.empty() ? "" : " ") + each.to_string();
      }
    } else {
      got = found->error().chain_text();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(NameBehindLookup, CandidatesAreTheApprovedMachinesOnceWithUsableKeys) {
  const crypto::EndpointId first = machine_id(1);
  const crypto::EndpointId second = machine_id(2);
  // Not a point of the curve: such an id cannot be reached.
  crypto::EndpointId::Array broken{};
  broken.fill(0xff);
  const std::vector<mesh::Approval> approvals = {
      {1, second, network("10.2.0.0", 16)},
      {2, crypto::EndpointId(broken), network("10.3.0.0", 16)},
      {3, first, network("10.1.0.0", 16)},
      {4, second, network("10.4.0.0", 16)},
  };
  // The order is that of the first approval, not of the ids: the second machine comes first, its
  // later approval adds nothing, and the broken key is dropped.
  EXPECT_EQ(name_behind_candidates(approvals), (std::vector<crypto::EndpointId>{second, first}));
  EXPECT_TRUE(name_behind_candidates({}).empty());
}

} // namespace
} // namespace quorvel::desktop::name_behind_checks
