/*
 * Checks how audit records are turned into the sentences of the activity list. Small wording
 * helpers are tested first, then describe_with_outcome, which joins a verb, an object and an
 * outcome into a row, then describe_activity_row, which picks the words for a whole record.
 * Network changes arrive as free text, and network_change_words splits or rewrites that text into
 * an actor and a sentence. Expected rows sit in tables, and a trace names the failing case. A rule
 * that runs through the tests is that text which does not fit a known form is shown as it stands
 * or left out, not half rewritten.
 */
#include "quorvel/desktop/activity/activity_words.h"

#include "activity_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace activity_fixture;
using E = proto::AuditEvent;
using kit::IconKind;

// A successful outcome keeps its text, and a failed or refused one gets "Failed: " in front and
// turns amber.
TEST(OutcomeNote, SumsUpAnOutcomeInItsColour) {
  struct Case {
    proto::Outcome outcome;
    std::string_view text;
    kit::Colour colour;
  };
  // After the prefix "exit " anything but 0 is amber, even nothing at all, while "exited" lacks
  // the space and stays muted. For a failure ending in "(os error N)", that ending is removed and
  // the text after the last ": " is kept. In the doubled case this gives "gone (os error 2)",
  // because one ending is removed and no more.
  const Case cases[] = {
      {ok("exit 0"), "exit 0", kit::MUTED},
      {ok("exit 1"), "exit 1", kit::AMBER},
      {ok("exit "), "exit ", kit::AMBER},
      {ok("exited"), "exited", kit::MUTED},
      {ok("3 entries"), "3 entries", kit::MUTED},
      {ok(""), "", kit::MUTED},
      {failed("open x: Access is denied. (os error 5)"), "Failed: Access is denied.", kit::AMBER},
      {failed("open a: b: gone (os error 2) (os error 3)"), "Failed: gone (os error 2)",
       kit::AMBER},
      // Without the OS error's wrapping the text stays whole, colon and all.
      {failed("open x: not found"), "Failed: open x: not found", kit::AMBER},
      {refused("no right: none"), "Failed: no right: none", kit::AMBER},
  };
  for (const Case& c : cases) {
    const TintedText note = describe_outcome_note(c.outcome);
    SCOPED_TRACE(note.text);
    EXPECT_EQ(note.text, c.text);
    EXPECT_EQ(kit::to_string(note.colour), kit::to_string(c.colour));
  }
}

TEST(ActivityWordingRules, GapsPortsAndNames) {
  // A range whose ends are equal becomes a single record, with "is" in place of "are".
  EXPECT_EQ(reword_gap_note("records 7..7 are missing"), "record 7 is missing");
  EXPECT_EQ(reword_gap_note("records 5..9 are missing"), "records 5 to 9 are missing");
  // The rewrite needs two dots with numbers around them. A hyphen, or dots without numbers, leaves
  // the note untouched.
  EXPECT_EQ(reword_gap_note("records 5-9 are missing"), "records 5-9 are missing");
  EXPECT_EQ(reword_gap_note("records .. are missing"), "records .. are missing");
  EXPECT_EQ(reword_gap_note(""), "");
  EXPECT_EQ(reword_gap_note("does not chain to the record before it"),
            "does not chain to the record before it");

  // An empty detail must not leave an empty pair of brackets behind the name.
  EXPECT_EQ(name_with_detail("1-4", ""), "1-4");
  EXPECT_EQ(name_with_detail("1-4", "Keyboard"), "1-4 (Keyboard)");
  EXPECT_EQ(port_label(22), "port 22 (SSH)");
  // A port without a known service name is shown by its number alone.
  EXPECT_EQ(port_label(8080), "port 8080");

  const std::vector<proto::User> people = {person("ada@example.com", "  Ada Lovelace "),
                                           person("bob@example.com", "   ")};
  std::vector<std::pair<std::string, std::string>> choices;
  // The pairs are label first, then key. The key stays the address even where the label is the
  // trimmed name, so a choice can be matched to records.
  person_choices(people, choices);
  EXPECT_EQ(choices,
            (std::vector<std::pair<std::string, std::string>>{
                {"Ada Lovelace", "ada@example.com"}, {"bob@example.com", "bob@example.com"}}));
  EXPECT_EQ(person_name_or_key(people, "ada@example.com"), "Ada Lovelace");
  EXPECT_EQ(person_name_or_key(people, "bob@example.com"), "bob@example.com");
  // A key that belongs to nobody in the list comes back unchanged, so a person who is not among
  // the users is still shown.
  EXPECT_EQ(person_name_or_key(people, "eve@example.com"), "eve@example.com");
}

