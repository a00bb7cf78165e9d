/*
 * Checks the store functions for HTTPS certificates and serving reports directly on the database,
 * with no server between. A machine has one row holding its open ask and the certificates last
 * given, and a separate table holds its latest serving report. Tests write through the store
 * functions or as raw SQL and read back through the store, so they also cover rows that the
 * functions would not write themselves.
 */
#include "quorvel/control/https/https.h"

#include "../network_fixture.h"

#include "quorvel/proto/codec.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

namespace quorvel::control::https_test {
namespace {

using testing::device_id;
using testing::HOME;
using testing::OFFICE;

using Certificates = std::vector<std::vector<std::uint8_t>>;

const proto::EndpointId WEB = device_id(1);
const proto::EndpointId DB = device_id(2);
const proto::EndpointId ADMIN = device_id(9);

// Two asks for the same machine differ only in time_ms, so a comparison tells an older ask from a
// newer one.
proto::SignedAsk ask_of(const proto::EndpointId& machine, std::uint64_t time_ms) {
  proto::SignedAsk ask;
  ask.ask.machine = machine;
  ask.ask.time_ms = time_ms;
  ask.ask.wants = {proto::Want{{"web.office.qv"}, {0x30, 0x01}}};
  ask.signature = std::vector<std::uint8_t>(64, 0x5a);
  return ask;
}

// Sets up two machines in OFFICE and one in HOME, so that lists of OFFICE have a machine to leave
// out.
class HttpsStoreTest : public testing::NetworkStoreTest {
protected:
  HttpsStoreTest() {
    // web comes before db both in order of adding and by number, so a list that starts with db can
    // only be sorted by name.
    add_device(WEB, OFFICE, "web");
    add_device(DB, OFFICE, "db");
    add_device(device_id(3), HOME, "nas");
  }

  // A missing row fails the test and gives an empty Entry, so callers can compare fields directly.
  proto::Entry row_of(const proto::EndpointId& machine) {
    base::Result<std::optional<proto::Entry>> row = get_https_row(store_, machine);
    EXPECT_TRUE(row.has_value()) << row.error().chain_text();
    EXPECT_TRUE(row->has_value());
    return row->value_or(proto::Entry{});
  }

