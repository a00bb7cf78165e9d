#include "quorvel/desktop/problem_report/problem_report_dialog.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/report/record.h"

#include "quorvel/sys/computer_name.h"

#include "quorvel/base/testing/scoped_env.h"
#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::desktop::problem_report_dialog_test {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessUi;

struct Toast {
  std::string text;
  kit::Colour colour;
  std::chrono::seconds seconds;
};

// A state folder with a report, the dialog for it and the App's side: a modal frame that stays
// open until the test closes it, the toasts shown, and a "Save as" dialog that answers what the
// test says.
struct Fixture {
  base::testing::TempFolder state;
  mesh::report::Crash crash;
  ReportNames names;
  // Before the dialog, whose save action holds a strand of it, so that it goes last.
  boost::asio::io_context io;
  std::optional<ProblemReportDialog> dialog;
  bool modal_open = true;
  std::vector<Toast> toasts;
  std::vector<std::string> proposed;
  // The save dialog's answer: a path, "" for cancelled, or none for a failure.
  std::optional<std::string> answer = std::string();
  ProblemReportServices services;
  bool finished = false;

  explicit Fixture(std::string log) {
    crash = mesh::report::Crash{.program = "app",
                                .version = "0.5.0-beta (build 314)",
                                .build = 314,
                                .os = "linux",
                                .arch = "x86_64",
                                .thread = "main",
                                .at = 1'772'753'400,
                                .message = "index out of range",
                                .location = "./quorvel-desktop/src/app.cpp:1:1",
                                .log = std::move(log)};
    const fs::path report = mesh::report::crash_report_path(state.path());
    EXPECT_TRUE(mesh::report::store_crash_report(
        report, mesh::report::temporary_report_path(report, 1, 0), crash));
    dialog = find_problem_report(state.path());
    names.path = state.path() / "reports" / NAMES_FILE;
    services.modal = [this](const kit::ModalRequest& request,
                            const std::function<void()>& content) {
      EXPECT_EQ(request.id, "problem-report");
      EXPECT_EQ(request.width, 560.0f);
      // The title above the content, as the App's modal frame draws it.
      ImGui::TextUnformatted(request.title.data(), request.title.data() + request.title.size());
      content();
      return modal_open;
    };
    services.toast = [this](std::string text, kit::Colour colour, std::chrono::seconds seconds) {
      toasts.push_back({std::move(text), colour, seconds});
    };
    services.start_save = [this](std::string name) {
      proposed.push_back(name);
      auto run = [](std::optional<std::string> answer)
          -> boost::asio::awaitable<base::Result<std::string>> {
        if (!answer) {
          co_return base::Error("file dialogs are not available on this system: no display");
        }
        co_return *answer;
      };
      return start_action(io.get_executor(), run(answer), {});
    };
  }

  std::function<void()> page() {
    return [this] {
      if (!finished && dialog) {
        finished = !show_problem_report(*dialog, names, services);
      }
    };
  }

  void press(HeadlessUi& ui, const std::string& label) {
    ui.frame(page());
    auto button = ui.find_text(label);
    ASSERT_TRUE(button) << label;
    ui.click({button->min.x + 2, button->min.y + 2}, page());
  }

  bool report_kept() const { return fs::exists(state.path() / "reports" / "crash.toml"); }
};

TEST(ProblemReportDialog, TheTitleNamesTheMainThreadOnly) {
  struct Case {
    const char* thread;
    std::string_view title;
  };
  const Case cases[] = {
      {"main", "Quorvel stopped unexpectedly last time"},
      {"main-2", "Something in Quorvel failed last time"},
      {"session", "Something in Quorvel failed last time"},
  };
  for (const Case& c : cases) {
    mesh::report::Crash crash;
    crash.thread = c.thread;
    EXPECT_EQ(problem_report_title(crash), c.title);
  }
}

TEST(ProblemReportDialog, TheShownTextHoldsNoneOfTheComputersNamesNorTheNetworksNames) {
  const std::string host = sys::computer_name();
  ASSERT_FALSE(host.empty());
  // The account's name as the environment gives it: a test run may have no USER, and the
  // profile folder, the next source, need not be named after the account.
  const std::string user_name = "zoltan";
  const base::testing::ScopedEnv user("USER", user_name.c_str());
  Fixture f("INFO quorvel: started on " + host + " by " + user_name +
            "\nINFO quorvel: reached ann-laptop and zeta-desk");
  ASSERT_TRUE(f.dialog);
  add_report_name(f.names, "ann-laptop", DEVICE_NAME_KIND);
  HeadlessUi ui({900, 800});
  f.press(ui, "See what's sent");
  ASSERT_TRUE(f.dialog->show_text && f.dialog->text);
  EXPECT_EQ(f.dialog->text->find(host), std::string::npos) << *f.dialog->text;
  EXPECT_EQ(f.dialog->text->find(" " + user_name + "\n"), std::string::npos) << *f.dialog->text;
  EXPECT_EQ(f.dialog->text->find("ann-laptop"), std::string::npos);
  EXPECT_NE(f.dialog->text->find("zeta-desk"), std::string::npos);
  ui.frame(f.page());
  EXPECT_TRUE(ui.find_text("Hide what's sent"));
  EXPECT_TRUE(ui.find_text("Quorvel stopped unexpectedly last time"));

  // A device seen while the text is shown is taken out of it in the next frame.
  add_report_name(f.names, "zeta-desk", DEVICE_NAME_KIND);
  ui.frame(f.page());
  EXPECT_EQ(f.dialog->text->find("zeta-desk"), std::string::npos);
}