TEST(FileChangeWords, OnlyTheAppsOwnFileChangesReadAsFileChanges) {
  using Args = std::vector<std::string>;
  // The four parts are the verb for success, the verb for failure, the icon and the object. The
  // row picks one of the two verbs from the outcome.
  EXPECT_EQ(file_change_of_command(Args{"quorvel", "save", "/etc/motd"}),
            (FileChangeWords{"wrote", "tried to write", IconKind::Pencil, "/etc/motd"}));
  EXPECT_EQ(file_change_of_command(Args{"quorvel", "delete", "/tmp/x"}),
            (FileChangeWords{"deleted", "tried to delete", IconKind::Trash, "/tmp/x"}));
  EXPECT_EQ(file_change_of_command(Args{"quorvel", "new-folder", "/srv/new"}),
            (FileChangeWords{"made the folder", "tried to make the folder", IconKind::Files,
                             "/srv/new"}));
  // Paths with spaces as they are, not quoted.
  EXPECT_EQ(file_change_of_command(Args{"quorvel", "move", "a b", "c d"}),
            (FileChangeWords{"moved", "tried to move", IconKind::Pencil, "a b to c d"}));

  // The match is exact: program name and subcommand are case sensitive, and the argument count
  // must fit. "save" takes one path, so two are refused, and "move" needs both of its paths. Such
  // commands get no file change words and can then be shown as ordinary commands.
  const Args not_file_changes[] = {
      {"quorvel", "save", "a", "b"},
      {"quorvel", "move", "a"},
      {"QUORVEL", "save", "a"},
      {"quorvel", "Save", "a"},
      {"quorvel", "chmod", "a"},
      {"quorvel"},
      {},
      {"rm", "-rf", "/"},
  };
  for (const Args& argv : not_file_changes) {
    // An argv has no name in the table, so it is printed with the failure to tell the cases apart.
    EXPECT_EQ(file_change_of_command(argv), std::nullopt) << ::testing::PrintToString(argv);
  }
}

// This note is stricter than describe_outcome_note: a success text that holds neither a size nor a
// count gives an empty note instead of the text itself.
TEST(DescribeWithOutcome, TheNoteShowsASizeACountOrTheFailure) {
  struct Case {
    proto::Outcome outcome;
    std::string_view note;
  };
  // Units go up in steps of 1000 and end at TB, so 10^18 bytes read "1000000.0 TB". The unit is
  // picked before rounding: 999999 bytes are 999.999 KB and print as "1000.0 KB". 1250 gives 1.2,
  // since 1.25 is an exact tie and goes to the even digit; 1350 gives 1.4. A plus sign is
  // accepted, a minus sign or trailing letters are not, and 18446744073709551616 is one more than
  // 64 bits can hold, so it yields no note.
  const Case cases[] = {
      {ok("saved (1999 bytes)"), "2.0 KB"},
      {ok("saved (999 bytes)"), "999 B"},
      {ok("saved (1000 bytes)"), "1.0 KB"},
      {ok("saved (999999 bytes)"), "1000.0 KB"},
      {ok("saved (1250 bytes)"), "1.2 KB"},
      {ok("saved (1350 bytes)"), "1.4 KB"},
      {ok("saved (1000000000000000 bytes)"), "1000.0 TB"},
      {ok("saved (1000000000000000000 bytes)"), "1000000.0 TB"},
      {ok("saved (+12 bytes)"), "12 B"},
      {ok("saved (-12 bytes)"), ""},
      {ok("saved (12kB bytes)"), ""},
      {ok("saved (18446744073709551616 bytes)"), ""},
      // Only the text after the last " (" is read.
      {ok("a (5 bytes) b (x)"), ""},
      {ok("12 entries"), "12 items"},
      {ok("entries"), ""},
      {ok(""), ""},
  };
  for (const Case& c : cases) {
    const RowDescription row = describe_with_outcome(
        "Ada", IconKind::Eye, "looked at", "tried to look at", "/etc", " on nas", c.outcome);
    SCOPED_TRACE(std::string(c.note));
    EXPECT_EQ(row.note, c.note);
    // The colours and the verb depend on success alone, so they are the same even where the note
    // could not be read.
    EXPECT_EQ(row.verb, "looked at");
    EXPECT_EQ(kit::to_string(row.colour), kit::to_string(kit::TEXT));
    EXPECT_EQ(kit::to_string(row.note_colour), kit::to_string(kit::MUTED));
    EXPECT_TRUE(row.object_is_code);
  }
  // A refused outcome switches to the second verb and turns both the row and its note amber.
  const RowDescription refused_row = describe_with_outcome(
      "Ada", IconKind::Eye, "looked at", "tried to look at", "/etc", " on nas", refused("no"));
  EXPECT_EQ(refused_row.verb, "tried to look at");
  EXPECT_EQ(refused_row.note, "Failed: no");
  EXPECT_EQ(kit::to_string(refused_row.colour), kit::to_string(kit::AMBER));
  EXPECT_EQ(kit::to_string(refused_row.note_colour), kit::to_string(kit::AMBER));
}

