/*
 * Exercises how subnets and exits that machines offer are stored, refused, withdrawn and listed,
 * against the fixture's database. The tests go through small helpers that fail the test on an
 * error and carry on with an empty result. They check the change each call reports, then the list
 * or the number of rows left, because a refused offer can stay stored without being listed. Within
 * a test each step works on the rows that earlier steps left, so the order of the calls matters.
 */
#include "quorvel/control/networks/offers.h"

#include "../network_fixture.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel::control {
namespace {

using proto::Subnet;
using testing::device_id;
using testing::HOME;
using testing::OFFICE;

const proto::EndpointId GATEWAY = device_id(1);
const proto::EndpointId ROUTER = device_id(2);
const proto::EndpointId NAS = device_id(3);

// Takes the address as it is and clears no bits beyond the length.
Subnet v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t length) {
  return {proto::Ipv4Address{{a, b, c, d}}, length};
}

const Subnet LAN = v4(10, 1, 0, 0, 24);
// Lies inside LAN, yet the two are offered, refused and listed as separate entries.
const Subnet PRINTER = v4(10, 1, 0, 9, 32);
const Subnet LAB = v4(10, 2, 0, 0, 16);

// NAS is in another network than the other two, which lets tests check that offers stay within
// their own network.
class OffersStoreTest : public testing::NetworkStoreTest {
protected:
  OffersStoreTest() {
    add_device(GATEWAY, OFFICE, "gateway");
    add_device(ROUTER, OFFICE, "router");
    add_device(NAS, HOME, "nas");
  }

  // The subnets are the machine's whole list: what is new in it and what it leaves out come back
  // as the two halves of the change. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  SubnetOfferChange offer(const proto::EndpointId& machine, std::vector<Subnet> subnets,
                          std::uint64_t now_ms) {
    base::Result<SubnetOfferChange> change =
        set_subnet_offers(store_, OFFICE, machine, subnets, now_ms);
    EXPECT_TRUE(change.has_value()) << change.error().chain_text();
    return change.value_or(SubnetOfferChange{});
  }

  std::vector<proto::SubnetOffer> listed() {
    base::Result<std::vector<proto::SubnetOffer>> offers = list_subnet_offers(store_, OFFICE);
    EXPECT_TRUE(offers.has_value()) << offers.error().chain_text();
    return offers.value_or(std::vector<proto::SubnetOffer>{});
  }

  // Takes no network, unlike the call for subnets. In the result the first value says whether
  // anything changed, the second whether the offer meets an earlier refusal.
  ExitOfferChange exit(const proto::EndpointId& machine, ExitOffering offering,
                       std::uint64_t now_ms) {
    base::Result<ExitOfferChange> change = set_exit_offer(store_, machine, offering, now_ms);
    EXPECT_TRUE(change.has_value()) << change.error().chain_text();
    return change.value_or(ExitOfferChange{});
  }
};

