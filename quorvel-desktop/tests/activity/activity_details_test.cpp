/*
 * Checks the rows that describe one activity record, the text copied from them and the panel that
 * draws them. The rows have a fixed order: time, who and where, then those of the event, then the
 * record's place in its chain. Table cases compare the event's part alone, and other tests look at
 * the two ends. The last test draws the panel without a window and compares colours, positions and
 * the clipboard with the same rows.
 */
#include "quorvel/desktop/activity/activity_details.h"

#include "activity_fixture.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/hex.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace activity_fixture;
using E = proto::AuditEvent;

using Rows = std::vector<std::pair<std::string_view, std::string>>;

// The event rows alone: after "Machine", before "Record".
Rows event_rows(const ActivityItem& it) {
  const std::vector<DetailRow> rows = detail_rows_of_item(it, {});
  Rows out;
  bool inside = false;
  for (const DetailRow& row : rows) {
    if (row.label == "Record") {
      break;
    }
    // The flag is tested before it is set for the current row, so the "Machine" row itself is left
    // out and collecting starts with the row after it.
    if (inside) {
      // The label is stored as a view and outlives the rows it is read from, so it must refer to
      // text that lasts longer than they do, such as a literal.
      out.emplace_back(row.label, row.value);
    }
    inside = inside || row.label == "Machine";
  }
  return out;
}

// Builds a0, a1 and so on, so a row's text shows which argument it came from.
std::vector<std::string> args(std::size_t n) {
  std::vector<std::string> argv;
  for (std::size_t i = 0; i < n; ++i) {
    argv.push_back("a" + std::to_string(i));
  }
  return argv;
}