// The row of one record as its parts, for a compact table.
struct Row {
  // The views point at string literals in the tables below, so they stay valid for as long as the
  // tables are used.
  std::string_view verb;
  std::string_view object;
  std::string_view rest;
  std::string_view note;
  kit::Colour colour;
  IconKind icon;
};

// Covers the parts held in Row. The name, the colour of the note and object_is_code are not
// compared here; other checks look at those.
void expect_row(const RowDescription& got, const Row& want) {
  EXPECT_EQ(got.verb, want.verb);
  EXPECT_EQ(got.object, want.object);
  EXPECT_EQ(got.rest, want.rest);
  EXPECT_EQ(got.note, want.note);
  EXPECT_EQ(kit::to_string(got.colour), kit::to_string(want.colour));
  // Icons are compared by name, so a mismatch prints two readable names.
  EXPECT_EQ(kit::icon_name(got.icon), kit::icon_name(want.icon));
}

// The wording depends on the event and on its outcome. For ports, networks, serial ports, USB
// devices and the exit, a failed and a refused attempt both read as "Refused" in red with the
// Blocked icon, and the reason is not shown. Shells and screens instead keep the reason as
// "Failed: ..." in amber. A new kind of event needs its success, its failure and its "revoked"
// ending in the table.
TEST(ActivitySentences, EachKindOfRecordReadsAsOneSentence) {
  // Parsed once and shared by the subnet cases. The result is dereferenced directly, so the
  // literal must be a valid address with a port.
  const auto to = *base::SocketAddress::parse("10.1.0.5:5432");
  struct Case {
    E event;
    // Where the machine is itself the object, as for shells and screens, rest is mostly empty.
    // Otherwise rest carries the machine with its preposition: "on", "from", "to" or "through".
    Row row;
  };
  // Denied requests are read by their leading words: "exec ls -l" becomes "run ls -l", a bare
  // "exec" stays, and "shell resume 0a1b" means going back to a shell while "shell resumed" does
  // not. Ends are read by their reason: "revoked" gives "lost" in amber, and an unknown shell
  // reason such as "idle" becomes the note. Traffic is the sum of both directions, 400 + 599 = 999
  // B. That sum stops at the 64-bit maximum: UINT64_MAX + 5 shows 18446744.1 TB, where a wrapped
  // sum would show 4 B.
  const Case cases[] = {
      {E{E::Rejected{}},
       {"tried to connect to", "build-01", " without access to it", "Refused", kit::RED,
        IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Shell, "shell resume 0a1b"}},
       {"was not allowed to", "go back to a shell", " on build-01", "Needs \u201cOpen shells\u201d",
        kit::RED, IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Shell, "shell resumed"}},
       {"was not allowed to", "open resumed", " on build-01", "Needs \u201cOpen shells\u201d",
        kit::RED, IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Exec, "exec"}},
       {"was not allowed to", "exec", " on build-01", "Needs \u201cRun commands\u201d", kit::RED,
        IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Exec, "exec ls -l"}},
       {"was not allowed to", "run ls -l", " on build-01", "Needs \u201cRun commands\u201d",
        kit::RED, IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Screen, "screen"}},
       {"was not allowed to", "use the screen", " on build-01", "Needs \u201cUse the screen\u201d",
        kit::RED, IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Screen, "screen view"}},
       {"was not allowed to", "watch the screen", " on build-01",
        "Needs \u201cUse the screen\u201d", kit::RED, IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Write, "new-folder /srv/x"}},
       {"was not allowed to", "make the folder /srv/x", " on build-01",
        "Needs \u201cWrite files\u201d", kit::RED, IconKind::Blocked}},
      {E{E::Denied{proto::Permission::Read, "stat /etc"}},
       {"was not allowed to", "look at /etc", " on build-01", "Needs \u201cRead files\u201d",
        kit::RED, IconKind::Blocked}},
      {E{E::Exec{{"ls", "my dir"}, std::nullopt, ok("exit 0")}},
       {"ran", "ls 'my dir'", " on build-01", "exit 0", kit::ACCENT, IconKind::Prompt}},
      {E{E::Exec{{"false"}, std::nullopt, ok("exit 1")}},
       {"ran", "false", " on build-01", "exit 1", kit::ACCENT, IconKind::Prompt}},
      // A command that failed still ran; a refused one did not.
      {E{E::Exec{{"ls"}, std::nullopt, failed("spawn: no such file")}},
       {"ran", "ls", " on build-01", "Failed: spawn: no such file", kit::AMBER, IconKind::Prompt}},
      {E{E::Exec{{"ls"}, std::nullopt, refused("no")}},
       {"tried to run", "ls", " on build-01", "Failed: no", kit::AMBER, IconKind::Prompt}},
      {E{E::Exec{{"quorvel", "save", "/etc/motd"}, std::nullopt, ok("saved (1500 bytes)")}},
       {"wrote", "/etc/motd", " on build-01", "1.5 KB", kit::TEXT, IconKind::Pencil}},
      {E{E::Exec{{"quorvel", "delete", "/tmp/x"}, std::nullopt, refused("busy")}},
       {"tried to delete", "/tmp/x", " on build-01", "Failed: busy", kit::AMBER, IconKind::Trash}},
      {E{E::ShellStart{"s", "/usr/bin/bash", ok()}},
       {"opened a shell on", "build-01", "", "bash", kit::ACCENT, IconKind::Terminal}},
      {E{E::ShellStart{"s", "C:\\Windows\\cmd.exe", ok()}},
       {"opened a shell on", "build-01", "", "cmd.exe", kit::ACCENT, IconKind::Terminal}},
      {E{E::ShellStart{"s", "bash", failed("pty")}},
       {"could not open a shell on", "build-01", "", "Failed: pty", kit::AMBER,
        IconKind::Terminal}},
      {E{E::ShellAttach{"s"}},
       {"went back to a shell on", "build-01", "", "", kit::ACCENT, IconKind::Terminal}},
      {E{E::ShellEnd{"s", "exited"}},
       {"left a shell on", "build-01", "", "It ended by itself", kit::MUTED, IconKind::Terminal}},
      {E{E::ShellEnd{"s", "closed"}},
       {"closed a shell on", "build-01", "", "", kit::MUTED, IconKind::Terminal}},
      {E{E::ShellEnd{"s", "expired"}},
       {"lost a shell on", "build-01", "", "Disconnected for too long", kit::MUTED,
        IconKind::Terminal}},
      {E{E::ShellEnd{"s", "revoked"}},
       {"lost a shell on", "build-01", "", "Access was taken away", kit::AMBER,
        IconKind::Terminal}},
      {E{E::ShellEnd{"s", "idle"}},
       {"ended a shell on", "build-01", "", "idle", kit::MUTED, IconKind::Terminal}},
      {E{E::ShellEnd{"s", ""}},
       {"ended a shell on", "build-01", "", "", kit::MUTED, IconKind::Terminal}},
      {E{E::Stat{"/etc", ok()}},
       {"looked at", "/etc", " on build-01", "", kit::TEXT, IconKind::Eye}},
      {E{E::List{"", ok("3 entries")}},
       {"listed", "the home folder", " on build-01", "3 items", kit::TEXT, IconKind::Files}},
      {E{E::Download{"/var/log/syslog", 0, ok("sent (2000 bytes)")}},
       {"downloaded", "/var/log/syslog", " from build-01", "2.0 KB", kit::TEXT,
        IconKind::Download}},
      {E{E::Upload{"/tmp/a", 10, failed("disk full")}},
       {"tried to upload", "/tmp/a", " to build-01", "Failed: disk full", kit::AMBER,
        IconKind::Upload}},
      {E{E::Revoked{0}}, {"lost access to", "build-01", "", "", kit::AMBER, IconKind::Blocked}},
      {E{E::Revoked{1}},
       {"lost access to", "build-01", "", "1 shell stopped", kit::AMBER, IconKind::Blocked}},
      {E{E::Revoked{3}},
       {"lost access to", "build-01", "", "3 shells stopped", kit::AMBER, IconKind::Blocked}},
      {E{E::RejectedMore{4, 2}},
       {"tried to connect to", "build-01", " without access to it (4 more times, from 2 devices)",
        "Refused", kit::RED, IconKind::Blocked}},
      {E{E::ScreenStart{"s", true, ok()}},
       {"watched the screen of", "build-01", "", "Without mouse and keyboard", kit::ACCENT,
        IconKind::Screen}},
      {E{E::ScreenStart{"s", false, ok()}},
       {"opened the screen of", "build-01", "", "", kit::ACCENT, IconKind::Screen}},
      {E{E::ScreenStart{"s", false, refused("busy")}},
       {"could not open the screen of", "build-01", "", "Failed: busy", kit::AMBER,
        IconKind::Screen}},
      {E{E::ScreenEnd{"s", "closed"}},
       {"closed the screen of", "build-01", "", "", kit::MUTED, IconKind::Screen}},
      {E{E::ScreenEnd{"s", "revoked"}},
       {"lost the screen of", "build-01", "", "Access was taken away", kit::AMBER,
        IconKind::Screen}},
      {E{E::ScreenEnd{"s", "timeout"}},
       {"lost the screen of", "build-01", "", "timeout", kit::MUTED, IconKind::Screen}},
      {E{E::PortOpen{22, ok()}},
       {"opened", "port 22 (SSH)", " on build-01", "", kit::ACCENT, IconKind::Port}},
      {E{E::PortOpen{8080, refused("no")}},
       {"was not allowed to open", "port 8080", " on build-01", "Refused", kit::RED,
        IconKind::Blocked}},
      {E{E::PortClose{22, 1, 400, 599, "done"}},
       {"closed", "port 22 (SSH)", " on build-01", "1 connection, 999 B", kit::MUTED,
        IconKind::Port}},
      {E{E::PortClose{80, 2, 1000, 500, "done"}},
       {"closed", "port 80", " on build-01", "2 connections, 1.5 KB", kit::MUTED, IconKind::Port}},
      {E{E::PortClose{80, 0, 999950, 0, "revoked"}},
       {"lost", "port 80", " on build-01", "Access was taken away \u00b7 0 connections, 1000.0 KB",
        kit::AMBER, IconKind::Port}},
      {E{E::PortClose{80, 1, UINT64_MAX, 5, "done"}},
       {"closed", "port 80", " on build-01", "1 connection, 18446744.1 TB", kit::MUTED,
        IconKind::Port}},
      {E{E::NetworkUse{53, true, ok()}},
       {"used", "UDP port 53", " on build-01", "Over the private network", kit::ACCENT,
        IconKind::Port}},
      {E{E::NetworkUse{22, false, failed("x")}},
       {"was not allowed to use", "port 22 (SSH)", " on build-01", "Refused", kit::RED,
        IconKind::Blocked}},
      {E{E::NetworkEnd{1, 1, 1, "done"}},
       {"is done with", "the private network", " on build-01", "1 conversation, 2 B", kit::MUTED,
        IconKind::Port}},
      {E{E::NetworkEnd{3, 0, 0, "revoked"}},
       {"lost", "the private network", " on build-01",
        "Access was taken away \u00b7 3 conversations, 0 B", kit::AMBER, IconKind::Port}},
      {E{E::SubnetUse{to, true, ok()}},
       {"used", "UDP 10.1.0.5:5432", " through build-01", "In a network behind the machine",
        kit::ACCENT, IconKind::Port}},
      {E{E::SubnetUse{to, false, refused("no")}},
       {"could not use", "10.1.0.5:5432", " through build-01", "Refused", kit::RED,
        IconKind::Blocked}},
      {E{E::SubnetEnd{to, false, 2, 10, 20}},
       {"is done with", "10.1.0.5:5432", " through build-01", "2 conversations, 30 B", kit::MUTED,
        IconKind::Port}},
      {E{E::DeviceOpen{"/dev/ttyUSB0", ok()}},
       {"opened serial port", "/dev/ttyUSB0", " on build-01", "", kit::ACCENT, IconKind::Port}},
      {E{E::DeviceOpen{"/dev/ttyUSB0", failed("busy")}},
       {"could not open serial port", "/dev/ttyUSB0", " on build-01", "Refused", kit::RED,
        IconKind::Blocked}},
      {E{E::DeviceClose{"/dev/ttyUSB0", 1000, 0, "closed"}},
       {"closed serial port", "/dev/ttyUSB0", " on build-01", "1.0 KB", kit::MUTED,
        IconKind::Port}},
      {E{E::DeviceClose{"/dev/ttyUSB0", 1, 0, "revoked"}},
       {"lost serial port", "/dev/ttyUSB0", " on build-01", "Access was taken away \u00b7 1 B",
        kit::AMBER, IconKind::Port}},
      {E{E::ExitUse{ok()}},
       {"started to leave through", "build-01", "", "All its internet traffic leaves there",
        kit::ACCENT, IconKind::Port}},
      {E{E::ExitUse{refused("no")}},
       {"could not leave through", "build-01", "", "Refused", kit::RED, IconKind::Blocked}},
      {E{E::ExitEnd{1, 2, 3}},
       {"stopped leaving through", "build-01", "", "1 conversation, 5 B", kit::MUTED,
        IconKind::Port}},
      {E{E::UsbImport{"1-4", "Keyboard", ok()}},
       {"took over USB device", "1-4 (Keyboard)", " on build-01", "", kit::ACCENT, IconKind::Port}},
      {E{E::UsbImport{"1-4", "", refused("busy")}},
       {"could not take over USB device", "1-4", " on build-01", "Refused", kit::RED,
        IconKind::Blocked}},
      {E{E::UsbRelease{"1-4", 0, 0, "detached"}},
       {"gave back USB device", "1-4", " on build-01", "0 B", kit::MUTED, IconKind::Port}},
      {E{E::UsbRelease{"1-4", 0, 0, "revoked"}},
       {"lost USB device", "1-4", " on build-01", "Access was taken away \u00b7 0 B", kit::AMBER,
        IconKind::Port}},
      {E{E::RunAsPassword{"svc", ok()}},
       {"gave the password for running commands as", "svc", " on build-01", "", kit::ACCENT,
        IconKind::Prompt}},
      {E{E::RunAsPassword{"svc", failed("wrong: bad password (os error 1)")}},
       {"tried to give the password for running commands as", "svc", " on build-01",
        "Failed: bad password", kit::AMBER, IconKind::Prompt}},
  };
  for (const Case& c : cases) {
    // item_of is called without a machine here and the rows expect build-01, so that is the
    // machine it fills in.
    const ActivityItem item = item_of(c.event);
    // The name is handed in ready to show, and the list of people is empty because these events do
    // not need to look anyone up.
    const RowDescription row = describe_activity_row(item, {}, "Ada");
    // Failures are reported from inside expect_row, so without this trace they would not tell
    // which record went wrong.
    SCOPED_TRACE(std::string(c.row.verb) + " " + std::string(c.row.object));
    EXPECT_EQ(row.who, "Ada");
    expect_row(row, c.row);
  }
}

