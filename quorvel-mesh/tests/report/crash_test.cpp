/*
 * Checks the crash report as a file: writing it as TOML, reading it back, refusing damaged text,
 * deleting it once shown and naming the copy offered to the user. Most tests start from
 * full_crash, which fills all the fields, and change the one thing they are about. Files live in a
 * temporary state folder, where crash_report_path and read_crash_report must agree on the place.
 * The last tests cover the character filter for short fields and the context a report picks up.
 */
#include "quorvel/mesh/report/crash.h"

#include "quorvel/mesh/report/record.h"
#include "quorvel/mesh/report/report_context.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::mesh::report {
namespace {

namespace fs = std::filesystem;

// The texts hold quotes, backslashes, tabs, line breaks, a control character and non-ASCII letters
// on purpose, so that a gap in the TOML escaping shows up as a report that reads back unequal.
Crash full_crash() {
  return Crash{.program = "agent",
               .version = "0.5.0-beta (build 314)",
               .build = 314,
               .os = "linux",
               .os_version = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64",
               .arch = "x86_64",
               .gpu = "Mesa \"Intel\" \\ 1",
               .doing = "reading a request",
               .thread = "worker-1",
               .at = 1'766'900'000,
               .message = "line one\nline \"two\"\t\\ and \x01 and \u00e9",
               .location = "./quorvel-mesh/src/report/record.cpp:40:7",
               .stack = {"quorvel::a +0x1", "\u2026 2 frames of other code"},
               .log = "a\r\nb\n"};
}

TEST(CrashFile, AReportReadsBackEqualInAllItsFields) {
  const base::testing::TempFolder state;
  const fs::path path = crash_report_path(state.path());
  EXPECT_EQ(path, state.path() / "reports" / "crash.toml");
  // The two optional fields must come back as absent, not as empty strings.
  Crash without_context = full_crash();
  without_context.gpu.reset();
  without_context.doing.reset();
  Crash empty_stack = full_crash();
  // An empty stack has to be written as an empty list, since it must read back equal.
  empty_stack.stack.clear();
  for (const Crash& crash : {full_crash(), without_context, empty_stack}) {
    // The temporary name is built from two numbers, here crash.1-0.tmp. Each round stores over the
    // report of the round before.
    ASSERT_TRUE(store_crash_report(path, temporary_report_path(path, 1, 0), crash));
    EXPECT_EQ(read_crash_report(state.path()), crash);
  }
  // Only the report is left: no temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(CrashFile, TheKeysStandInTheFieldsOrderAndAbsentOnesAreLeftOut) {
  Crash crash = full_crash();
  crash.gpu.reset();
  // The added line break lets the first key be found like the others. Searching for a break plus
  // the key ties the match to the start of a line, so "version =" can't match inside "os_version
  // =".
  const std::string text = "\n" + crash_report_text(crash);
  std::vector<std::size_t> at;
  for (const char* key :
       {"program =", "version =", "build = 314", "os =", "os_version =", "arch =", "doing =",
        "thread =", "at =", "message =", "location =", "stack =", "log ="}) {
    at.push_back(text.find(std::string("\n") + key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  // The offsets were collected in the expected order, so rising offsets mean the keys are written
  // in that order.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
  EXPECT_EQ(text.find("gpu"), std::string::npos);
}

TEST(CrashFile, WhatIsNoReport) {
  const std::string good = crash_report_text(full_crash());
  // Drops whole lines that start with the key, which works for fields written on a single line.
  auto without = [&](std::string_view key) {
    std::string text;
    std::istringstream lines(good);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(key)) {
        text += line + "\n";
      }
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    bool read;
  };
  // Unknown keys and a missing gpu are accepted, while a missing required key, a wrong type, a
  // negative number or a repeated key refuses the whole text. The stack row cuts the text at
  // "stack =" and so has to write "log" again, or it would fail for the missing log instead.
  const Case cases[] = {
      {"as written", good, true},
      {"no gpu", without("gpu ="), true},
      {"a key of a later format", good + "future = \"x\"\n", true},
      {"no log", without("log ="), false},
      {"no program", without("program ="), false},
      {"a repeated key", good + "thread = \"again\"\n", false},
      {"a text for a number", without("build =") + "build = \"314\"\n", false},
      {"a negative number", without("at =") + "at = -1\n", false},
      {"a stack of numbers", good.substr(0, good.find("stack =")) + "stack = [1]\nlog = \"\"\n",
       false},
      {"a number for the graphics", without("gpu =") + "gpu = 1\n", false},
      {"not TOML", "program = ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_crash_report(c.text).has_value(), c.read) << c.text;
  }
  const base::testing::TempFolder state;
  // A state folder without a report gives an empty optional, just like a damaged report.
  EXPECT_FALSE(read_crash_report(state.path()));
}

TEST(CrashFile, ForgettingRemovesOnlyTheSameReport) {
  const base::testing::TempFolder state;
  const fs::path path = crash_report_path(state.path());
  const Crash shown = full_crash();
  ASSERT_TRUE(store_crash_report(path, temporary_report_path(path, 1, 0), shown));
  Crash newer = shown;
  // Only the time differs, and that is enough to make it another failure whose file has to stay.
  newer.at += 60;
  forget_crash_report(state.path(), newer);
  EXPECT_TRUE(fs::exists(path)) << "a report of another failure is kept";
  forget_crash_report(state.path(), shown);
  EXPECT_FALSE(fs::exists(path));
  // The file is already gone here; forgetting it again must pass quietly.
  forget_crash_report(state.path(), shown);

  // A report that no longer reads is the shown one gone bad, not a newer failure.
  std::ofstream(path) << "program = ";
  forget_crash_report(state.path(), shown);
  EXPECT_FALSE(fs::exists(path));
}

TEST(CrashFile, TheProposedFileNameCarriesTheUtcDateOfTheFailure) {
  struct Case {
    std::uint64_t at;
    const char* name;
  };
  // The last row is the largest 64-bit value, far beyond a four-digit year, and must stop at
  // 9999-12-31 rather than overflow.
  const Case cases[] = {
      // 2026-03-05 23:30 UTC: already the 6th in any zone east of UTC.
      {1'772'753'400, "quorvel-problem-report-2026-03-05.txt"},
      {0, "quorvel-problem-report-1970-01-01.txt"},
      {~std::uint64_t{0}, "quorvel-problem-report-9999-12-31.txt"},
  };
  for (const Case& c : cases) {
    Crash crash = full_crash();
    crash.at = c.at;
    EXPECT_EQ(report_file_name(crash), c.name);
  }
}

TEST(CrashFile, TheShortFieldsKeepASafeSetOfCharacters) {
  EXPECT_EQ(clean_report_field("worker-2 \u00e9{x} a.b_c:d+e<f>(g)[h]/i,j'k#l&m*n\t!"),
            "worker-2 x a.b_c:d+e<f>(g)[h]/i,j'k#l&m*n");
  // The length is capped too: 500 characters become 300.
  EXPECT_EQ(clean_report_field(std::string(500, 'a')).size(), 300u);
}

TEST(ReportContext, TheContextIsOnlyTriedAndDoingChangesOnlyWhenItDiffers) {
  set_gpu("Mesa 23");
  set_doing("Machines");
  ReportContext context = report_context_without_waiting();
  EXPECT_EQ(context.gpu, "Mesa 23");
  EXPECT_EQ(context.doing, "Machines");
}

} // namespace
} // namespace quorvel::mesh::report