TEST_F(OffersStoreTest, SubnetsAreStoredInTheirTextForm) {
  // The bytes not given are zero, so this is fd12:3400::/48. In the stored text a single IPv4
  // address such as PRINTER goes without its /32.
  const Subnet v6{proto::Ipv6Address{{0xfd, 0x12, 0x34}}, 48};
  offer(GATEWAY, {LAN, PRINTER, v6}, 10);
  EXPECT_EQ(db_.execAndGet("SELECT group_concat(subnet, ' ') FROM (SELECT subnet FROM "
                           "subnet_offers ORDER BY subnet)")
                .getString(),
            "10.1.0.0/24 10.1.0.9 fd12:3400::/48");

  // A row that does not read is left out, logged once for each read, and the others are
  // still served: one machine's bad row once made the whole network's list fail.
  transport::testing::init_test_logging();
  // Lets warnings through for the subnet target alone, so that warnings from elsewhere do not get
  // into the captured output.
  base::log::init(
      base::log::LogSetup{"error,quorvel_control::subnet=warn", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
  struct Case {
    const char* stored;
    // The subnet as the log line shows it; empty when the row reads.
    std::string logged;
  };
  // The first text reads, although the store itself writes this address without /32. The others
  // fail by a length over 32 or over 128, a missing length, a stray letter, and a line break that
  // the log must show as a backslash and an n.
  const Case cases[] = {{"10.1.0.9/32", ""},
                        {"10.1.0.0/33", R"("10.1.0.0/33")"},
                        {"fd12:3400::/129", R"("fd12:3400::/129")"},
                        {"10.1.0.0/", R"("10.1.0.0/")"},
                        {"10.1.0.0/2x", R"("10.1.0.0/2x")"},
                        {"printer\n2026-12-27T21:00:00.000Z WARN quorvel_control: forged",
                         R"("printer\n2026-12-27T21:00:00.000Z WARN quorvel_control: forged")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Overwrites the same row, LAN's, in each round, so the cases do not add up: there are three
    // rows throughout, and at most one of them does not read.
    SQLite::Statement update(db_, "UPDATE subnet_offers SET subnet = ?1 WHERE rowid = "
                                  "(SELECT MIN(rowid) FROM subnet_offers)");
    update.bind(1, c.stored);
    update.exec();
    ::testing::internal::CaptureStderr();
    const std::vector<proto::SubnetOffer> offers = listed();
    // Ends the capture before the continue below, since a second one may not start while the first
    // is open.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::ranges::any_of(
        offers, [](const proto::SubnetOffer& o) { return o.subnet == PRINTER; }));
    if (c.logged.empty()) {
      // The changed row now reads as PRINTER too, so PRINTER is in the list twice.
      EXPECT_EQ(offers.size(), 3u);
      EXPECT_EQ(log, "");
      continue;
    }
    // The printer's own row and the IPv6 one.
    EXPECT_EQ(offers.size(), 2u);
    // A single line break shows both that there was one message and that the break inside the last
    // stored text did not start a line of its own.
    EXPECT_EQ(std::ranges::count(log, '\n'), 1) << log;
    EXPECT_NE(log.find(" WARN quorvel_control::subnet: a stored subnet offer does not read and is "
                       "left out machine=" +
                       GATEWAY.short_id() + " subnet=" + c.logged + "\n"),
              std::string::npos)
        << log;
  }
  // Replaces the filter set above, so that it does not stay in force after this test.
  base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
}

TEST_F(OffersStoreTest, ANoOutlivesTheWithdrawalOfTheOffer) {
  // LAN is given twice but reported as added once.
  EXPECT_EQ(offer(GATEWAY, {LAN, LAB, LAN}, 100), (SubnetOfferChange{{LAN, LAB}, {}}));
  EXPECT_EQ(refuse_subnet_offer(store_, OFFICE, GATEWAY, LAN), base::Result<bool>(true));
  // Refused already, of another network, or not offered: nothing changes.
  EXPECT_EQ(refuse_subnet_offer(store_, OFFICE, GATEWAY, LAN), base::Result<bool>(false));
  EXPECT_EQ(refuse_subnet_offer(store_, HOME, GATEWAY, LAB), base::Result<bool>(false));
  // PRINTER lies inside the offered LAN, but a refusal needs the exact subnet.
  EXPECT_EQ(refuse_subnet_offer(store_, OFFICE, GATEWAY, PRINTER), base::Result<bool>(false));

  // Withdrawn: the refused row stays behind unlisted, the other one goes.
  EXPECT_EQ(offer(GATEWAY, {}, 200), (SubnetOfferChange{{}, {LAN, LAB}}));
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(count_rows("subnet_offers"), 1);
  EXPECT_EQ(refuse_subnet_offer(store_, OFFICE, GATEWAY, LAN), base::Result<bool>(false));

  // Offered again: added, still refused, first time kept.
  EXPECT_EQ(offer(GATEWAY, {LAN}, 300), (SubnetOfferChange{{LAN}, {}}));
  // The time is 100, that of the first offer, because the row kept for the refusal is used again.
  EXPECT_EQ(listed(), (std::vector<proto::SubnetOffer>{{GATEWAY, LAN, 100, true}}));

  // The same list again changes nothing.
  EXPECT_EQ(offer(GATEWAY, {LAN}, 400), SubnetOfferChange{});
}

TEST_F(OffersStoreTest, ListsHoldOfferedSubnetsOfTheNetworkInOrder) {
  offer(ROUTER, {LAB}, 50);
  offer(GATEWAY, {PRINTER, LAN}, 50);
  // Repeats PRINTER and LAN, which keep their time of 50; only LAB is new and gets 60.
  offer(GATEWAY, {PRINTER, LAN, LAB}, 60);
  ASSERT_TRUE(set_subnet_offers(store_, HOME, NAS, {LAN}, 10).has_value());
  // The time of the first offer decides, so GATEWAY's LAB stands last. Within 50, GATEWAY's
  // subnets come before ROUTER's although ROUTER offered earlier, and LAN before PRINTER although
  // it was given after it. The offer of NAS would lead with its time of 10, but it belongs to
  // another network.
  EXPECT_EQ(listed(), (std::vector<proto::SubnetOffer>{{GATEWAY, LAN, 50, false},
                                                       {GATEWAY, PRINTER, 50, false},
                                                       {ROUTER, LAB, 50, false},
                                                       {GATEWAY, LAB, 60, false}}));

  remove_device(GATEWAY);
  EXPECT_EQ(listed(), (std::vector<proto::SubnetOffer>{{ROUTER, LAB, 50, false}}));
  // The rows of ROUTER and of NAS, the latter not in the office's list.
  EXPECT_EQ(count_rows("subnet_offers"), 2);
}

TEST_F(OffersStoreTest, ExitOffersReportChangesAndEarlierRefusals) {
  struct Step {
    const char* name;
    const proto::EndpointId& machine;
    ExitOffering offering;
    ExitOfferChange want;
  };
  const Step before_refusal[] = {
      {"withdrawing what was never offered", ROUTER, ExitOffering::Withdraw, {false, false}},
      {"a first offer", GATEWAY, ExitOffering::Offer, {true, false}},
      {"the same offer again", GATEWAY, ExitOffering::Offer, {false, false}},
      {"another machine's offer", ROUTER, ExitOffering::Offer, {true, false}},
  };
  for (const Step& step : before_refusal) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(exit(step.machine, step.offering, 100), step.want);
  }
  // HOME is not GATEWAY's network, so there is nothing to refuse and the offer stays open for the
  // next line.
  EXPECT_EQ(refuse_exit_offer(store_, HOME, GATEWAY), base::Result<bool>(false));
  EXPECT_EQ(refuse_exit_offer(store_, OFFICE, GATEWAY), base::Result<bool>(true));
  EXPECT_EQ(refuse_exit_offer(store_, OFFICE, GATEWAY), base::Result<bool>(false));

  // The refusal outlives the withdrawal: the third step reports a change and, with it, the earlier
  // refusal.
  const Step after_refusal[] = {
      {"offering a refused offer again", GATEWAY, ExitOffering::Offer, {false, true}},
      {"withdrawing the refused offer", GATEWAY, ExitOffering::Withdraw, {true, false}},
      {"offering it once more", GATEWAY, ExitOffering::Offer, {true, true}},
      {"withdrawing an offer never refused", ROUTER, ExitOffering::Withdraw, {true, false}},
  };
  for (const Step& step : after_refusal) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(exit(step.machine, step.offering, 200), step.want);
  }

  base::Result<std::vector<proto::ExitOffer>> exits = list_exit_offers(store_, OFFICE);
  ASSERT_TRUE(exits.has_value());
  // GATEWAY keeps 100 although it was offered again at 200. ROUTER's offer was never refused, so
  // its withdrawal left no row.
  EXPECT_EQ(*exits, (std::vector<proto::ExitOffer>{{GATEWAY, 100, true}}));
  EXPECT_EQ(count_rows("exit_offers"), 1);
}

} // namespace
} // namespace quorvel::control