// The flag is tested apart from the table because Row does not hold it.
TEST(ActivitySentences, OnlyCommandsFileAccessAndRefusedRequestsShowTheirObjectAsCode) {
  // The event is taken by value so that it can be moved into the item, and each call builds a
  // fresh one.
  const auto code = [](E event) {
    return describe_activity_row(item_of(std::move(event)), {}, "Ada").object_is_code;
  };
  EXPECT_TRUE(code(E{E::Denied{proto::Permission::Exec, "exec ls"}}));
  EXPECT_TRUE(code(E{E::Exec{{"ls"}, std::nullopt, ok()}}));
  // A file change made by the app is an Exec event too. It reads as a file change, but its path
  // still counts as code.
  EXPECT_TRUE(code(E{E::Exec{{"quorvel", "save", "/a"}, std::nullopt, ok()}}));
  EXPECT_TRUE(code(E{E::Stat{"/etc", ok()}}));
  // The account name of a run-as password is treated like a command, not like the name of a port
  // or machine.
  EXPECT_TRUE(code(E{E::RunAsPassword{"svc", ok()}}));
  EXPECT_FALSE(code(E{E::PortOpen{22, ok()}}));
  EXPECT_FALSE(code(E{E::ShellStart{"s", "bash", ok()}}));
  EXPECT_FALSE(code(E{E::Control{"set the name"}}));
}