TEST(ActivityDetailRows, EachKindOfRecordHasItsRows) {
  // An IPv6 address with a port, to show that the brackets are kept in the "Address" row.
  const auto to = *base::SocketAddress::parse("[fd00::5]:53");
  struct Case {
    std::string_view name;
    E event;
    Rows rows;
  };
  // Rows without content are left out or worded: a command without a program has no "Program" row,
  // while a missing folder reads "Not given". Further arguments have an empty label under the
  // first. A download from byte 0 has no "Resumed at" row. Its sizes step by 1000, and the unit is
  // chosen before rounding, so 999 999 is 1000.0 KB and not 1.0 MB; TB is the largest unit, so
  // 10^18 is 1000000.0 TB. An upload's size stays in plain bytes.
  const Case cases[] = {
      {"rejected",
       E{E::Rejected{}},
       {{"Reason", "No access rule lets this device use the machine"}}},
      {"denied",
       E{E::Denied{proto::Permission::Usb, "usb 1-4"}},
       {{"Request", "usb 1-4"}, {"Needs", "Use USB devices"}}},
      {"exec without folder",
       E{E::Exec{{"ls", "-l", "my dir"}, std::nullopt, ok()}},
       {{"Program", "ls"},
        {"Arguments", "-l"},
        {"", "my dir"},
        {"Folder", "Not given"},
        {"Outcome", "ok"}}},
      {"exec of nothing",
       E{E::Exec{{}, "/srv", refused("no")}},
       {{"Folder", "/srv"}, {"Outcome", "refused: no"}}},
      {"shell start",
       E{E::ShellStart{"s1", "bash", failed("pty")}},
       {{"Program", "bash"}, {"Session", "s1"}, {"Outcome", "failed: pty"}}},
      {"shell attach", E{E::ShellAttach{"s1"}}, {{"Session", "s1"}}},
      {"shell end", E{E::ShellEnd{"s1", "exited"}}, {{"Session", "s1"}, {"Reason", "exited"}}},
      {"stat", E{E::Stat{"/etc", ok("exit 0")}}, {{"Path", "/etc"}, {"Outcome", "exit 0"}}},
      {"list", E{E::List{"/", ok("3 entries")}}, {{"Path", "/"}, {"Outcome", "3 entries"}}},
      {"download from the start",
       E{E::Download{"/a", 0, ok()}},
       {{"Path", "/a"}, {"Outcome", "ok"}}},
      {"download resumed at 999",
       E{E::Download{"/a", 999, ok()}},
       {{"Path", "/a"}, {"Resumed at", "999 B"}, {"Outcome", "ok"}}},
      {"download resumed at 1000",
       E{E::Download{"/a", 1000, ok()}},
       {{"Path", "/a"}, {"Resumed at", "1.0 KB"}, {"Outcome", "ok"}}},
      {"download resumed at 999 999",
       E{E::Download{"/a", 999'999, ok()}},
       {{"Path", "/a"}, {"Resumed at", "1000.0 KB"}, {"Outcome", "ok"}}},
      {"download resumed at 10^18",
       E{E::Download{"/a", 1'000'000'000'000'000'000, ok()}},
       {{"Path", "/a"}, {"Resumed at", "1000000.0 TB"}, {"Outcome", "ok"}}},
      {"upload",
       E{E::Upload{"/u", 1024, ok()}},
       {{"Path", "/u"}, {"Size", "1024 bytes"}, {"Outcome", "ok"}}},
      {"revoked", E{E::Revoked{2}}, {{"Shells stopped", "2"}}},
      {"control", E{E::Control{"set the name"}}, {{"Change", "set the name"}}},
      {"rejected more", E{E::RejectedMore{4, 2}}, {{"Connections", "4"}, {"Devices", "2"}}},
      {"screen watched",
       E{E::ScreenStart{"s2", true, ok()}},
       {{"Mouse and keyboard", "Not used"}, {"Session", "s2"}, {"Outcome", "ok"}}},
      {"screen used",
       E{E::ScreenStart{"s2", false, ok()}},
       {{"Mouse and keyboard", "Used"}, {"Session", "s2"}, {"Outcome", "ok"}}},
      {"screen end", E{E::ScreenEnd{"s2", "closed"}}, {{"Session", "s2"}, {"Reason", "closed"}}},
      {"port open", E{E::PortOpen{22, ok()}}, {{"Port", "22"}, {"Outcome", "ok"}}},
      {"port close",
       E{E::PortClose{22, 3, 10, 20, "done"}},
       {{"Port", "22"},
        {"Connections", "3"},
        {"To the machine", "10 bytes"},
        {"From it", "20 bytes"},
        {"Reason", "done"}}},
      {"network use", E{E::NetworkUse{53, true, ok()}}, {{"Port", "53 (UDP)"}, {"Outcome", "ok"}}},
      {"network end",
       E{E::NetworkEnd{1, 2, 3, "left"}},
       {{"Conversations", "1"},
        {"To the machine", "2 bytes"},
        {"From it", "3 bytes"},
        {"Reason", "left"}}},
      {"subnet use",
       E{E::SubnetUse{to, true, ok()}},
       {{"Address", "UDP [fd00::5]:53"}, {"Outcome", "ok"}}},
      {"subnet end",
       E{E::SubnetEnd{to, false, 1, 2, 3}},
       {{"Address", "[fd00::5]:53"},
        {"Conversations", "1"},
        {"Sent to it", "2 bytes"},
        {"From it", "3 bytes"}}},
      {"serial open",
       E{E::DeviceOpen{"/dev/ttyS0", ok()}},
       {{"Serial port", "/dev/ttyS0"}, {"Outcome", "ok"}}},
      {"serial close",
       E{E::DeviceClose{"/dev/ttyS0", 1, 2, "closed"}},
       {{"Serial port", "/dev/ttyS0"},
        {"To the port", "1 bytes"},
        {"From it", "2 bytes"},
        {"Reason", "closed"}}},
      {"exit use",
       E{E::ExitUse{ok()}},
       {{"Through", "This machine, to the internet"}, {"Outcome", "ok"}}},
      {"exit end",
       E{E::ExitEnd{1, 2, 3}},
       {{"Conversations", "1"}, {"To the internet", "2 bytes"}, {"From it", "3 bytes"}}},
      {"usb import",
       E{E::UsbImport{"1-4", "Keyboard", ok()}},
       {{"USB device", "1-4 (Keyboard)"}, {"Outcome", "ok"}}},
      {"usb import unnamed",
       E{E::UsbImport{"1-4", "", ok()}},
       {{"USB device", "1-4"}, {"Outcome", "ok"}}},
      {"usb release",
       E{E::UsbRelease{"1-4", 1, 2, "gone"}},
       {{"USB device", "1-4"},
        {"To the device", "1 bytes"},
        {"From it", "2 bytes"},
        {"Reason", "gone"}}},
      {"run-as password",
       E{E::RunAsPassword{"svc", ok()}},
       {{"Commands run as", "svc"}, {"Outcome", "ok"}}},
  };
  for (const Case& c : cases) {
    // The name is a view, so it is turned into a string for the trace.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(event_rows(item_of(c.event)), c.rows);
  }
}

// The limit counts the program as well: 12 words are listed one by one, 13 are joined into one
// line.
TEST(ActivityDetailRows, TwelveArgumentsAreRowsAndThirteenOneCommandLine) {
  const Rows twelve = event_rows(item_of(E{E::Exec{args(12), std::nullopt, ok()}}));
  // One program, eleven arguments, the folder and the outcome make 14 rows.
  ASSERT_EQ(twelve.size(), 14u);
  EXPECT_EQ(twelve[0], (std::pair<std::string_view, std::string>{"Program", "a0"}));
  EXPECT_EQ(twelve[1], (std::pair<std::string_view, std::string>{"Arguments", "a1"}));
  // The argument rows are 1 to 11; the first carries the label and the other ten none.
  for (std::size_t i = 2; i < 12; ++i) {
    EXPECT_EQ(twelve[i].first, "");
  }
  std::vector<std::string> thirteen_args = args(12);
  // The thirteenth word holds an apostrophe, so the case also covers the quoting of the joined
  // line.
  thirteen_args.push_back("it's");
  const Rows thirteen = event_rows(item_of(E{E::Exec{thirteen_args, std::nullopt, ok()}}));
  ASSERT_EQ(thirteen.size(), 3u);
  EXPECT_EQ(thirteen[0].first, "Command");
  // Within single quotes a shell can't escape an apostrophe, so the quotes are closed, an escaped
  // apostrophe is put in and they are opened again. Words that need no quoting stay bare.
  EXPECT_EQ(thirteen[0].second, "a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 'it'\\''s'");
}

TEST(ActivityDetailRows, TheHeadNamesTimeWhoAndWhere) {
  ActivityItem it = item_of(E{E::Rejected{}});
  // The record's own time gives the UTC part, down to the millisecond. The local part is printed
  // from local_time, whose last number is the offset in seconds: 3600 becomes +01:00.
  it.entry.signed_record.record.time_ms = 1'772'543'107'042;
  it.local_time = {2026, 3, 3, 14, 5, 7, 3600};
  it.entry.signed_record.record.peer = endpoint(0xab);
  it.device_name = "laptop";
  it.person_key = "ada@example.com";
  const std::vector<proto::User> people = {person("ada@example.com", " Ada ")};
  const std::vector<DetailRow> rows = detail_rows_of_item(it, people);
  // The rows are read by index below, so a shorter list must end the test here.
  ASSERT_GE(rows.size(), 5u);
  EXPECT_EQ(rows[0],
            (DetailRow{"Time", "3 March 2026 14:05:07 +01:00 (2026-03-03 13:05:07.042 UTC)"}));
  EXPECT_EQ(rows[1], (DetailRow{"Person", "Ada, ada@example.com"}));
  EXPECT_EQ(rows[2], (DetailRow{"Device", "laptop"}));
  EXPECT_EQ(rows[3], (DetailRow{"Device ID", base::to_hex(endpoint(0xab).view())}));
  EXPECT_EQ(rows[4], (DetailRow{"Machine", "build-01"}));

  // West of UTC, and a person known only by the key.
  it.local_time = {2026, 3, 3, 8, 5, 7, -5 * 3600 - 30 * 60};
  // The device's name is still set on the item, but this flag makes its row disappear, and the id
  // moves up to index 2.
  it.peer_unknown = true;
  const std::vector<DetailRow> pending = detail_rows_of_item(it, {});
  // The offset of -19800 seconds is 5 hours and 30 minutes, with one minus sign for both parts.
  EXPECT_EQ(pending[0].value, "3 March 2026 08:05:07 -05:30 (2026-03-03 13:05:07.042 UTC)");
  EXPECT_EQ(pending[1], (DetailRow{"Person", "ada@example.com"}));
  // Names pending: no "Device", still its id.
  EXPECT_EQ(pending[2].label, "Device ID");

  // A name that only repeats the email, or is blank, adds nothing, so the email stands alone.
  const std::vector<proto::User> named_as_key = {person("ada@example.com", "ada@example.com")};
  EXPECT_EQ(detail_rows_of_item(it, named_as_key)[1].value, "ada@example.com");
  const std::vector<proto::User> blank = {person("ada@example.com", "  ")};
  EXPECT_EQ(detail_rows_of_item(it, blank)[1].value, "ada@example.com");

  // Without a machine as its source the record is the control plane's own. It names no peer
  // either, so "Machine" follows directly on the time.
  const ActivityItem control = item_of(E{E::Control{"set"}}, std::nullopt);
  const std::vector<DetailRow> control_rows = detail_rows_of_item(control, {});
  EXPECT_EQ(control_rows[1], (DetailRow{"Machine", "Control plane"}));
}

TEST(ActivityDetailRows, TheRecordsPlaceInItsChainCloseTheRows) {
  ActivityItem it = item_of(E{E::ShellAttach{"s"}});
  // A reference into the item, so later changes to the record show the next time the rows are
  // made.
  proto::AuditRecord& record = it.entry.signed_record.record;
  record.log = 123'456'789;
  record.seq = 17;
  record.prev.fill(0x5c);
  std::vector<DetailRow> rows = detail_rows_of_item(it, {});
  ASSERT_GE(rows.size(), 4u);
  // Views the last four rows, which the check above makes sure exist. It must not be used once
  // rows is assigned again below.
  const std::span<const DetailRow> last(rows.end() - 4, rows.end());
  // The log number is written as 16 hex digits with leading zeros: 123456789 is 75bcd15. The
  // sequence number stays decimal.
  EXPECT_EQ(last[0], (DetailRow{"Record", "17 in log 00000000075bcd15"}));
  EXPECT_EQ(last[1], (DetailRow{"Hash", base::to_hex(proto::hash_audit_record(record))}));
  EXPECT_EQ(last[2], (DetailRow{"Previous", base::to_hex(record.prev)}));
  EXPECT_EQ(last[3], (DetailRow{"Signature", "Valid"}));

  // The first record has no predecessor. The sequence number decides this, for the bytes of prev
  // are still filled from above.
  record.seq = 1;
  it.signature_ok = false;
  rows = detail_rows_of_item(it, {});
  EXPECT_EQ(rows[rows.size() - 2], (DetailRow{"Previous", "None, this is the first record"}));
  EXPECT_EQ(rows.back(), (DetailRow{"Signature", "Does not match"}));
}

// Every row becomes "label: value" on a line of its own. The second argument has an empty label,
// so its line begins with the colon, and the last line has no line break after it.
TEST(ActivityDetailRows, CopiedDetailsAreTheRowsAsLines) {
  ActivityItem it = item_of(E{E::Exec{{"one", "two", "three"}, std::nullopt, ok()}});
  const std::vector<DetailRow> rows = detail_rows_of_item(it, {});
  const std::string text = copied_details(rows);
  EXPECT_TRUE(text.starts_with("Time: "));
  EXPECT_NE(text.find("\nMachine: build-01\nProgram: one\nArguments: two\n: three\nFolder: Not "
                      "given\nOutcome: ok\nRecord: 2 in log 0000000000000001\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\nSignature: Valid"));
}

// Text that was not drawn gives the transparent colour, so a comparison with a real colour fails
// in the normal way and no empty optional is read.
kit::Colour colour_of(const testing::HeadlessUi& ui, const std::string& text) {
  const auto found = ui.find_text(text);
  return found ? found->colour : kit::TRANSPARENT;
}

TEST(ActivityDetailPanel, ShowsTheProblemTheRowsAndCopiesThem) {
  testing::HeadlessUi ui({700, 900});
  ActivityItem it = item_of(E{E::Exec{{"one", "two", "three"}, std::nullopt, ok()}});
  std::optional<RecordProblem> problem = RecordProblem{"The signature does not match", true};
  it.signature_ok = false;
  // The page captures by reference, so changing the item or the problem between frames is enough
  // to show the panel in a new state.
  auto page = [&] {
    show_activity_detail(it, {}, problem);
  };
  ui.frame(page);
  // Colours are compared as text, which makes a failed check readable.
  EXPECT_EQ(kit::to_string(colour_of(ui, "The signature does not match")),
            kit::to_string(kit::RED));
  EXPECT_EQ(kit::to_string(colour_of(ui, "Does not match")), kit::to_string(kit::RED));
  // The label column is grey, the values in the text colour.
  EXPECT_EQ(kit::to_string(colour_of(ui, "Program")), kit::to_string(kit::MUTED));
  EXPECT_EQ(kit::to_string(colour_of(ui, "three")), kit::to_string(kit::TEXT));
  const auto label = ui.find_text("Program");
  const auto value = ui.find_text("one");
  ASSERT_TRUE(label && value);
  // Measures from the left edge of the label to that of its value, which is the width of the label
  // column; half a pixel is allowed for rounding.
  EXPECT_NEAR(value->min.x - label->min.x, 104.0f, 0.5f);

  ASSERT_TRUE(ui.click_text("Copy details", page));
  // The rows are made again with the same empty list of people as the panel was given, since
  // another list could change the "Person" row.
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), copied_details(detail_rows_of_item(it, {})));

  // A problem other than the signature's, on a record whose signature holds: amber; and the
  // verdict's row is green.
  it.signature_ok = true;
  problem = RecordProblem{"records 5 to 9 are missing", false};
  ui.frame(page);
  EXPECT_EQ(kit::to_string(colour_of(ui, "records 5 to 9 are missing")),
            kit::to_string(kit::AMBER));
  EXPECT_EQ(kit::to_string(colour_of(ui, "Valid")), kit::to_string(kit::GREEN));

  // Without a problem the rows come first.
  problem.reset();
  ui.frame(page);
  // Finding "Time" proves that the panel was drawn, so the missing problem text below is not due
  // to an empty frame.
  const auto time_label = ui.find_text("Time");
  ASSERT_TRUE(time_label);
  EXPECT_FALSE(ui.find_text("records 5 to 9 are missing"));
}

} // namespace
} // namespace quorvel::desktop
