/*
 * Runs a table of admin requests against a database made to refuse inserts into audit, and checks
 * that a request whose record fails changes no row and announces nothing. Each case compares a
 * text dump of all tables taken before and after the answer. The refusal is then lifted, and one
 * request must go through whole.
 */
#include "quorvel/control/server/recorded_changes.h"

#include "../admin_requests_fixture.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvel::control {
namespace {

using proto::ControlRequest;

class RecordedChangesTest : public testing::AdminRequestsTest {
protected:
  // Every row of every table as text: what the requests leave behind.
  std::string stored_rows() {
    std::string text;
    // Sorted by name, so that two dumps of the same data list the tables in the same order.
    SQLite::Statement tables(db_,
                             "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (tables.executeStep()) {
      const std::string table = tables.getColumn(0).getString();
      SQLite::Statement rows(db_, "SELECT * FROM \"" + table + "\"");
      text += table + ":";
      while (rows.executeStep()) {
        for (int column = 0; column < rows.getColumnCount(); ++column) {
          text += rows.getColumn(column).getString() + "|";
        }
        text += ";";
      }
      text += "\n";
    }
    return text;
  }
};

// An admin's change whose activity record could not be written was stored and announced all the
// same, without its record.
TEST_F(RecordedChangesTest, AChangeWhoseRecordCannotBeWrittenIsNeitherStoredNorAnnounced) {
  struct Case {
    const char* name;
    ControlRequest request;
  };
  const Case cases[] = {
      {"removing a device", {ControlRequest::RemoveDevice{"bo-laptop"}}},
      {"approving a device", {ControlRequest::ApproveDevice{"cy-laptop"}}},
      {"tagging a device", {ControlRequest::SetTags{"build", {"web"}, {}}}},
      {"adding a person",
       {ControlRequest::AddUser{"dee@example.com", "Dee", proto::MemberRole::Member, 3600}}},
      {"removing a person", {ControlRequest::RemoveUser{"bo@example.com"}}},
      {"making a person admin",
       {ControlRequest::SetUserRole{"bo@example.com", proto::MemberRole::Admin}}},
      {"making a join key",
       {ControlRequest::CreateJoinKey{.kind = proto::DeviceKind::Agent, .valid_secs = 3600}}},
      {"setting the network's relays",
       {ControlRequest::SetRelays{{"https://relay.example/"}, false, true}}},
  };
  // RAISE(ABORT) undoes only the failing insert, not earlier statements of the same transaction:
  // what a request wrote before its record goes away only if the transaction is rolled back.
  exec("CREATE TRIGGER refuse_records BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT, 'disk "
       "full'); END");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case: all share one database, and a row that one case leaves behind must
    // not count against the next.
    const std::string before = stored_rows();
    auto answered = answer(ADA, c.request);
    EXPECT_FALSE(answered) << "answered " << (answered ? proto::control_reply_kind(*answered) : "");
    if (!answered) {
      EXPECT_EQ(answered.error().message, "control plane storage error");
    }
    EXPECT_EQ(stored_rows(), before);
    EXPECT_EQ(announced(), 0);
  }

  // The first case's request now succeeds, so the trigger alone caused its refusal. The single
  // record shows that the refused tries left none.
  exec("DROP TRIGGER refuse_records");
  EXPECT_TRUE(answer(ADA, {ControlRequest::RemoveDevice{"bo-laptop"}}));
  EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{"removed device bo-laptop"});
  EXPECT_EQ(announced(), 1);
}

} // namespace
} // namespace quorvel::control