TEST(ActivitySentences, ARecordWithoutMachineHasNoMachineWords) {
  // Passing std::nullopt leaves the item without a machine. The verb keeps its wording, and the
  // place where the machine would stand is empty.
  const RowDescription shell =
      describe_activity_row(item_of(E{E::ShellStart{"s", "bash", ok()}}, std::nullopt), {}, "Ada");
  EXPECT_EQ(shell.verb, "opened a shell on");
  EXPECT_EQ(shell.object, "");
  EXPECT_EQ(shell.rest, "");
  const RowDescription download =
      describe_activity_row(item_of(E{E::Download{"/a", 0, ok()}}, std::nullopt), {}, "Ada");
  // For a download the machine belongs in rest, so the preposition must go with it; otherwise the
  // row would end in a bare " from ".
  EXPECT_EQ(download.rest, "");
}

// bob's blank name is there on purpose: sentences about him must fall back to his address.
std::vector<proto::User> network_people() {
  return {person("ada@example.com", "Ada"), person("bob@example.com", " ")};
}

// A rule is rewritten when its source, target and rights are all understood, and is otherwise
// shown unchanged, number sign included. That way a maintainer's new kind of right appears raw
// until it gets its own words.
TEST(NetworkChangeWords, RulesTagsAndRolesAreRewritten) {
  const std::vector<proto::User> people = network_people();
  struct Case {
    std::string_view action;
    std::string_view who;
    std::string_view sentence;
    IconKind icon;
  };
  // "*" becomes Everyone, "user:" plus an address becomes the person's name, and "tag:servers"
  // becomes "machines tagged servers". Ports are opened on a machine but used on an address or
  // range. "files" is not a known right, a range cannot be paired with "shell", and a machine as
  // the source is not rewritten either. In a tag change plus adds and minus removes; a tag with no
  // sign yields an empty sentence. Roles take "an admin", "a member" and plain "owner".
  const Case cases[] = {
      {"added rule #12: * -> tag:servers: shell,read", "Ada",
       "added rule 12: Everyone can open shells and read files on machines tagged servers",
       IconKind::Shield},
      {"removed rule #4: user:ada@example.com -> nas: ports 22", "Ada",
       "removed rule 4: Ada can open the port 22 of nas", IconKind::Shield},
      {"added rule #5: * -> 10.1.0.0/16: ports all", "Ada",
       "added rule 5: Everyone can use all ports of 10.1.0.0/16", IconKind::Shield},
      {"added rule #6: * -> 10.1.0.7: ports 5432", "Ada",
       "added rule 6: Everyone can use the port 5432 of 10.1.0.7", IconKind::Shield},
      {"added rule #3: * -> machine-1: all", "Ada",
       "added rule 3: Everyone can do everything on machine-1", IconKind::Shield},
      // A piece that does not parse leaves the text as it is.
      {"added rule #7: * -> nas: shell,files", "Ada", "added rule #7: * -> nas: shell,files",
       IconKind::Shield},
      {"added rule #8: * -> 10.0.0.0/24: shell", "Ada", "added rule #8: * -> 10.0.0.0/24: shell",
       IconKind::Shield},
      {"added rule #9: machine machine-1 -> machine machine-2: ports 5432", "Ada",
       "added rule #9: machine machine-1 -> machine machine-2: ports 5432", IconKind::Shield},
      {"tags of nas: +web +db -old", "Ada",
       "added the tags web and db to nas and removed the tag old from nas", IconKind::Machine},
      {"tags of nas: web", "Ada", "", IconKind::Machine},
      {"made ada@example.com admin", "Ada", "made Ada an admin", IconKind::People},
      {"made bob@example.com member", "Ada", "made bob@example.com a member", IconKind::People},
      {"made bob@example.com owner", "Ada", "made bob@example.com owner", IconKind::People},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action));
    // No person or device is given, so the name passed last is the actor in these cases.
    const NetworkChangeWords words =
        network_change_words(c.action, std::nullopt, std::nullopt, people, "Ada");
    EXPECT_EQ(words.who, c.who);
    EXPECT_EQ(words.sentence, c.sentence);
    EXPECT_EQ(kit::icon_name(words.icon), kit::icon_name(c.icon));
  }
}