  // Writes the columns of a row as a damaged or older file could hold them.
  void write_raw_row(const std::string& values) {
    // The values are spliced in as SQL, so a caller can pass a subquery or zeroblob. OR REPLACE
    // lets each case overwrite the row of the one before.
    db_.exec("INSERT OR REPLACE INTO https (device, ask, certs, given_ms, given_by) VALUES (" +
             values + ")");
  }
};

// An answer whose time equals that of the open ask stores the certificates, removes the ask and
// returns it.
TEST_F(HttpsStoreTest, CertificatesForTheOpenAskCloseIt) {
  const proto::SignedAsk ask = ask_of(WEB, 1000);
  ASSERT_TRUE(put_https_ask(store_, ask).has_value());
  EXPECT_EQ(row_of(WEB).ask, ask);

  // Two certificates of different lengths show that their order and boundaries are kept.
  const Certificates certs = {{1, 2, 3}, {4}};
  base::Result<std::optional<proto::SignedAsk>> answered =
      give_https_certs(store_, WEB, 1000, certs, ADMIN, 2000);
  ASSERT_TRUE(answered.has_value()) << answered.error().chain_text();
  EXPECT_EQ(*answered, ask);

  const proto::Entry entry = row_of(WEB);
  EXPECT_EQ(entry.machine, WEB);
  EXPECT_FALSE(entry.ask.has_value());
  EXPECT_EQ(entry.certs, certs);
  // The time of giving is the last argument, 2000, not the ask's 1000.
  EXPECT_EQ(entry.given_ms, 2000u);
  EXPECT_EQ(entry.given_by, ADMIN);
}

TEST_F(HttpsStoreTest, ANewerAskSurvivesTheAnswerToAnOlderOne) {
  ASSERT_TRUE(put_https_ask(store_, ask_of(WEB, 1000)).has_value());
  const Certificates first = {{1}};
  ASSERT_TRUE(give_https_certs(store_, WEB, 1000, first, ADMIN, 1500).has_value());

  // The second ask replaces the first and keeps what was given for it.
  const proto::SignedAsk newer = ask_of(WEB, 3000);
  ASSERT_TRUE(put_https_ask(store_, newer).has_value());
  proto::Entry entry = row_of(WEB);
  EXPECT_EQ(entry.ask, newer);
  EXPECT_EQ(entry.certs, first);

  // Certificates made for the first ask arrive late: given, but the newer ask stays open.
  const Certificates late = {{2}};
  base::Result<std::optional<proto::SignedAsk>> answered =
      give_https_certs(store_, WEB, 1000, late, ADMIN, 4000);
  ASSERT_TRUE(answered.has_value());
  // Success with an empty optional means that the certificates were stored but no ask was closed:
  // the answer names 1000, the open ask has 3000.
  EXPECT_FALSE(answered->has_value());
  entry = row_of(WEB);
  EXPECT_EQ(entry.ask, newer);
  // The late certificates replace the earlier ones even though they closed nothing.
  EXPECT_EQ(entry.certs, late);
}

TEST_F(HttpsStoreTest, CertificatesForAMachineThatNeverAskedMakeItsRow) {
  const Certificates certs = {{7, 7}};
  base::Result<std::optional<proto::SignedAsk>> answered =
      give_https_certs(store_, DB, 0, certs, ADMIN, 100);
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->has_value());
  // An Entry does not carry asked_ms, so it is read by SQL. The row just made is the only one in
  // the table.
  EXPECT_EQ(db_.execAndGet("SELECT asked_ms FROM https").getInt64(), 0);
  const proto::Entry entry = row_of(DB);
  EXPECT_FALSE(entry.ask.has_value());
  EXPECT_EQ(entry.certs, certs);
}

// One damaged column makes the whole read fail with a refusal that names the part at fault, while
// a negative time is tolerated.
TEST_F(HttpsStoreTest, RowsAreReadStrictly) {
  // An ask that decodes, written as an SQL blob literal, so that in its case only the certificates
  // are damaged.
  const std::string ask = "X'" + base::to_hex(proto::encode(ask_of(WEB, 5)).value()) + "'";
  struct Case {
    const char* name;
    std::string values;
    // Empty: the row reads.
    std::string refusal;
  };
  // Rows refer to a device by its id in the devices table, not by its endpoint id.
  const std::string id = "(SELECT id FROM devices WHERE name = 'web')";
  const Case cases[] = {
      {"nothing given", id + ", NULL, NULL, 0, NULL", ""},
      {"giver of 31 bytes", id + ", NULL, NULL, 0, zeroblob(31)", https_unreadable("a device")},
      {"the ask is reported before the giver", id + ", X'FF', NULL, 0, zeroblob(31)",
       https_unreadable("an ask")},
      {"damaged certificates", id + ", " + ask + ", X'05', 0, NULL",
       https_unreadable("a certificate")},
      {"negative time", id + ", NULL, NULL, -5, NULL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_raw_row(c.values);
    base::Result<std::optional<proto::Entry>> row = get_https_row(store_, WEB);
    // The list must agree with the single read: one unreadable row fails the whole list instead of
    // being skipped.
    base::Result<std::vector<proto::Entry>> listed = list_https_certs(store_, OFFICE);
    if (c.refusal.empty()) {
      ASSERT_TRUE(row.has_value()) << row.error().chain_text();
      // Also covers the case of time -5, which has to read as 0.
      EXPECT_EQ(**row, (proto::Entry{WEB, std::nullopt, {}, 0, std::nullopt}));
      ASSERT_TRUE(listed.has_value());
      EXPECT_EQ(listed->size(), 1u);
    } else {
      ASSERT_FALSE(row.has_value());
      EXPECT_EQ(testing::store_error_of(row.error()), StoreError::invalid(c.refusal));
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(testing::store_error_of(listed.error()), StoreError::invalid(c.refusal));
    }
  }

  // A column of the wrong type is the database's failure, not a refusal.
  write_raw_row(id + ", 'text', NULL, 0, NULL");
  base::Result<std::optional<proto::Entry>> row = get_https_row(store_, WEB);
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(testing::store_error_of(row.error()).is<StoreError::Db>());
}

TEST_F(HttpsStoreTest, ListsHoldTheNetworksMachinesByNameAndFollowRemovedDevices) {
  const proto::Serving serving{true, {proto::Served{{"app", "127.0.0.1:8080", {}}, true, {}}}, {}};
  // The HOME machine gets the same ask and report, so its absence from the OFFICE lists is due to
  // its network alone.
  for (const proto::EndpointId& machine : {WEB, DB, device_id(3)}) {
    ASSERT_TRUE(put_https_ask(store_, ask_of(machine, 10)).has_value());
    ASSERT_TRUE(put_https_serving(store_, machine, serving, 20).has_value());
  }
  // A second report replaces the first.
  proto::Serving stopped = serving;
  stopped.fronts.clear();
  stopped.problem = "the port is taken";
  ASSERT_TRUE(put_https_serving(store_, DB, stopped, 30).has_value());

  base::Result<std::vector<proto::Entry>> certs = list_https_certs(store_, OFFICE);
  ASSERT_TRUE(certs.has_value());
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].machine, DB);
  EXPECT_EQ((*certs)[1].machine, WEB);

  base::Result<std::vector<proto::MachineServing>> served = list_https_serving(store_, OFFICE);
  ASSERT_TRUE(served.has_value());
  // DB shows only its second report, of time 30, and comes before WEB by name.
  EXPECT_EQ(*served, (std::vector<proto::MachineServing>{{DB, stopped, 30}, {WEB, serving, 20}}));

  remove_device(WEB);
  // Of three rows in each table, removing WEB leaves those of DB and the HOME machine.
  EXPECT_EQ(count_rows("https"), 2);
  EXPECT_EQ(count_rows("https_serving"), 2);
  base::Result<std::optional<proto::Entry>> gone = get_https_row(store_, WEB);
  // A machine without a row is a successful read of nothing, not an error.
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

TEST_F(HttpsStoreTest, AnUnreadableServingReportFailsTheList) {
  ASSERT_TRUE(put_https_serving(store_, WEB, proto::Serving{}, 20).has_value());
  // The UPDATE has no WHERE because the table holds just this one row. The time of -1 stays in
  // place for the second half of the test.
  db_.exec("UPDATE https_serving SET serving = X'07', at_ms = -1");
  base::Result<std::vector<proto::MachineServing>> served = list_https_serving(store_, OFFICE);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(testing::store_error_of(served.error()),
            StoreError::invalid(https_unreadable("what a machine serves")));

  db_.exec("UPDATE https_serving SET serving = X'000000'");
  served = list_https_serving(store_, OFFICE);
  ASSERT_TRUE(served.has_value());
  // Now that the report decodes, the stored -1 reads as 0 and does not fail the list.
  EXPECT_EQ(served->front().at_ms, 0u);
}

} // namespace
} // namespace quorvel::control::https_test
