/*
 * Drives the settings section for SSH names through whole runs: a shell script plays the
 * command-line tool, and the section is drawn in a headless window. SectionWithStub ties the parts
 * together, and its frame() first turns the io_context and then draws, so results of a run arrive
 * between frames. The script and the section share one temporary folder, where small marker files
 * decide whether the names are on and how "status" behaves. Tests set the markers, call
 * reset_ssh_names_section, let the runs settle and then read the painted text.
 */
#include "quorvel/desktop/ssh/ssh_names_section.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using testing::HeadlessUi;

TEST(SshNamesOn, FollowsTheIncludeLineInTheHomesSshFolder) {
  const base::testing::TempFolder home;
  // ssh_names_on takes no path and finds the folder through HOME, which has to point at the
  // temporary folder before the first call.
  const base::testing::ScopedEnv set_home("HOME", home.path().c_str());
  EXPECT_FALSE(ssh_names_on()) << "no .ssh folder";
  std::filesystem::create_directories(home.path() / ".ssh" / "quorvel");
  base::testing::write_text(home.path() / ".ssh" / "config", "Host *\n  Include quorvel/config \n");
  EXPECT_FALSE(ssh_names_on()) << "the included file is missing";
  base::testing::write_text(home.path() / ".ssh" / "quorvel" / "config", "Host web-1\n");
  EXPECT_TRUE(ssh_names_on());
  std::filesystem::permissions(home.path() / ".ssh" / "config", std::filesystem::perms::none);
  // Root reads files whatever their permission bits say, so the check makes sense only for other
  // users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(ssh_names_on()) << "an unreadable config";
  }
}

// The command-line tool's stand-in: "on" and "off" make and remove the file `on` beside it,
// "status" prints `status.txt`, hangs while `hang` is there, and fails while `fail` is.
constexpr const char* STUB_TOOL = R"sh(#!/bin/sh
here="$(dirname "$0")"
case "$2" in
  on) touch "$here/on"; echo done ;;
  off) rm -f "$here/on"; echo done ;;
  status)
    if [ -e "$here/hang" ]; then echo $$ > "$here/status.pid"; exec sleep 600; fi
    if [ -e "$here/fail" ]; then
      printf 'Error: asking the network\n\nCaused by:\n    the control plane does not answer\n' >&2
      exit 1
    fi
    cat "$here/status.txt" ;;
esac
)sh";

// The toast's duration is left out, so comparisons cover its text and colour.
struct SeenToast {
  std::string text;
  kit::Colour colour;
  friend bool operator==(const SeenToast&, const SeenToast&) = default;
};

// The section with the stub tool, on a runtime the test turns between frames.
struct SectionWithStub {
  base::testing::TempFolder folder;
  asio::io_context io;
  std::vector<SeenToast> toasts;
  SshNamesState state;
  // Its functions capture `this`, so a SectionWithStub must stay where it was built. The executor
  // comes from `io`, which therefore has to be declared above.
  SshNamesContext context{
      .runner = {io.get_executor(),
                 [] {
                 }},
      .clock = base::SystemClock::instance(),
      .push_toast = [this](std::string text, kit::Colour colour,
                           std::chrono::seconds) { toasts.push_back({std::move(text), colour}); },
      .read_names_on = [this] { return std::filesystem::exists(folder.path() / "on"); },
      .may_add_rules = true,
  };
  HeadlessUi ui{ImVec2(800, 900)};
  bool access_asked = false;