// When no known form fits, the text is split at its first space and the first word may become the
// actor. The cases show when that word is used, replaced or kept in the sentence.
TEST(NetworkChangeWords, OtherTextsTakeTheirFirstWordAsTheActorWhereThatReadsBetter) {
  const std::vector<proto::User> people = network_people();
  const std::optional<std::string> ada = std::string("ada@example.com");
  const std::optional<std::string> laptop = std::string("laptop");
  const std::optional<std::string> none;
  struct Case {
    std::string_view action;
    // These refer to the optionals declared above, which have to outlive the table.
    const std::optional<std::string>& person;
    const std::optional<std::string>& device;
    std::string_view who;
    std::string_view sentence;
  };
  // If the first word is the given person or device, it is replaced by a name: "laptop   joined
  // the network" gives Ada, and the extra spaces go. If a device is given but the first word
  // differs, the text stays whole behind a dot. Verbs such as "approved" keep their place in the
  // sentence; "refused the device" without a person or device goes to the control plane. With
  // neither given, another first word is the actor, with "network" and "sign-in" capitalised. A
  // leading space makes that word empty.
  const Case cases[] = {
      {"ada@example.com invited bob@example.com", ada, none, "Ada", "invited bob@example.com"},
      {"laptop   joined the network", none, laptop, "Ada", "joined the network"},
      {"refused the device nas-2", none, none, "The control plane", "refused the device nas-2"},
      {"refused the device nas-2", none, laptop, "Ada", "refused the device nas-2"},
      {"approved nas-2", none, none, "Ada", "approved nas-2"},
      {"something happened", none, laptop, "Ada", "\u00b7 something happened"},
      {"network renamed to home", none, none, "Network", "renamed to home"},
      {"sign-in by e-mail turned on", none, none, "Sign-in", "by e-mail turned on"},
      {"nas-2 came online", none, none, "nas-2", "came online"},
      {"single", none, none, "single", ""},
      {" leading space", none, none, "", "leading space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action));
    const NetworkChangeWords words =
        network_change_words(c.action, c.person, c.device, people, "Ada");
    EXPECT_EQ(words.who, c.who);
    EXPECT_EQ(words.sentence, c.sentence);
  }
}

// The wording is accepted as the control plane's own when the date in the sentence matches the
// milliseconds in the bracket. 1000000000000 ms is 2001-09-09 01:46:40 UTC, so the first text
// matches.
TEST(NetworkChangeWords, RemovedActivityIsTheControlPlanesSentenceInAmber) {
  const std::string sentence =
      "removed 12 activity record(s) stored before 2001-09-09 01:46:40 UTC: activity is kept for "
      "30 days";
  const NetworkChangeWords removed = network_change_words(
      sentence + " [removed before 1000000000000]", std::nullopt, std::nullopt, {}, "Ada");
  EXPECT_EQ(removed.who, "The control plane");
  // The bracket is there for the comparison and is cut from what the user reads.
  EXPECT_EQ(removed.sentence, sentence);
  EXPECT_EQ(kit::to_string(removed.colour), kit::to_string(kit::AMBER));

  // A look-alike whose date disagrees with its bracket is shown whole, as its writer's words.
  const std::string forged =
      "removed 12 activity record(s) stored before 2001-09-10 01:46:40 UTC: activity is kept for "
      "30 days [removed before 1000000000000]";
  // The date is one day later than the bracket says, so the text keeps its bracket and is credited
  // to the passed name, not to the control plane.
  const NetworkChangeWords shown =
      network_change_words(forged, std::nullopt, std::nullopt, {}, "Ada");
  EXPECT_EQ(shown.who, "Ada");
  EXPECT_EQ(shown.sentence, forged);

  EXPECT_EQ(kit::to_string(network_change_words("set the name", {}, {}, {}, "Ada").colour),
            kit::to_string(kit::MUTED));
  // Starting with "remove" is not enough for amber; the whole sentence has to fit.
  EXPECT_EQ(kit::to_string(network_change_words("remove", {}, {}, {}, "Ada").colour),
            kit::to_string(kit::MUTED));
}

TEST(NetworkChangeWords, TheIconFollowsTheText) {
  // People, person and device are left empty, so the icon can depend on the action text alone.
  const auto icon = [](std::string_view action) {
    return kit::icon_name(network_change_words(action, {}, {}, {}, "Ada").icon);
  };
  // The text names both a rule and a machine, and the rule decides.
  EXPECT_EQ(icon("removed rule #1 for the machine"), kit::icon_name(IconKind::Shield));
  EXPECT_EQ(icon("approved the machine nas"), kit::icon_name(IconKind::Machine));
  EXPECT_EQ(icon("invited a@b.c"), kit::icon_name(IconKind::People));
  // A client device counts with the people, unlike the machine above, even though both are
  // devices.
  EXPECT_EQ(icon("removed the client laptop"), kit::icon_name(IconKind::People));
  // Sliders is what remains when the text mentions no rule, machine or person.
  EXPECT_EQ(icon("set the update channel"), kit::icon_name(IconKind::Sliders));
}

// Ties the two halves together: describe_activity_row has to pass a Control event on to
// network_change_words and fit the answer into a row.
TEST(NetworkChangeWords, TheActivityRowOfANetworkChangeIsItsSentence) {
  ActivityItem item = item_of(E{E::Control{"network renamed to home"}}, std::nullopt);
  const RowDescription row = describe_activity_row(item, {}, "Someone");
  // The actor read from the text wins over the name handed in, so "Someone" must not appear.
  EXPECT_EQ(row.who, "Network");
  // The whole sentence goes into the verb and the object stays empty, so no part of a network
  // change is drawn as code.
  EXPECT_EQ(row.verb, "renamed to home");
  EXPECT_EQ(row.object, "");
  EXPECT_FALSE(row.object_is_code);
  EXPECT_EQ(row.note, "");
}

} // namespace
} // namespace quorvel::desktop
