/*
 * Follows a failure from its parts to the stored report. The first tests take the pieces one by
 * one: the source location, the stack lines, the log section and the tail read from a log file.
 * The later ones call `record`, which puts these pieces together and stores them through a
 * temporary file, then read the result back with read_crash_report. They also pin what happens
 * when the report can't be written: an older report stays, and the failure becomes one line on
 * standard error.
 */
#include "quorvel/mesh/report/record.h"

#include "quorvel/mesh/report/log_tail.h"
#include "quorvel/mesh/report/report_context.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quorvel::mesh::report {
namespace {

namespace fs = std::filesystem;

// Paths from the tree start at their "./quorvel-" folder, whatever stands before it. Others start
// at the folder that holds the last "src", so /usr/src/boost/asio/src/impl.cpp becomes
// asio/src/impl.cpp. With no "src", or with nothing before it, only the file name is left.
TEST(RecordPieces, TheLocationIsNamedFromTheTreesOwnFolders) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  };
  for (const Case& c : {
           Case{"our own file", "./quorvel-mesh/src/report/record.cpp",
                "./quorvel-mesh/src/report/record.cpp:40:7"},
           Case{"after the build machine's folders", "/build/x/./quorvel-base/src/log.cpp",
                "./quorvel-base/src/log.cpp:40:7"},
           Case{"backslashes", ".\\quorvel-base\\src\\log.cpp", "./quorvel-base/src/log.cpp:40:7"},
           Case{"a library's file from its folder", "/usr/src/boost/asio/src/impl.cpp",
                "asio/src/impl.cpp:40:7"},
           Case{"src first: the file name", "src/a/b.h", "b.h:40:7"},
           Case{"no src", "/usr/include/c++/12/bits/stl_vector.h", "stl_vector.h:40:7"},
           Case{"unknown", "unknown", "unknown:40:7"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(report_location(c.file, 40, 7), c.want);
  }
}

TEST(RecordPieces, TheStackKeepsOwnFramesAndCountsTheRest) {
  constexpr std::uintptr_t anchor = 0x400000;
  // Each frame is an address, a name and, where known, the start of its function. The first three
  // belong to the reporting itself; they appear neither as lines nor in a count.
  std::vector<sys::StackFrame> frames{
      {0x400010, "quorvel::sys::walk_stack(unsigned long, void const*)", 0x400000},
      {0x400020, "quorvel::mesh::report::stack(std::span<...>)", 0x400000},
      {0x400030, "quorvel::mesh::logs::log_panics(...)::{lambda()#1}::_FUN()", 0x400000},
      {0x400100, "quorvel::agent::serve(int)", 0x4000f0},
      {0x7f0000000000, "__libc_start_main", 0x7effffffff00},
  };
  // These 40 frames and __libc_start_main just before them form one run of other code, which gives
  // the "41 frames" line.
  for (int i = 0; i < 40; ++i) {
    frames.push_back({0x7f0000000000, "std::function<void ()>::operator()", std::nullopt});
  }
  // With no function start, the offset is taken from the anchor and may be negative: 0x300000 -
  // 0x400000 is -0x100000. A known start gives the offset within the function, as in 0x400100 -
  // 0x4000f0 = 0x10.
  frames.push_back({0x300000, "quorvel::agent::main_task()", std::nullopt});
  // Two frames without names: the one just past the anchor is shown as an offset from it, 0x200,
  // while the one far away counts as other code.
  frames.push_back({0x400200, "", std::nullopt});
  frames.push_back({0x7f0000000000, "", std::nullopt});
  frames.push_back({0x500000, "qv::helper \u00e9{x}", 0x4fff00});
  frames.push_back({0x7f0000000001, "abort", std::nullopt});
  EXPECT_EQ(stack(frames, anchor), (std::vector<std::string>{
                                       "quorvel::agent::serve(int) +0x10",
                                       "\u2026 41 frames of other code",
                                       "quorvel::agent::main_task() (quorvel -0x100000)",
                                       "quorvel +0x200",
                                       "\u2026 1 frames of other code",
                                       "qv::helper x +0x100",
                                       "\u2026 1 frames of other code",
                                   }));
  // No frames give no lines, not a line that counts zero.
  EXPECT_TRUE(stack({}, anchor).empty());
}

TEST(RecordPieces, AtMostSixtyFourLinesOfFrames) {
  // All 100 frames are the program's own, so nothing is folded into a count and the limit alone
  // brings them down to 64.
  std::vector<sys::StackFrame> frames(100, sys::StackFrame{0x400010, "quorvel::x()", 0x400000});
  EXPECT_EQ(stack(frames, 0x400000).size(), 64u);
}

TEST(RecordPieces, TheLogSectionLeavesOutTheLinesOfFailureRecords) {
  // The heading of the failure record stays and its indented frame line goes, up to the next line
  // with a time. An indented line after a normal record is kept, so indentation alone doesn't
  // decide.
  const std::vector<std::string> lines{
      "2026-12-28T07:00:00Z  INFO a: started",
      "2026-12-28T07:00:01Z ERROR quorvel_mesh::logs: the program failed: boom",
      "    0: frame one",
      "2026-12-28T07:00:02Z  INFO a: after",
      "  a continuation of a normal record",
  };
  EXPECT_EQ(report_log_section(lines),
            "2026-12-28T07:00:00Z  INFO a: started\n"
            "2026-12-28T07:00:01Z ERROR quorvel_mesh::logs: the program failed: boom\n"
            "2026-12-28T07:00:02Z  INFO a: after\n"
            "  a continuation of a normal record");
  // Of 400 lines the last 300 stay, so the text begins at "100". Lines are joined by breaks, with
  // none after the last.
  std::vector<std::string> many;
  for (int i = 0; i < 400; ++i) {
    many.push_back(std::to_string(i));
  }
  const std::string kept = report_log_section(many);
  EXPECT_TRUE(kept.starts_with("100\n101\n")) << kept.substr(0, 20);
  EXPECT_TRUE(kept.ends_with("\n399"));
}

TEST(LogTail, ALargeLogIsReadFromAWholeLineInItsLastMebibyte) {
  const base::testing::TempFolder folder;
  const fs::path log = folder.path() / "agent.log";
  {
    // The inner block closes the stream, so all of it is in the file before the tail is read.
    std::ofstream out(log, std::ios::binary);
    const std::string line(99, 'x');
    // Makes 31464 lines of 100 or 101 bytes, a bit over 3 MiB. The last mebibyte holds more than
    // 10000 of them, so the limit of 1200 lines is what cuts the result.
    for (int i = 0; i < 3 * 1024 * 1024 / 100 + 7; ++i) {
      out << line << (i % 2 == 0 ? "\n" : "\r\n");
    }
    out << "bad \xff byte\n";
  }
  const std::vector<std::string> tail = read_log_tail(log, 1024 * 1024, 1200);
  ASSERT_EQ(tail.size(), 1200u);
  // A full line of 99 characters shows that the tail doesn't begin in the middle of a line and
  // that the line ends are gone.
  EXPECT_EQ(tail.front(), std::string(99, 'x'));
  EXPECT_EQ(tail.back(), "bad \uFFFD byte");
  // A missing log gives no lines and is no error.
  EXPECT_TRUE(read_log_tail(folder.path() / "missing.log", 1024, 10).empty());

  // The file has 14 bytes, so reading the last 8 starts at "wo\nthree", inside "two". The last
  // line counts although no line break ends it.
  std::ofstream(log, std::ios::binary) << "one\r\ntwo\nthree";
  EXPECT_EQ(read_log_tail(log, 1024 * 1024, 1200),
            (std::vector<std::string>{"one", "two", "three"}));
  // Cut inside: the line cut in half goes.
  EXPECT_EQ(read_log_tail(log, 8, 1200), (std::vector<std::string>{"three"}));
}

TEST(Record, WritesTheReportThroughATemporaryFileOfItsOwn) {
  const base::testing::TempFolder state;
  const fs::path path = crash_report_path(state.path());
  const fs::path log = state.path() / "logs" / "agent.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "2026-12-28T07:00:00Z  INFO a: started\n";
  // The message is longer than a report keeps: 5000 characters go in and 4000 come out.
  const base::Failure failure{.message = std::string(5000, 'm'),
                              .file = "./quorvel-mesh/tests/report/record_test.cpp",
                              .line = 3,
                              .column = 4};
  record(path, ReportedProgram{"agent", "0.5.0-beta (build 314)", 314}, log, failure, 0x400000);
  const std::optional<Crash> crash = read_crash_report(state.path());
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->program, "agent");
  EXPECT_EQ(crash->version, "0.5.0-beta (build 314)");
  EXPECT_EQ(crash->build, 314u);
  EXPECT_EQ(crash->os, "linux");
  EXPECT_EQ(crash->thread, "main");
  EXPECT_EQ(crash->message, std::string(4000, 'm'));
  EXPECT_EQ(crash->location, "./quorvel-mesh/tests/report/record_test.cpp:3:4");
  EXPECT_EQ(crash->log, "2026-12-28T07:00:00Z  INFO a: started");
  EXPECT_GT(crash->at, 1'700'000'000u);
  EXPECT_FALSE(crash->stack.empty());

  // A failure that carries no text.
  record(path, ReportedProgram{"agent", "v", 1}, std::nullopt, base::Failure{}, 0x400000);
  EXPECT_EQ(read_crash_report(state.path())->message, "(no message)");
  EXPECT_EQ(read_crash_report(state.path())->log, "");

  // While this thread renders a report's text, nothing is recorded.
  {
    // The guard works for as long as it is in scope. The skipped call names the program "app", so
    // finding "agent" afterwards proves that the stored report wasn't touched.
    const RenderingReport rendering;
    record(path, ReportedProgram{"app", "v", 1}, std::nullopt, base::Failure{}, 0x400000);
  }
  EXPECT_EQ(read_crash_report(state.path())->program, "agent");
}

TEST(Record, AFailedWriteLeavesTheOldReport) {
  const base::testing::TempFolder state;
  const fs::path path = crash_report_path(state.path());
  Crash first{.program = "agent", .message = "first"};
  ASSERT_TRUE(store_crash_report(path, temporary_report_path(path, 1, 0), first));
  // A folder where the temporary file belongs: it cannot be written.
  const fs::path blocked = temporary_report_path(path, 1, 1);
  // Works only after the first store, which created the reports folder; create_directory makes
  // just one level.
  fs::create_directory(blocked);
  Crash second{.program = "agent", .message = "second"};
  // The new text goes to the temporary path first, so a failure there happens before the real
  // report is touched.
  EXPECT_FALSE(store_crash_report(path, blocked, second));
  EXPECT_EQ(read_crash_report(state.path())->message, "first");
  EXPECT_EQ(temporary_report_path(path, 7, 2).filename(), "crash.7-2.tmp");
}

TEST(Record, AReportThatCannotBeKeptIsANoteOnStandardError) {
  const base::testing::TempFolder state;
  // A file where the reports folder belongs.
  std::ofstream(state.path() / "reports") << "in the way";
  const fs::path path = crash_report_path(state.path());
  ::testing::internal::CaptureStderr();
  // `record` returns nothing, so the note is the only sign of the failure. The output is captured
  // around this one call.
  record(path, ReportedProgram{"agent", "v", 1}, std::nullopt, base::Failure{.message = "lost"}, 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("note: cannot keep the problem report " + path.string() + ": "))
      << said;
  EXPECT_TRUE(said.ends_with("\n"));
  // Exactly one line break, together with the check for one at the end, means the note is a single
  // line.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1);
}

} // namespace
} // namespace quorvel::mesh::report
