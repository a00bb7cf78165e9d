// The Activity page in the app's real window as an admin's device uses it against a running
// `quorvel_control run` and two `quorveld run` machines: the commands run and folders listed on
// them and a device turned away show under "Today" in their sentences, and the check of the
// whole log finds it intact. Then, with the control plane stopped, one stored record is changed
// by a byte and another deleted: after the restart the changed row carries the red mark, the
// check reports the signature and the gap, and "Show these records" lists them. The export's
// CSV is read back, and a shorter time to keep activity asks first. Pictures are saved as
// activity-<state>.png.

#include "admin_window_fixture.h"

#include "quorvel/base/testing/text_file.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

class ActivityPageTest : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    ada_.name_pictures_after("activity");
  }

  // `command` on `machine` from `device`, which the machine answered; false when it did not
  // (the test has failed then).
  bool asked(const Member& device, const Machine& machine, proto::AgentCommand command) {
    base::Result<proto::AgentReply> reply = ask_agent_when_allowed(device, machine, command);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().chain_text());
    return reply.has_value();
  }

  // The bytes of a stored record, as `control.db` keeps them.
  struct StoredRecord {
    std::int64_t id = 0;
    std::string source_name;
    std::vector<std::uint8_t> record;
  };

  static std::vector<StoredRecord> stored_records(SQLite::Database& database) {
    std::vector<StoredRecord> records;
    SQLite::Statement rows(database,
                           "SELECT id, COALESCE(source_name, ''), record FROM audit ORDER BY id");
    while (rows.executeStep()) {
      const SQLite::Column blob = rows.getColumn(2);
      const auto* bytes = static_cast<const std::uint8_t*>(blob.getBlob());
      records.push_back({rows.getColumn(0).getInt64(), rows.getColumn(1).getString(),
                         std::vector<std::uint8_t>(bytes, bytes + blob.getBytes())});
    }
    return records;
  }

  static bool holds(const StoredRecord& stored, std::string_view text) {
    return std::search(stored.record.begin(), stored.record.end(), text.begin(), text.end()) !=
           stored.record.end();
  }
};

