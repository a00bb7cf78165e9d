// The app as a real process: its roads, its lock, its pipe and its log. The apps that run
// draw their window on one Xvfb screen of the test's.

#include "quorvel/desktop/start/desktop_main.h"
#include "quorvel/desktop/testing/window_programs.h"
#include "quorvel/desktop/tray/app_icon.h"

#include "quorvel/sys/file_lock.h"

#include "quorvel/base/testing/command_output.h"
#include "quorvel/base/testing/temp_folder.h"

#include "quorvel/desktop/testing/short_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist reads as an empty string, so the log can be searched before the app
// has written one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testing::ShortFolder;

// A test has its own state and runtime folders, so its lock, socket and log do not meet those of
// another test. Runs within one test share them, which is how a second start finds the first.
// start() and finish() are the base, and the other helpers wait for a point in the app's life that
// shows from outside.
class AppProcessTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { screen_ = testing::XvfbScreen::start(); }
  static void TearDownTestSuite() { screen_.reset(); }
  // Skipping here keeps the test body from running. start() uses screen_ without looking whether
  // it is there.
  void SetUp() override {
    if (!screen_) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
  }

  // A started process with the files that take its output. Give it to finish() once, since that
  // collects the child and its pid means nothing afterwards.
  struct Run {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
  };
  struct Finished {
    int status = -1; // the exit status, or -1 when it did not exit
    std::string out;
    std::string err;
  };

  // Starts the app with `args` after `--state-dir`, and `env` over the test's environment.
  Run start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    Run run;
    // The running number gives each run its own files: 0.out and 0.err, then 1.out and 1.err.
    const std::string name = std::to_string(runs_++);
    run.out = folder_.path() / (name + ".out");
    run.err = folder_.path() / (name + ".err");
    std::vector<std::string> words{QUORVEL_APP_PROGRAM, "--state-dir", state_.string()};
    words.insert(words.end(), args.begin(), args.end());
    // try_emplace keeps a value the caller gave, so a test can pass an empty NO_COLOR and these
    // defaults do not replace it.
    env.try_emplace("NO_COLOR", "1");
    env.try_emplace("XDG_RUNTIME_DIR", runtime_.path().string());
    for (const auto& [key, value] : screen_->environment()) {
      env.try_emplace(key, value);
    }
    run.pid = ::fork();
    if (run.pid == 0) {
      ::unsetenv("SPDLOG_LEVEL");
      // The environment is changed in the child alone. The filter variable is removed before this
      // loop, so one from the tester's shell has no effect while one from `env` still gets
      // through.
      for (const auto& [key, value] : env) {
        ::setenv(key.c_str(), value.c_str(), 1);
      }
      const int out = ::open(run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& word : words) {
        argv.push_back(word.data());
      }
      // execv needs the null at the end. It returns only on failure, and the _exit after it then
      // keeps the child from going on with the test's code.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return run;
  }

  // Waits at most `limit` for the run to end; kills it when it does not.
  Finished finish(const Run& run, std::chrono::seconds limit = 20s) {
    Finished finished;
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    pid_t ended = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended.
    while ((ended = ::waitpid(run.pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &status, 0);
      ADD_FAILURE() << "the app did not end in time";
    }
    // A run ended by a signal, the SIGKILL above included, keeps the status -1.
    if (WIFEXITED(status)) {
      finished.status = WEXITSTATUS(status);
    }
    // The files are read after the process has ended, so they hold all it wrote.
    finished.out = read_file(run.out);
    finished.err = read_file(run.err);
    return finished;
  }

  Finished run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return finish(start(std::move(args), std::move(env)));
  }

  std::string app_log() { return read_file(state_ / "logs" / "app.log"); }

  // Starts the first app and waits until it serves its pipe.
  Run start_first(std::map<std::string, std::string> env = {}) {
    // The log outlives a run, so the lines of earlier apps are counted first. After one finished
    // run the count is 1, and the wait below ends when it changes.
    const std::size_t earlier = times_running();
    Run first = start({}, std::move(env));
    // Generous: the app bakes its fonts before it serves, which a sanitizer build under load
    // takes many seconds for.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (times_running() == earlier && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(10ms);
    }
    if (times_running() == earlier) {
      ADD_FAILURE() << "the first app never served its pipe";
    }
    return first;
  }
  // Whether an app holds the lock now. Asking takes the lock for a moment when nobody has it,
  // which a starting app takes as a busy lock and tries again 100 ms later.
  bool is_locked() {
    // ExistingOnly keeps the question from creating app.lock, and with no such file nothing is
    // locked.
    auto file = sys::LockFile::open(state_ / "app.lock", sys::LockFileOpen::ExistingOnly);
    return file &&
           file->try_lock() == base::Result<sys::LockAttempt>(sys::LockAttempt::HeldElsewhere);
  }
  // Waits until an app holds the state folder's lock.
  void wait_until_locked() {
    // 1000 tries of 10 ms make about ten seconds. The lock also shows a start whose log lines are
    // filtered out or cannot be written, where start_first() would wait in vain.
    for (int i = 0; i < 1000; ++i) {
      if (is_locked()) {
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no app took the lock";
  }
  // How many apps have served this state folder's pipe so far.
  std::size_t times_running() {
    const std::string log = app_log();
    std::size_t count = 0;
    // The next search starts one place after the last find, as it would otherwise find the same
    // line for ever.
    for (std::size_t at = log.find("the app runs"); at != std::string::npos;
         at = log.find("the app runs", at + 1)) {
      ++count;
    }
    return count;
  }

  // One screen serves the whole suite and goes with it in TearDownTestSuite.
  static inline std::unique_ptr<testing::XvfbScreen> screen_;
  base::testing::TempFolder folder_;
  // A Unix socket's path has room for 108 bytes on Linux, its closing zero included.
  // "quorvel/quorvel-app-" and the 64 digits of the id take 84 of them, so this folder's own path
  // has to be short.
  ShortFolder runtime_;
  // Initialised from folder_, so it has to come after it. The folder is named but not made, which
  // lets a test check that the app left it alone.
  const fs::path state_ = folder_.path() / "state";
  int runs_ = 0;
};

TEST_F(AppProcessTest, PrintIdMakesTheKeyAndLogsToNoFile) {
  // Nothing ever ran there: --quit ends at once and leaves no trace, --print-id beside it too.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--quit"}, std::vector<std::string>{"--print-id", "--quit"}}) {
    Finished quit = run(args);
    EXPECT_EQ(quit.status, 0);
    EXPECT_EQ(quit.out, "");
    EXPECT_FALSE(fs::exists(state_));
  }

  // Now the key is made, in a state folder that did not exist before. The output must be the 64
  // hex digits and a newline with nothing around them.
  Finished printed = run({"--print-id"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(std::regex_match(printed.out, std::regex("[0-9a-f]{64}\n"))) << printed.out;
  EXPECT_TRUE(fs::is_regular_file(state_ / "device.key"));
  EXPECT_FALSE(fs::exists(state_ / "logs"));
  // Once there is a key, --print-id prints it even beside --quit. The same words printed nothing
  // while the state folder was missing.
  EXPECT_EQ(run({"--print-id", "--quit"}).out, printed.out) << "the same key, and no quit";

  Finished quit_again = run({"--quit"});
  EXPECT_EQ(quit_again.status, 0) << "no app.lock: nothing runs";
}

// The later starts exit with 0 after handing over what they were asked, and the first app stays
// the one that runs. Its log is read after it has ended and shows which wishes arrived, in their
// order.
TEST_F(AppProcessTest, ASecondStartHandsItsWishesOverAndQuitEndsTheApp) {
  Run first = start_first();
  Finished show = run({});
  EXPECT_EQ(show.status, 0) << show.err;
  Finished page = run({"--page", "files"});
  EXPECT_EQ(page.status, 0) << page.err;
  // What is no endpoint id is refused with the reason, and nothing reaches the running app.
  for (const std::string& text : {std::string("zz-not-an-id"), std::string(64, 'z')}) {
    Finished refused = run({"--open", text, "--page", "files"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("invalid endpoint id " + text), std::string::npos) << refused.err;
  }
  // A hidden start beside a running app ends well and asks for nothing, so it leaves no entry in
  // the list compared below.
  Finished hidden = run({"--hidden"});
  EXPECT_EQ(hidden.status, 0) << hidden.err;
  Finished quit = run({"--quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  Finished ended = finish(first);
  EXPECT_EQ(ended.status, 0) << ended.err;

  std::string asked;
  std::istringstream lines(app_log());
  for (std::string line; std::getline(lines, line);) {
    if (const std::size_t at = line.find("the running app was asked: "); at != std::string::npos) {
      // 27 is the length of "the running app was asked: ", so what is kept is the wish alone, such
      // as "page files".
      asked += line.substr(at + 27) + "|";
    }
  }
  EXPECT_EQ(asked, "show|page files|quit|");
  // The tray's pictures stay there; the app's socket goes.
  for (const fs::directory_entry& entry : fs::directory_iterator(runtime_.path() / "quorvel")) {
    EXPECT_FALSE(entry.is_socket()) << "socket left behind: " << entry.path();
  }
}

TEST_F(AppProcessTest, AnOpenOfAMachineTheRunningAppDoesNotHaveIsRefusedWithTheReason) {
  Run first = start_first();
  // Endpoint ids that read, of no device: this app is in no network.
  for (const std::string& id :
       {std::string(64, 'a'),
        std::string("5866666666666666666666666666666666666666666666666666666666666666")}) {
    // The id has the right form, so the refusal is about the missing network and not about reading
    // the id. The page named in the same command is dropped with it.
    Finished refused = run({"--open", id, "--page", "files"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("cannot open " + id + ": this computer is in no network"),
              std::string::npos)
        << refused.err;
  }
  Finished quit = run({"--quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(finish(first).status, 0);
  // Refused whole: neither the terminal nor the page was asked for.
  const std::string log = app_log();
  EXPECT_EQ(log.find("the running app was asked: open"), std::string::npos) << log;
  EXPECT_EQ(log.find("the running app was asked: page"), std::string::npos) << log;
}

TEST_F(AppProcessTest, TheWindowCarriesTheAppsIcon) {
  // The shell's "command -v" fails when xprop is not on the path, and the test is then skipped
  // before an app is started.
  if (std::system("command -v xprop >/dev/null") != 0) {
    GTEST_SKIP() << "xprop is not installed";
  }
  Run first = start_first();
  // The window's icon as the X server holds it: width, height, then each pixel as ARGB.
  const std::optional<base::Bytes> property = base::testing::command_output(
      "xprop -display " + screen_->display() +
      " -name Quorvel -len 1000000 -f _NET_WM_ICON 32c ' $0+' _NET_WM_ICON");
  // The app is ended before the property is looked at, so a failed ASSERT further down leaves no
  // process behind.
  ASSERT_EQ(run({"--quit"}).status, 0);
  EXPECT_EQ(finish(first).status, 0);
  ASSERT_TRUE(property);
  const std::string text(property->begin(), property->end());
  const std::string head = "_NET_WM_ICON(CARDINAL) ";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 200);
  std::vector<std::uint32_t> values;
  std::istringstream numbers(text.substr(head.size()));
  // The values are parted by commas, and stoul passes over the blank in front of a number.
  for (std::string number; std::getline(numbers, number, ',');) {
    values.push_back(static_cast<std::uint32_t>(std::stoul(number)));
  }

  const AppIcon icon = make_app_icon().value();
  // The property starts with the width and height, and a value for each pixel follows: 2 + 256 *
  // 256 = 65538 in all.
  std::vector<std::uint32_t> expected{256, 256};
  for (std::size_t at = 0; at < icon.picture.pixels.size(); at += 4) {
    const std::uint8_t* rgba = &icon.picture.pixels[at];
    // The picture holds the bytes red, green, blue, alpha, and X wants alpha on top. The bytes 10
    // 20 30 FF in hex become FF102030.
    expected.push_back(std::uint32_t{rgba[3]} << 24 | std::uint32_t{rgba[0]} << 16 |
                       std::uint32_t{rgba[1]} << 8 | rgba[2]);
  }
  // The sizes are compared first, so that values[0] and values[1] are there to be read.
  ASSERT_EQ(values.size(), expected.size());
  EXPECT_EQ(values[0], 256u);
  EXPECT_EQ(values[1], 256u);
  EXPECT_TRUE(values == expected) << "the window's pixels are not the app's icon";
}

TEST_F(AppProcessTest, ALockHolderThatDoesNotAnswerStopsASecondApp) {
  // This run makes the state folder, in which the lock file is then created.
  ASSERT_EQ(run({"--print-id"}).status, 0);
  auto lock = sys::LockFile::open(state_ / "app.lock", sys::LockFileOpen::CreateIfMissing);
  ASSERT_TRUE(lock);
  // The test process now holds the lock and serves no socket, so it looks like an app that runs
  // but does not answer.
  ASSERT_EQ(lock->try_lock().value(), sys::LockAttempt::Granted);

  Finished second = run({});
  EXPECT_EQ(second.status, 1);
  // Log lines may come before the error, so the comparison starts at "Error: " and goes to the end
  // of the output.
  EXPECT_EQ(second.err.substr(second.err.find("Error: ")),
            "Error: Quorvel is already running but does not answer\n");
  EXPECT_EQ(app_log().find("the app runs"), std::string::npos) << "no second app ran";
}

TEST_F(AppProcessTest, TheSocketAnswersSocatAndLetsThePersonAlone) {
  Run first = start_first();
  // The first 64 characters are the id without its newline. The socket's name is built from it.
  const std::string id = run({"--print-id"}).out.substr(0, 64);
  const fs::path socket = runtime_.path() / "quorvel" / ("quorvel-app-" + id);
  // The owner may read and write, and nobody else has any access, which is mode 0600.
  EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto ask = [&](const std::string& request) {
    // printf turns the \n of a request into line ends. With -t 3, socat waits up to three seconds
    // for the reply after its input has ended.
    const std::string command =
        "printf '" + request + "' | socat -t 3 - UNIX-CONNECT:" + socket.string();
    std::string reply;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        reply.append(buffer, n);
      }
      ::pclose(pipe);
    }
    return reply;
  };
  // A request is a list of lines closed by an empty one, and an empty line is the plain answer.
  // Words the app does not know, such as "hello", get that answer too.
  EXPECT_EQ(ask("show\\n\\n"), "\n");
  EXPECT_EQ(ask("\\n"), "\n");
  EXPECT_EQ(ask("hello\\npage Files\\n\\n"), "\n");
  EXPECT_EQ(ask("command-line\\n\\n"), "wait\n") << "the person has not answered yet";
  // A quit over the socket ends the app with status 0, as --quit does.
  EXPECT_EQ(ask("quit\\n\\n"), "\n");
  EXPECT_EQ(finish(first).status, 0);
}

TEST_F(AppProcessTest, LogLinesHaveTheirFormatAndColoursOnlyWhenAllowed) {
  // An empty NO_COLOR counts as not set. It has to be passed here, because start() would put in
  // "1".
  Run first = start_first({{"NO_COLOR", ""}});
  EXPECT_EQ(run({"--quit"}).status, 0);
  Finished ended = finish(first);
  EXPECT_EQ(ended.status, 0);
  // The time has six decimals and ends in Z. The level is padded to five places, so INFO and WARN
  // have a blank in front.
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [a-z_:]+: .*)");
  std::istringstream lines(app_log());
  int count = 0;
  for (std::string text; std::getline(lines, text); ++count) {
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
  // The loop also counts the lines. Without this check an empty log would pass.
  EXPECT_GE(count, 3);
  EXPECT_NE(ended.err.find(" INFO\x1b[m \x1b[2mquorvel::app:\x1b[0m the app quits"),
            std::string::npos)
      << "an empty NO_COLOR keeps colours: the level's, and the target dimmed";
  EXPECT_EQ(app_log().find('\x1b'), std::string::npos) << "the file never has colours";

  Run plain = start_first({{"NO_COLOR", "1"}});
  EXPECT_EQ(run({"--quit"}).status, 0);
  Finished plain_end = finish(plain);
  // The level and the target stand side by side here only because no colour codes come between
  // them.
  EXPECT_NE(plain_end.err.find("INFO quorvel::app: the app quits"), std::string::npos);
  EXPECT_EQ(plain_end.err.find('\x1b'), std::string::npos);
}

TEST_F(AppProcessTest, TheFilterVariableReplacesTheDefaultsOnlyWhenItAllReads) {
  struct Case {
    const char* name;
    const char* filter;
    bool app_lines;
  };
  // One directive that does not read makes the whole variable void. The "quorvel=off" in front of
  // it then has no effect either, and the app's lines appear.
  const Case cases[] = {
      {"the app's own targets off", "quorvel=off", false},
      {"one directive that does not read", "quorvel=off,no such thing", true},
      {"everything at debug", "debug", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one state folder. Without this, a quit line from the round before would be
    // found and counted for the next one.
    fs::remove_all(state_ / "logs");
    Run first = start({}, {{"SPDLOG_LEVEL", c.filter}});
    // With the app's targets off the log never says that the app runs, so the lock is what can be
    // waited for.
    wait_until_locked();
    EXPECT_EQ(run({"--quit"}).status, 0);
    Finished ended = finish(first);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(app_log().find("INFO quorvel::app: the app quits") != std::string::npos, c.app_lines)
        << app_log();
  }
}

TEST_F(AppProcessTest, AFullLogMovesAsideAndALogPathThatIsAFileIsNoted) {
  fs::create_directories(state_ / "logs");
  // The file is 4 MiB - 10 bytes of x and a newline, so 4 MiB - 9 in all. That leaves less room
  // than one log line needs.
  std::ofstream(state_ / "logs" / "app.log") << std::string(4 * 1024 * 1024 - 10, 'x') << '\n';
  Run first = start_first();
  EXPECT_EQ(run({"--quit"}).status, 0);
  EXPECT_EQ(finish(first).status, 0);
  // The size is unchanged, so the old file was moved whole and no line of the new run went into
  // it. The new log has just that run's few lines.
  EXPECT_EQ(fs::file_size(state_ / "logs" / "app.old.log"), 4u * 1024 * 1024 - 9);
  EXPECT_LT(fs::file_size(state_ / "logs" / "app.log"), 4096u);

  fs::remove_all(state_ / "logs");
  // A regular file now stands where the folder should be, so app.log cannot be made in it.
  std::ofstream(state_ / "logs") << "not a folder";
  Run blocked = start({});
  wait_until_locked();
  Finished quit = run({"--quit"});
  EXPECT_EQ(quit.status, 0);
  Finished ended = finish(blocked);
  EXPECT_EQ(ended.status, 0);
  // rfind with position 0 finds a match only at the very start, so the note must be the first
  // thing on standard error.
  EXPECT_EQ(ended.err.rfind(
                "note: cannot write the log " + (state_ / "logs" / "app.log").string() + ": ", 0),
            0u)
      << ended.err;
  EXPECT_NE(ended.err.find("the app quits"), std::string::npos) << "standard error goes on";
}

TEST_F(AppProcessTest, ACrashLeavesAProblemReport) {
  Run first = start_first();
  // At once, while the app is still writing its start's log lines.
  ASSERT_EQ(::kill(first.pid, SIGSEGV), 0);
  Finished ended = finish(first);
  // Either way a crash can show passes here: a status that is not 0, or the -1 for an end by
  // signal.
  EXPECT_NE(ended.status, 0);
  const std::string report = read_file(state_ / "reports" / "crash.toml");
  EXPECT_NE(report.find("program = \"app\""), std::string::npos) << report;
  EXPECT_NE(app_log().find("the program failed: "), std::string::npos);

  // The log still has the line of the crashed app, so start_first() waits for a second one.
  Run next = start_first();
  EXPECT_EQ(run({"--quit"}).status, 0);
  EXPECT_EQ(finish(next).status, 0);
  EXPECT_NE(app_log().find("INFO quorvel::app: the problem report of the last run is offered"),
            std::string::npos)
      << app_log();
  EXPECT_TRUE(fs::exists(state_ / "reports" / "crash.toml")) << "only the person throws it away";

  // The App in its window on the same folder, with a click on "Don't send" (its place in the
  // dialog of a 1280 by 800 window).
  const std::string dont_send = testing::under_xvfb(
      QUORVEL_APP_WINDOW,
      "--state " + state_.string() + " --frames 6 --mouse 615 446 --click-at 3 >/dev/null 2>&1",
      "1280x800x24");
  // The window program ends by itself after its six frames, so the command's status tells whether
  // it ran well. That the click landed shows in the report being gone.
  EXPECT_EQ(std::system(dont_send.c_str()), 0);
  EXPECT_FALSE(fs::exists(state_ / "reports" / "crash.toml"));
}

} // namespace
} // namespace quorvel::desktop
