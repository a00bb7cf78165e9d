/*
 * Checks how a signed audit entry becomes an item for the activity page and how the matching
 * entries are exported to a CSV file. Entries are signed with fixed test keys, so a signature can
 * be tested against the right and the wrong machine. For the export a coroutine over an in-memory
 * log answers the page queries, and the test reads the written file back from a temporary folder.
 */
#include "quorvel/desktop/activity/activity_actions.h"

#include "quorvel/mesh/testing/rules_chain_builder.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using Event = proto::AuditEvent;

const mesh::SigningKeys& machine_keys() {
  static const mesh::SigningKeys keys = mesh::testing::device_keys(61);
  return keys;
}
const mesh::SigningKeys& other_keys() {
  static const mesh::SigningKeys keys = mesh::testing::device_keys(62);
  return keys;
}

// The id serves both as the entry's id and as the record's sequence number, and the log number is
// fixed at 7. The peer text sits on the entry, outside the signed record, which itself names no
// peer.
proto::AuditEntry signed_entry(std::uint64_t id, std::uint64_t time_ms, Event event,
                               std::optional<std::string> peer = std::nullopt) {
  proto::AuditEntry entry;
  entry.id = id;
  entry.source = "nas";
  entry.source_id = machine_keys().id();
  entry.peer = std::move(peer);
  entry.chain_ok = true;
  entry.signed_record.record = {7, id, time_ms, {}, std::nullopt, std::move(event)};
  // Signing comes after the record is complete, since the signature is made over the record as it
  // is at this point.
  auto sig = mesh::sign_activity_record(machine_keys(), entry.signed_record.record,
                                        mesh::AuditSignatureForm::Short);
  EXPECT_TRUE(sig);
  entry.signed_record.sig = *sig;
  return entry;
}

TEST(MakeActivityItem, WhoActedFromThePeerTextAndWhetherItIsSigned) {
  const proto::EndpointId control = other_keys().id();
  struct Case {
    std::optional<std::string> peer;
    std::optional<std::string> device;
    std::optional<std::string> person;
  };
  // The text splits into device and person only when the bracket is closed. "odd (name" has no
  // closing bracket, so all of it is the device's name.
  for (const Case& c : {
           Case{"laptop (ann@example.com)", "laptop", "ann@example.com"},
           Case{"laptop", "laptop", std::nullopt},
           Case{"odd (name", "odd (name", std::nullopt},
           Case{std::nullopt, std::nullopt, std::nullopt},
       }) {
    const ActivityItem item =
        make_activity_item(signed_entry(1, 0, {Event::ShellStart{}}, c.peer), control, {});
    EXPECT_EQ(item.device_name, c.device) << c.peer.value_or("(none)");
    EXPECT_EQ(item.person_key, c.person) << c.peer.value_or("(none)");
    EXPECT_TRUE(item.signature_ok);
    EXPECT_FALSE(item.peer_unknown);
  }
  // The search text is in lower case whatever the entry's spelling, and holds the peer and then
  // the source.
  const ActivityItem searched = make_activity_item(
      signed_entry(1, 0, {Event::ShellStart{}}, "Laptop (Ann@Example.com)"), control, {});
  EXPECT_NE(searched.search_text.find(" laptop (ann@example.com) nas"), std::string::npos)
      << searched.search_text;

  // The control plane names a device only by its id's beginning while it does not know it.
  proto::AuditEntry unknown = signed_entry(2, 0, {Event::Rejected{}});
  // The peer's text equals the first 12 characters of its id, which marks the name as not yet
  // known. Only that flag is checked on this entry, as its record is changed after signing.
  unknown.signed_record.record.peer = other_keys().id();
  unknown.peer = other_keys().id().to_string().substr(0, 12);
  EXPECT_TRUE(make_activity_item(unknown, control, {}).peer_unknown);

  // With signed rules, a record whose sent id is not the machine its source names is not
  // signed, however well the signature verifies under that id.
  const proto::AuditEntry entry = signed_entry(3, 0, {Event::Rejected{}});
  // The entry was signed with the machine's key, but these rules give nas another id. The loop
  // above passed no ids and accepted the same kind of signature.
  const mesh::RulesMachineIds rules{{"nas", other_keys().id()}};
  EXPECT_FALSE(make_activity_item(entry, control, rules).signature_ok);
  EXPECT_TRUE(
      make_activity_item(entry, control, mesh::RulesMachineIds{{"nas", machine_keys().id()}})
          .signature_ok);
}

boost::asio::awaitable<base::Result<proto::AuditPage>>
answer_ascending(std::shared_ptr<std::vector<proto::AuditEntry>> log, proto::AuditQuery query) {
  // Serves one page: entries with an id above query.after, up to query.limit of them. Without an
  // after it starts from 0, so id 1 is included. The log must be in rising order of id, or a
  // caller going on from the last id would skip entries.
  proto::AuditPage page;
  for (const proto::AuditEntry& entry : *log) {
    if (entry.id > query.after.value_or(0) && page.entries.size() < query.limit) {
      page.entries.push_back(entry);
    }
  }
  co_return page;
}

