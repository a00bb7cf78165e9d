/*
 * Checks the text of a problem report built from a crash record: the full layout, the lines that
 * vary with the program or with absent fields, and what remains when scrubbing fails. The tests
 * start from one sample crash, change single fields of it and compare either the whole text or one
 * expected line. The last test also watches, through the failure hook, the flag that marks a
 * report as being rendered.
 */
#include "quorvel/mesh/scrub/report_text.h"

#include "quorvel/mesh/scrub/known_words.h"

#include "quorvel/mesh/report/crash.h"
#include "quorvel/mesh/report/report_context.h"

#include "quorvel/base/failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quorvel::mesh::scrub {
namespace {

report::Crash agent_crash() {
  return report::Crash{.program = "agent",
                       .version = "0.5.0-beta (build 314)",
                       .build = 314,
                       .os = "linux",
                       .os_version = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64",
                       .arch = "x86_64",
                       .gpu = std::nullopt,
                       .doing = "reading a request",
                       .thread = "worker-1",
                       .at = 86'399,
                       .message = "lost peer 10.0.0.7\nsecond line\nthird line",
                       .location = "./quorvel-mesh/src/report/record.cpp:40:7",
                       .stack = {"quorvel::agent::serve +0x1a", "\u2026 3 frames of other code"},
                       .log = "2026-12-28T07:00:00Z  INFO quorveld: started by ann\n"
                              "2026-12-28T07:00:01Z  WARN quorveld: peer=10.0.0.7 lost\n"};
}

TEST(ReportText, TheWholeTextOfAnAgentsReport) {
  Scrubber scrubber;
  // Registers ann as a word of the kind user, which is why the log's "started by ann" ends as
  // <user-1>.
  add_scrub_word(scrubber, "ann", "user");
  EXPECT_EQ(scrubbed_report_text(agent_crash(), scrubber),
            "Quorvel problem report, format 1\n"
            "\n"
            "Program:       agent\n"
            "Version:       0.5.0-beta (build 314)\n"
            "System:        linux Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64\n"
            "Architecture:  x86_64\n"
            "Task:          reading a request\n"
            "Thread:        worker-1\n"
            "When:          1970-01-01 23:00 UTC\n"
            "Where:         ./quorvel-mesh/src/report/record.cpp:40:7\n"
            "What failed:   lost peer <lan-ip-1>\n"
            "               second line\n"
            "               third line\n"
            "\n"
            "Stack, in Quorvel's own code:\n"
            "  quorvel::agent::serve +0x1a\n"
            "   3 frames of other code\n"
            "\n"
            "The last 2 lines of the agent log, with names, addresses and keys taken out:\n"
            "2026-12-28T07:00:00Z  INFO quorveld: started by <user-1>\n"
            "2026-12-28T07:00:01Z  WARN quorveld: peer=<device-1>\n");
}

TEST(ReportText, TheLinesThatDependOnTheProgramAndTheFields) {
  struct Case {
    const char* name;
    report::Crash crash;
    std::string want_line;
  };
  // The copies build on each other: app_with_gpu and odd_page start from app, so a change to app
  // reaches their rows too.
  report::Crash app = agent_crash();
  app.program = "app";
  report::Crash app_with_gpu = app;
  app_with_gpu.gpu = "Mesa at 10.1.1.1";
  report::Crash odd_page = app;
  // One character outside the plain set replaces the whole page name with "other", whereas in a
  // version only the odd characters are dropped.
  odd_page.doing = "files/\u00e9";
  report::Crash no_doing = agent_crash();
  no_doing.doing.reset();
  report::Crash epoch = agent_crash();
  epoch.at = 0;
  report::Crash messy_version = agent_crash();
  messy_version.version = "0.5\u00e9{x}";
  report::Crash long_frame = agent_crash();
  // A frame name is cut to 300 characters. The expected line ends in a newline right after them,
  // so an uncut name would not match.
  long_frame.stack = {std::string(500, 'f')};
  report::Crash no_stack = agent_crash();
  no_stack.stack.clear();
  report::Crash no_log = agent_crash();
  no_log.log.clear();
  const Case cases[] = {
      {"an app without graphics", app,
       "Graphics:      unknown\nPage:          reading a request\n"},
      {"an app with graphics", app_with_gpu, "Graphics:      Mesa at <lan-ip-1>\n"},
      {"a page that is not plain", odd_page, "Page:          other\n"},
      {"nothing recorded as doing", no_doing, "Task:          unknown\n"},
      {"the first hour", epoch, "When:          1970-01-01 00:00 UTC\n"},
      {"characters outside the safe set", messy_version, "Version:       0.5x (build 314)\n"},
      {"a long frame name", long_frame, "  " + std::string(300, 'f') + "\n"},
      {"no stack", no_stack, "  (none)\n"},
      {"no log", no_log,
       "The last 0 lines of the agent log, with names, addresses and keys taken out:\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubber scrubber;
    const std::string text = scrubbed_report_text(c.crash, scrubber);
    EXPECT_NE(text.find(c.want_line), std::string::npos) << text;
    // Holds for each row, not just the graphics ones: the line is there exactly when the program
    // is "app".
    EXPECT_EQ(text.find("Graphics:") != std::string::npos, c.crash.program == "app") << text;
  }
}

// The hook lambda captures nothing, so it passes on what it saw through this variable.
bool hook_saw_rendering = false;

TEST(ReportText, AFailureInsideTheScrubberLeavesTheScrubbedFieldsOut) {
  // A scrubber whose numbers of one kind ran out: its next label would repeat one.
  Scrubber exhausted;
  exhausted.counters["lan-ip"] = std::numeric_limits<std::uint64_t>::max();
  hook_saw_rendering = false;
  const auto previous = base::set_failure_hook(
      [](const base::Failure&) { hook_saw_rendering = report::is_rendering_report(); });
  // This function lets the failure out to its caller. The next call uses the same scrubber and
  // still returns a text, with the scrubbed fields missing.
  EXPECT_THROW((void)render_problem_report(agent_crash(), exhausted), base::BugFound);
  const std::string text = scrubbed_report_text(agent_crash(), exhausted);
  // Put back before the checks, so that the lambda does not stay installed for later tests.
  base::set_failure_hook(previous);

  // The failure was handed on while the flag that keeps a report from being recorded was up.
  EXPECT_TRUE(hook_saw_rendering);
  // The flag has to come down even though the first call was left by an exception.
  EXPECT_FALSE(report::is_rendering_report());
  EXPECT_NE(text.find("What failed:   (left out: it could not be scrubbed)\n"), std::string::npos)
      << text;
  // The system version is scrubbed text and falls away; the plain "linux" and the space behind it
  // remain.
  EXPECT_NE(text.find("System:        linux \n"), std::string::npos) << text;
  EXPECT_NE(text.find("The last 0 lines of the agent log"), std::string::npos) << text;
  EXPECT_NE(text.find("  quorvel::agent::serve +0x1a\n"), std::string::npos) << text;
}

} // namespace
} // namespace quorvel::mesh::scrub