  SectionWithStub() {
    base::testing::write_text(tool(), STUB_TOOL);
    std::filesystem::permissions(tool(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path tool() const { return folder.path() / "qv"; }
  // The file "on" is what read_names_on looks for and what the script's "on" and "off" make and
  // remove, so marking it sets the switch as a finished run would.
  void mark(const char* name, bool present) {
    if (present) {
      base::testing::write_text(folder.path() / name, "");
    } else {
      std::filesystem::remove(folder.path() / name);
    }
  }
  void status_text(const std::string& text) {
    base::testing::write_text(folder.path() / "status.txt", text);
  }
  // The drawing call has to stand on the left of ||. On the right it would be skipped once
  // access_asked is true, and the section would no longer be drawn.
  void draw() { access_asked = show_ssh_names_section(state, context).show_access || access_asked; }
  void frame() {
    // poll() leaves the context stopped when it runs out of work, and a stopped context runs
    // nothing until it is restarted.
    io.restart();
    io.poll();
    ui.frame([this] { draw(); });
  }
  // Frames until no run is going, as long as a loaded machine may need.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    frame();
    while ((state.switch_run || state.status_run) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      frame();
    }
    // One more frame paints what the last run left behind, as the frame in which it ended may have
    // drawn part of the section before that. Reaching the deadline is not reported here, so the
    // checks after settle() have to notice it.
    frame();
  }
  // Clicks the middle of the text as last painted, so a frame must have been drawn before. The
  // frames of the click only draw and do not turn the loop, so handlers on `io` wait for the next
  // frame(). The ASSERT leaves this helper, not the test that called it.
  void click(const std::string& text) {
    const auto shown = ui.find_text(text);
    ASSERT_TRUE(shown) << text << " is not shown";
    ui.click({(shown->min.x + shown->max.x) / 2, (shown->min.y + shown->max.y) / 2},
             [this] { draw(); });
  }
  std::string painted() const {
    std::string all;
    for (const testing::DrawnText& text : ui.texts()) {
      // The blank keeps neighbouring texts apart. It also follows the last one, which is why an
      // expected full text ends in a blank.
      all += text.text + ' ';
    }
    return all;
  } // namespace
  // This is a plain search in the joined text, so "ssh user@web-1" would also be found in "ssh
  // user@web-10".
  bool shows(const std::string& text) const { return painted().find(text) != std::string::npos; }
}; // namespace quorvel::desktop

// Whether the process ended (a zombie has), within what a loaded machine may need for a kill.
bool stub_ended_soon(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // A missing stat file is tested first, since without a line there is no state letter to look
    // at. The letter stands two places after the last bracket.
    if (!std::getline(stat, text) || text.substr(text.rfind(')') + 2, 1) == "Z") {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A count of 2 gives "  web-1  allowed" and "  web-2  allowed", in the form the status parser
// accepts.
std::string allowed_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    text += "  web-" + std::to_string(i) + "  allowed\n";
  }
  return text;
}

// The names are marked as on, so it is the missing tool alone that keeps the status run from
// starting. The whole painted text is compared, which rules out a switch beside the message.
TEST(SshNamesSection, WithoutTheToolOnlyItsAbsenceIsShown) {
  SectionWithStub section;
  section.mark("on", true);
  reset_ssh_names_section(section.state, section.context, std::nullopt);
  EXPECT_FALSE(section.state.status_run);
  section.settle();
  EXPECT_EQ(section.painted(),
            "The command line (qv) is missing. Install Quorvel with its setup to get it. ");
}

TEST(SshNamesSection, ShowsWhatTheStatusSaysOfEachMachine) {
  struct Case {
    const char* name;
    std::string status;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  };
  // Five names fit without a button. With six, the first five are listed and "Show all 6" stands
  // for the rest. Several machines without a rule are joined into one sentence, "nas and db", and
  // output with no usable line reads as an empty network.
  const Case cases[] = {
      {"five usable names",
       allowed_lines(5),
       {"Use these names in any SSH program.", "ssh user@web-1", "ssh user@web-5"},
       {"Show all", "New since"}},
      {"six usable names", allowed_lines(6), {"ssh user@web-5", "Show all 6"}, {"ssh user@web-6"}},
      {"new and rule-less machines",
       "  cam  new\n  nas  no rule\n  db  no rule yet\n",
       {"New since you turned it on: cam.", "Add", "No rule lets you use port 22 of nas and db.",
        "Add a rule"},
       {"Use these names"}},
      {"no machine in the expected form",
       "nothing here\n",
       {"There are no machines in your network yet."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionWithStub section;
    section.mark("on", true);
    section.status_text(c.status);
    reset_ssh_names_section(section.state, section.context, section.tool());
    section.settle();
    EXPECT_TRUE(section.shows("Let SSH programs reach my machines"));
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(section.shows(text)) << text << " in " << section.painted();
    }
    for (const std::string& text : c.not_shown) {
      EXPECT_FALSE(section.shows(text)) << text << " in " << section.painted();
    }
  }
}

TEST(SshNamesSection, ShowAllListsEveryNameAndAddARuleAsksForTheAccessPage) {
  SectionWithStub section;
  section.mark("on", true);
  section.status_text(allowed_lines(6) + "  nas  no rule\n");
  reset_ssh_names_section(section.state, section.context, section.tool());
  section.settle();
  section.click("Show all 6");
  section.frame();
  EXPECT_TRUE(section.shows("ssh user@web-6"));
  EXPECT_FALSE(section.shows("Show all"));
  // Checked before the second click, because access_asked stays true once it is set.
  EXPECT_FALSE(section.access_asked);
  section.click("Add a rule");
  EXPECT_TRUE(section.access_asked);
}

TEST(SshNamesSection, WithTheNamesOffNoStatusRunsAndOnlyTheSwitchShows) {
  SectionWithStub section;
  // The status text holds two machines on purpose: had a status run been started, their names
  // would show up below.
  section.status_text(allowed_lines(2));
  reset_ssh_names_section(section.state, section.context, section.tool());
  EXPECT_FALSE(section.state.status_run);
  section.settle();
  EXPECT_TRUE(section.shows("Let SSH programs reach my machines"));
  EXPECT_FALSE(section.shows("ssh user@"));
}

TEST(SshNamesSection, AFailedStatusIsARedNoteAndTheSpinnerGoes) {
  SectionWithStub section;
  section.mark("on", true);
  section.mark("fail", true);
  reset_ssh_names_section(section.state, section.context, section.tool());
  // The frame right after the start, before the loop ran: a quick tool has not failed yet.
  section.ui.frame([&] { section.draw(); });
  EXPECT_TRUE(section.shows("Looking at your machines…"));
  section.settle();
  // The tool's reason "asking the network: ..." is shown as a sentence, with a capital at the
  // start and a full stop at the end.
  const auto note = section.ui.find_text("Asking the network: the control plane does not answer.");
  ASSERT_TRUE(note) << section.painted();
  EXPECT_EQ(note->colour, kit::RED);
  EXPECT_FALSE(section.shows("Looking at your machines…"));
  // The list stays unset after a failure, which keeps it apart from a list that was fetched and is
  // empty.
  EXPECT_FALSE(section.state.names);
}

// The script first hangs in "status", so the click on the switch meets a run that is still going.
// Later the marker is taken away and the same script answers.
TEST(SshNamesSection, TheSwitchAbortsTheStatusRunAndTheListIsFetchedAgainAfterIt) {
  SectionWithStub section;
  section.mark("on", true);
  section.mark("hang", true);
  section.status_text(allowed_lines(1));
  reset_ssh_names_section(section.state, section.context, section.tool());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(section.folder.path() / "status.pid") &&
         std::chrono::steady_clock::now() < deadline) {
    section.frame();
  }
  ASSERT_TRUE(std::filesystem::exists(section.folder.path() / "status.pid"));
  EXPECT_TRUE(section.shows("Looking at your machines…"));

  // Off: the hanging status run is aborted, its tool ended.
  int status_pid = 0;
  // The script writes its own process id and then replaces itself by sleep through exec, which
  // keeps the id. The number read here is therefore that of the hanging process.
  std::ifstream(section.folder.path() / "status.pid") >> status_pid;
  section.click("Let SSH programs reach my machines");
  EXPECT_TRUE(section.state.switch_run);
  section.settle();
  EXPECT_TRUE(stub_ended_soon(status_pid)) << "the aborted status run's tool runs on";
  EXPECT_EQ(section.toasts,
            (std::vector<SeenToast>{
                {"SSH programs on this computer no longer use Quorvel", kit::GREEN}}));
  EXPECT_FALSE(section.state.names_on);
  EXPECT_FALSE(section.state.status_run) << "no status while the names are off";
  EXPECT_FALSE(section.shows("ssh user@"));

  // On again: the list is fetched again once "on" succeeded.
  section.mark("hang", false);
  // The "hang" marker had to go before this click, or the status run that follows "on" would hang
  // as well and settle() would run to its deadline.
  section.click("Let SSH programs reach my machines");
  section.settle();
  // The toast from switching off is still the first in the list, so the last one is compared.
  EXPECT_EQ(section.toasts.back(),
            (SeenToast{"SSH programs on this computer can reach your machines", kit::GREEN}));
  EXPECT_TRUE(section.state.names_on);
  EXPECT_TRUE(section.shows("ssh user@web-1")) << section.painted();
}

} // namespace
} // namespace quorvel::desktop