class ActivityExportTest : public ::testing::Test {
protected:
  ActivityExportInput input() {
    ActivityExportInput in;
    // The lambda itself is no coroutine; it calls one that takes the log and the query by value,
    // so both live in the coroutine's frame for as long as it is suspended.
    in.context.read = {{}, other_keys().id(), [log = log_](proto::AuditQuery query) {
                         return answer_ascending(log, query);
                       }};
    in.context.blocking = pool_.get_executor();
    in.folder = folder_.path();
    // Becomes part of the file's name, so it has to match the name that file_text opens.
    in.stamp = "20270101-120000";
    in.now_ms = 1'000'000;
    return in;
  }
  // The outer result is empty when the export did not finish. That case becomes the error "hung",
  // so a test fails with a text and not on an empty optional.
  base::Result<std::string> run(ActivityExportInput in) {
    auto result = transport::testing::run(io_, run_activity_export(std::move(in)));
    return result ? std::move(*result) : base::Result<std::string>(base::Error("hung"));
  }
  std::string file_text() {
    std::ifstream file(folder_.path() / "quorvel-activity-20270101-120000.csv", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  base::testing::TempFolder folder_;
  // Shared with the reader made in input, so a test can fill the log before or after that call.
  std::shared_ptr<std::vector<proto::AuditEntry>> log_ =
      std::make_shared<std::vector<proto::AuditEntry>>();
};

TEST_F(ActivityExportTest, SavesWhatMatchesNewestFirstAndSaysHowMany) {
  *log_ = {signed_entry(1, 10, {Event::ShellStart{}}, "laptop (ann@example.com)"),
           signed_entry(2, 30, {Event::Rejected{}}, "desk"),
           signed_entry(3, 20, {Event::ShellEnd{}}, "laptop (ann@example.com)")};
  // Entry 2 is no shell event and is filtered out; 1 and 3 remain, hence "2 records". Entry 3 is
  // exported although its id is above newest_id, so the export reads what the page did not hold.
  ActivityExportInput in = input();
  in.newest_id = 2; // the page holds up to 2; 3 came since
  in.filter.kind = ActivityKind::Shells;
  // A cell that begins with an equals sign would be run as a formula by a spreadsheet. The name is
  // therefore expected with an apostrophe in front and in quotes.
  in.people = {{.email = "ann@example.com", .name = "=SUM(A1)"}};
  // The entry itself says that its chain is fine; this failure for record 1 must override it in
  // the file.
  in.failures = {{1, "records 1..1 are missing"}};
  const auto saved = run(std::move(in));
  ASSERT_TRUE(saved) << saved.error().chain_text();
  const std::filesystem::path path = folder_.path() / "quorvel-activity-20270101-120000.csv";
  EXPECT_EQ(*saved, "2 records saved to " + path.string());
  const std::string text = file_text();
  // The three bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding. Lines end in CR LF.
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF"
                               "time_utc,person,email,device,machine,kind,event,signature_ok,"
                               "chain_ok,log,sequence,device_id,record_hash\r\n"));
  // Newest first (3 at 20 ms before 1 at 10 ms), the person's name made safe, the failed
  // record's chain false.
  const std::size_t third = text.find("1970-01-01T00:00:00.020Z,\"'=SUM(A1)\",ann@example.com,"
                                      "laptop,nas,shell,");
  const std::size_t first = text.find("1970-01-01T00:00:00.010Z,");
  ASSERT_NE(third, std::string::npos) << text;
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_LT(third, first);
  // Searching from first on passes over the row of record 3, which comes earlier. The log number 7
  // is written as 16 hex digits, and the device id is empty because the record names no peer.
  EXPECT_NE(text.find(",true,false,0000000000000007,1,,", first), std::string::npos) << text;
}

TEST_F(ActivityExportTest, NothingMatchingStillSavesTheHeaderAndNoFolderSavesNothing) {
  // The log is still empty, and that is a success: a file with the header alone.
  const auto none = run(input());
  ASSERT_TRUE(none) << none.error().chain_text();
  EXPECT_TRUE(none->starts_with("0 records saved to "));
  EXPECT_EQ(file_text(), "\xEF\xBB\xBF"
                         "time_utc,person,email,device,machine,kind,event,signature_ok,chain_ok,"
                         "log,sequence,device_id,record_hash\r\n");
  ActivityExportInput in = input();
  in.folder.reset();
  const auto failed = run(std::move(in));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain_text(), "there is no downloads folder on this computer");
}

} // namespace
} // namespace quorvel::desktop