TEST_F(ActivityPageTest, RecordsShowTodayAndTheCheckFindsAChangedAndADeletedRecord) {
  Member* phone = nullptr;
  std::filesystem::path downloads;
  // Before the app takes the laptop over, the admin's device runs commands and lists folders
  // on both machines, and a phone without access is turned away by one.
  ASSERT_TRUE(admin_app_on_new_network("activity", desktop::Page::Activity, [&](Member& laptop) {
    // The export goes to the downloads folder that the user-dirs file names.
    downloads = laptop.state / "Downloads";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(laptop.state / ".config");
    base::testing::write_text(laptop.state / ".config" / "user-dirs.dirs",
                              "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    Machine* nas = serving_machine("activity", "nas");
    Machine* pi = serving_machine("activity", "pi");
    if (nas == nullptr || pi == nullptr || !finds(laptop, *nas) || !finds(laptop, *pi)) {
      return false;
    }
    using proto::AgentCommand;
    if (!asked(laptop, *nas, AgentCommand{AgentCommand::Exec{{"/bin/echo", "hello from nas"}}}) ||
        !asked(laptop, *nas, AgentCommand{AgentCommand::List{nas->home.string()}}) ||
        !asked(laptop, *pi, AgentCommand{AgentCommand::Exec{{"/bin/echo", "first on pi"}}}) ||
        !asked(laptop, *pi, AgentCommand{AgentCommand::Exec{{"/bin/echo", "second on pi"}}}) ||
        !asked(laptop, *pi, AgentCommand{AgentCommand::List{pi->home.string()}})) {
      return false;
    }
    const std::optional<std::string> ticket = command({"key", "create", "activity"});
    phone = ticket ? joined(*ticket, "phone") : nullptr;
    if (phone == nullptr || !finds(*phone, *nas)) {
      return false;
    }
    base::Result<proto::AgentReply> refused =
        ask_agent(*phone, *nas, AgentCommand{AgentCommand::Info{}});
    EXPECT_FALSE(refused);
    return !refused;
  }));

  // Under "Today", in their sentences: the commands, the listings and the refusal.
  ASSERT_TRUE(ada_.shows("Today")) << ada_.texts_text();
  for (std::string_view text : {"hello from nas", "first on pi", "second on pi", "listed",
                                "tried to connect to", "without access to it"}) {
    EXPECT_TRUE(ada_.shows(text)) << text << "\n" << ada_.texts_text();
  }
  ada_.save_picture("list");

  // A row opens to its details: the command, the machine and a signature that matches.
  ASSERT_TRUE(ada_.click_text("/bin/echo 'hello from nas'")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Signature")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Valid")) << ada_.texts_text();
  ada_.save_picture("detail");
  ASSERT_TRUE(ada_.click_text("/bin/echo 'hello from nas'")) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("Valid")) << ada_.texts_text();

  // The whole log passes the check.
  ASSERT_TRUE(ada_.click("Verify log")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("The log is intact")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_icon_noted("Dismiss")) << ada_.labels_text();
  EXPECT_TRUE(ada_.stops_showing("The log is intact")) << ada_.texts_text();

  // With the control plane stopped, nas's command is changed by one byte and pi's second
  // command is deleted; then it serves again.
  plane_->server->signal(SIGTERM);
  ASSERT_EQ(plane_->server->wait_at_most(STOP_LIMIT), std::optional<int>(0))
      << plane_->server->err().text();
  {
    SQLite::Database database(db().string(), SQLite::OPEN_READWRITE);
    const std::vector<StoredRecord> records = stored_records(database);
    const auto changed = std::ranges::find_if(
        records, [](const StoredRecord& stored) { return holds(stored, "hello from nas"); });
    const auto deleted = std::ranges::find_if(
        records, [](const StoredRecord& stored) { return holds(stored, "second on pi"); });
    ASSERT_NE(changed, records.end());
    ASSERT_NE(deleted, records.end());
    std::vector<std::uint8_t> record = changed->record;
    constexpr std::string_view HELLO = "hello from nas";
    *std::search(record.begin(), record.end(), HELLO.begin(), HELLO.end()) = 'j';
    SQLite::Statement change(database, "UPDATE audit SET record = ? WHERE id = ?");
    change.bind(1, record.data(), static_cast<int>(record.size()));
    change.bind(2, changed->id);
    ASSERT_EQ(change.exec(), 1);
    SQLite::Statement removal(database, "DELETE FROM audit WHERE id = ?");
    removal.bind(1, deleted->id);
    ASSERT_EQ(removal.exec(), 1);
  }
  ASSERT_TRUE(start_server());

  // The check reports both: the signature that does not match and the missing record.
  ASSERT_TRUE(ada_.click("Verify log")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("The log failed the check: 2 problems")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("is missing")) << ada_.texts_text();
  ada_.save_picture("check");

  // The changed row: its changed command, the red mark and, hovered, why.
  ASSERT_TRUE(ada_.shows("jello from nas")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("/bin/echo 'jello from nas'")) << ada_.texts_text();
  EXPECT_TRUE(
      ada_.shows("The signature does not match. Someone changed this record after it was written."))
      << ada_.texts_text();
  ada_.save_picture("tampered");

  // "Show these records" keeps only the records the check found wrong.
  ASSERT_TRUE(ada_.click("Show these records")) << ada_.labels_text();
  EXPECT_TRUE(ada_.stops_showing("first on pi")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("jello from nas")) << ada_.texts_text();

  // The export: a CSV in the downloads folder, read back.
  ASSERT_TRUE(ada_.click_icon_noted("Clear filters")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("first on pi")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Export")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("records saved to")) << ada_.texts_text();
  // The file is whole once it has its name: it is written beside it and then renamed.
  std::vector<std::filesystem::path> exported;
  for (int look = 0; look < 600 && exported.empty(); ++look) {
    std::this_thread::sleep_for(100ms);
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
      if (entry.path().extension() == ".csv") {
        exported.push_back(entry.path());
      }
    }
  }
  ASSERT_EQ(exported.size(), 1U) << ada_.output();
  EXPECT_TRUE(exported[0].filename().string().starts_with("quorvel-activity-"));
  EXPECT_EQ(exported[0].extension(), ".csv");
  const std::string csv = base::testing::read_text(exported[0]);
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFtime_utc,person,email,device,machine,kind,event,"
                              "signature_ok,chain_ok,log,sequence,device_id,record_hash\r\n"))
      << csv;
  // Each record's line names its machine and says whether its signature matched and it passed
  // the check ("signature_ok,chain_ok").
  struct LineOf {
    std::string_view text;
    std::string_view machine;
    std::string_view checks;
    bool found = false;
  };
  LineOf wanted[] = {{"jello from nas", ",nas,", ",false,false,"},
                     {"first on pi", ",pi,", ",true,true,"}};
  std::size_t start = csv.find("\r\n") + 2;
  for (std::size_t end = csv.find("\r\n", start); end != std::string::npos;
       start = end + 2, end = csv.find("\r\n", start)) {
    const std::string line = csv.substr(start, end - start);
    // A quoted field holds no bare line break: every line ends where a record ends.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    for (LineOf& record : wanted) {
      if (line.find(record.text) != std::string::npos) {
        record.found = true;
        EXPECT_NE(line.find(record.machine), std::string::npos) << line;
        EXPECT_NE(line.find(record.checks), std::string::npos) << line;
      }
    }
  }
  for (const LineOf& record : wanted) {
    EXPECT_TRUE(record.found) << record.text << "\n" << csv;
  }
  EXPECT_TRUE(csv.ends_with("\r\n")) << csv;

  // A shorter time to keep activity asks first; Cancel leaves it, the yes changes it.
  const auto pick_30_days = [&] {
    return ada_.click_text("Keep forever") && ada_.click_text("Keep 30 days") &&
           ada_.shows("Keep activity for 30 days?");
  };
  ASSERT_TRUE(pick_30_days()) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Cancel")) << ada_.labels_text();
  EXPECT_TRUE(ada_.stops_showing("Keep activity for 30 days?")) << ada_.texts_text();
  ASSERT_TRUE(pick_30_days()) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Remove older activity")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("Activity is kept for 30 days")) << ada_.texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