TEST(ProblemReportDialog, DontSendRemovesTheReportAndClosingKeepsItForTheNextStart) {
  {
    Fixture f("");
    HeadlessUi ui;
    f.press(ui, "Don't send");
    EXPECT_TRUE(f.finished);
    EXPECT_FALSE(f.report_kept());
  }
  {
    Fixture f("");
    HeadlessUi ui;
    ui.frame(f.page());
    EXPECT_FALSE(f.finished);
    f.modal_open = false;
    ui.frame(f.page());
    EXPECT_TRUE(f.finished);
    EXPECT_TRUE(f.report_kept());
    EXPECT_TRUE(find_problem_report(f.state.path()));
  }
}

TEST(ProblemReportDialog, SavingWritesTheScrubbedTextAndOnlyThenForgetsTheReport) {
  Fixture f("INFO quorvel: reached ann-laptop");
  add_report_name(f.names, "ann-laptop", DEVICE_NAME_KIND);
  HeadlessUi ui;
  const fs::path chosen = f.state.path() / "saved" / "report.txt";

  // Cancelled: nothing happens, the dialog stays.
  f.answer = std::string();
  f.press(ui, "Save report\u2026");
  ASSERT_EQ(f.proposed, std::vector<std::string>{"quorvel-problem-report-2026-03-05.txt"});
  f.io.run();
  f.io.restart();
  ui.frame(f.page());
  EXPECT_FALSE(f.finished);
  EXPECT_TRUE(f.toasts.empty());

  // The dialog cannot be shown: its error as a red toast.
  f.answer.reset();
  f.press(ui, "Save report\u2026");
  f.io.run();
  f.io.restart();
  ui.frame(f.page());
  ASSERT_EQ(f.toasts.size(), 1u);
  EXPECT_EQ(f.toasts[0].text, "file dialogs are not available on this system: no display");
  EXPECT_EQ(f.toasts[0].colour, kit::RED);
  EXPECT_EQ(f.toasts[0].seconds, std::chrono::seconds(9));

  // A folder that does not exist: the report could not be saved, and is kept.
  f.answer = chosen.string();
  f.press(ui, "Save report\u2026");
  f.io.run();
  f.io.restart();
  ui.frame(f.page());
  ASSERT_EQ(f.toasts.size(), 2u);
  EXPECT_TRUE(f.toasts[1].text.starts_with("The report could not be saved: ")) << f.toasts[1].text;
  EXPECT_FALSE(f.finished);
  EXPECT_TRUE(f.report_kept());

  fs::create_directories(chosen.parent_path());
  f.press(ui, "Save report\u2026");
  f.io.run();
  ui.frame(f.page());
  EXPECT_TRUE(f.finished);
  EXPECT_FALSE(f.report_kept());
  ASSERT_EQ(f.toasts.size(), 3u);
  EXPECT_EQ(f.toasts[2].text,
            "The report is saved as " + chosen.string() + ". Send it to Quorvel by email.");
  EXPECT_EQ(f.toasts[2].colour, kit::GREEN);
  std::ifstream saved(chosen);
  const std::string text(std::istreambuf_iterator<char>(saved), {});
  EXPECT_NE(text.find("Quorvel problem report, format 1"), std::string::npos);
  EXPECT_EQ(text.find("ann-laptop"), std::string::npos);
}

TEST(ProblemReportDialog, SaveIsDisabledWhileTheSaveDialogIsOpen) {
  Fixture f("");
  HeadlessUi ui;
  f.press(ui, "Save report\u2026");
  ASSERT_EQ(f.proposed.size(), 1u);
  // The io context has not run: the dialog is still open.
  f.press(ui, "Save report\u2026");
  EXPECT_EQ(f.proposed.size(), 1u);
  f.modal_open = false;
  ui.frame(f.page());
  EXPECT_FALSE(f.finished) << "a pending save keeps the dialog";
}

} // namespace
} // namespace quorvel::desktop::problem_report_dialog_test
