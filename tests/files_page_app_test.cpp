// The app's program in its real window on an Xvfb screen, started on its Files page with the
// saved membership of the device "phone", which a rule lets read and write the files of the
// machine "nas" of a running `quorveld run`. The machine's home holds known files; a person
// lists it, filters it, uploads and downloads through the system's file dialogs, renames,
// deletes, edits a text file, reads a Markdown file, and sees what the page says when the file
// changed on the machine meanwhile and when the machine goes away and comes back. After every
// step the machine's disk is read to see that the step did what the window said. What the
// window shows on the way is saved as <build>/screenshots/files-*.png for a look.

#include "app_window_fixture.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/proto/permissions.h"

#include "quorvel/base/testing/command_output.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using desktop::testing::XvfbScreen;

// How long a wait for the window, the network or a transfer may take on a loaded machine before
// the test gives up; no measure of speed.
constexpr std::chrono::seconds FILES_WAIT = 60s;

// The rule lets the phone read and write files on the machine, nothing else.
constexpr std::uint8_t FILES_RIGHTS = proto::Permissions::bit_of(proto::Permission::Read) |
                                      proto::Permissions::bit_of(proto::Permission::Write);

constexpr std::string_view NOTES_TEXT = "Bread, milk and the key for the shed\n";
constexpr std::string_view README_TEXT =
    "# The family's files\n\nThe **nas** keeps them:\n\n- photos\n- papers\n";
// The report in the machine's docs folder, and another one of the same name on the phone.
constexpr std::string_view REPORT_ON_THE_MACHINE = "%PDF-1.4\nthe report of the year\n%%EOF\n";
constexpr std::string_view REPORT_FROM_THE_PHONE = "%PDF-1.4\nthe phone's own report\n%%EOF\n";
// One byte more than the editor opens: the page offers it for download only.
constexpr std::size_t BIG_SIZE = 1'048'577;

std::string disk_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_file(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// `size` bytes that no two places of a file share by chance, so that a piece written at the
// wrong offset changes the hash.
std::string patterned_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1'664'525u + 1'013'904'223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The BLAKE3 hash of `file` as `b3sum` prints it; none when it could not read the file.
std::optional<std::string> blake3_of(const fs::path& file) {
  const std::optional<base::Bytes> printed =
      base::testing::command_output("b3sum --no-names '" + file.string() + "'");
  if (!printed || printed->size() < 64) {
    return std::nullopt;
  }
  return std::string(printed->begin(), printed->begin() + 64);
}

// Tries `step` every 200 ms until it holds, within FILES_WAIT.
bool files_step_holds(const std::function<bool()>& step) {
  const auto give_up = std::chrono::steady_clock::now() + FILES_WAIT;
  while (std::chrono::steady_clock::now() < give_up) {
    if (step()) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// Where a person clicks in the window of 1280 by 800 pixels the app opens on this screen.
struct WindowSpot {
  int x;
  int y;
};
constexpr WindowSpot DOWNLOAD_BUTTON{983, 38};
constexpr WindowSpot UPLOAD_BUTTON{1083, 38};
constexpr WindowSpot RESTING_POINTER{100, 760};
// The rows of the list, from the top; the home holds docs, big.bin, holiday.jpg once it is
// uploaded, notes.txt and README.md, in this order.
constexpr int FIRST_ROW_Y = 184;
constexpr int ROW_HEIGHT = 32;
constexpr WindowSpot row(int index) {
  return {640, FIRST_ROW_Y + index * ROW_HEIGHT};
}
constexpr int DOCS_ROW = 0;
constexpr int HOLIDAY_ROW = 2;
constexpr int NOTES_ROW = 3;
constexpr int README_ROW = 4;
constexpr WindowSpot KEEP_BOTH{438, 437};
constexpr WindowSpot DELETE_CONFIRM{460, 433};
constexpr WindowSpot BACK_TO_FILES{1198, 38};
constexpr WindowSpot LOAD_IT_AND_LOSE_MINE{605, 426};
// An empty spot of the editor's header, and one of its text.
constexpr WindowSpot EDITOR_HEADER{800, 38};
constexpr WindowSpot EDITOR_TEXT{640, 400};

class FilesPageApp : public AppWindowTest {
protected:
  // The machine's home, which its agent serves as "~", holding notes.txt, README.md, big.bin
  // and docs/report.pdf.
  void put_known_files() {
    const fs::path& home = machine_->home;
    put_file(home / "notes.txt", NOTES_TEXT);
    put_file(home / "README.md", README_TEXT);
    put_file(home / "big.bin", patterned_bytes(BIG_SIZE, 1));
    fs::create_directory(home / "docs");
    put_file(home / "docs" / "report.pdf", REPORT_ON_THE_MACHINE);
  }

  // A network with the machine "nas" serving its known files and the device "phone", saved in
  // its state folder, that a rule lets read and write the machine's files; its node is closed
  // again, for the app to take the device over. False when a step failed (the test has failed
  // then).
  bool files_machine_for_the_app(const std::string& network) {
    TestDevice* admin = network_with_nas_and_phone(network);
    if (admin == nullptr) {
      return false;
    }
    put_known_files();
    add_rule(*admin, "phone", "nas", FILES_RIGHTS);
    if (!allows(*machine_, *phone_, FILES_RIGHTS) || !finds(*phone_, *machine_)) {
      ADD_FAILURE() << "the machine never let the phone in: " << machine_->agent->log();
      return false;
    }
    hand_the_phone_to_the_app();
    return true;
  }

  // The app on the phone's state folder, on the Files page, with a home of its own, so that
  // what its dialogs remember stays in the test's folder.
  bool start_app(const XvfbScreen& screen) {
    fs::create_directories(phone_home());
    return AppWindowTest::start_app(screen, {"--page", "files"}, {{"HOME", phone_home().string()}});
  }

  // Whether the machine's audit log shows that it listed `folder` for the page after its last
  // record of `kind` (an "Upload", or an "Exec" for a change such as a rename): the page then
  // shows the folder as it is after that step, and its rows are where the test clicks. The
  // machine records a listing before it answers it.
  bool listed_after_last(std::string_view kind, const fs::path& folder) const {
    constexpr std::string_view LISTED = "\"event\":{\"List\":";
    const std::string log = disk_text(machine_->state / agent::AUDIT_LOG_FILE);
    const std::size_t listed = log.rfind(LISTED);
    const std::size_t done = log.rfind(fmt::format("\"event\":{{\"{}\":", kind));
    const std::string what = fmt::format("{{\"path\":\"{}\"", folder.string());
    return listed != std::string::npos && done != std::string::npos && listed > done &&
           log.compare(listed + LISTED.size(), what.size(), what) == 0;
  }

  // The home of the app's person, where the phone's own files are.
  fs::path phone_home() const { return folder_.path() / "home-phone"; }

  // A place in the phone's home as a person types it in a file dialog, from "~": the folders
  // above it are /tmp's, where the tests' many folders share their names' start, and the
  // dialog's completion of those can swallow some of the letters typed after them.
  std::string typed_in_dialog(const fs::path& location) const {
    return "~/" + location.lexically_relative(phone_home()).string();
  }

  // Saves the window as the X server shows it now as files-`state`.png, once the frame after
  // the last input is drawn.
  static void save_picture(const XvfbScreen& screen, std::string_view state) {
    AppWindowTest::save_picture(screen, fmt::format("files-{}", state), 700ms);
  }

  // A click as a hand gives it, then a moment for the window to draw what it changed.
  // The pointer then rests where it shows no hint over what the pictures show.
  bool click(WindowSpot spot) {
    const bool clicked =
        app_->click_at(spot.x, spot.y) &&
        app_->xdotool(fmt::format("search --onlyvisible --name '^Quorvel$' mousemove --window %1 "
                                  "{} {}",
                                  RESTING_POINTER.x, RESTING_POINTER.y));
    std::this_thread::sleep_for(700ms);
    return clicked;
  }

  // A key (xdotool's name, such as "ctrl+s") pressed and let go, as a hand presses it.
  bool press(std::string_view key) {
    const bool pressed =
        app_->xdotool(fmt::format("keydown {0} sleep 0.15 keyup {0}", key)).has_value();
    std::this_thread::sleep_for(400ms);
    return pressed;
  }

  // Text typed as a hand types it.
  bool type(std::string_view text) {
    const bool typed = app_->xdotool(fmt::format("type --delay 40 '{}'", text)).has_value();
    std::this_thread::sleep_for(500ms);
    return typed;
  }

  // The app's window takes the keyboard, as it does when a person clicks into it.
  bool focus_app() {
    return app_->xdotool("search --onlyvisible --name '^Quorvel$' windowfocus --sync %1")
        .has_value();
  }

  // In the system's file dialog called `title`, once it shows: the location typed after Ctrl+L
  // and Enter, as a person picks a file by its path; with `all_in_it`, `location` is a folder,
  // and all its files are picked. The app's window then takes the keyboard again.
  bool pick_in_file_dialog(std::string_view title, const fs::path& location,
                           bool all_in_it = false) {
    std::string dialog;
    if (!files_step_holds([&] {
          const std::optional<std::string> found =
              app_->xdotool(fmt::format("search --onlyvisible --name '^{}$'", title));
          dialog = found ? found->substr(0, found->find('\n')) : std::string();
          return !dialog.empty();
        })) {
      ADD_FAILURE() << "no file dialog called " << title << " showed";
      return false;
    }
    const auto dialog_gone = [&] {
      const std::optional<std::string> found =
          app_->xdotool(fmt::format("search --onlyvisible --name '^{}$'", title));
      return !found || found->empty();
    };
    // A folder's path ends in "/": Enter then opens the folder instead of choosing it. On a
    // loaded machine the files can be selected before the folder is open, or the location's
    // completion (a folder with many entries, as /tmp is while tests run) swallows some of the
    // typed letters; the dialog then stays, and the person types the location again.
    const std::string typed =
        all_in_it ? typed_in_dialog(location) + "/" : typed_in_dialog(location);
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!app_->xdotool("windowfocus --sync " + dialog) || !press("ctrl+l") || !press("ctrl+a") ||
          !type(typed) || !press("Return")) {
        return false;
      }
      if (all_in_it) {
        // The folder opens; a click into its list gives the list the keyboard (the location
        // field may still hold it), and Ctrl+A there picks all its files.
        std::this_thread::sleep_for(1s);
        if (!click_middle_of(dialog) || !press("ctrl+a") || !press("Return")) {
          return false;
        }
      }
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!dialog_gone() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(200ms);
      }
      if (dialog_gone()) {
        break;
      }
    }
    // The dialog goes; then the app's window is the one under the keyboard again.
    if (!files_step_holds(dialog_gone)) {
      ADD_FAILURE() << "the file dialog called " << title << " stayed";
      AppWindowTest::save_picture(*screen_, "files-dialog-left-open");
      return false;
    }
    return focus_app();
  }

  // A click in the middle of the window `id`, where a file dialog shows its list.
  bool click_middle_of(const std::string& id) {
    const std::optional<std::string> geometry = app_->xdotool("getwindowgeometry --shell " + id);
    if (!geometry) {
      return false;
    }
    const auto value = [&](std::string_view key) {
      const std::size_t at = geometry->find(key);
      return at == std::string::npos ? 0 : std::atoi(geometry->c_str() + at + key.size());
    };
    const int width = value("WIDTH=");
    const int height = value("HEIGHT=");
    if (width <= 0 || height <= 0) {
      return false;
    }
    return app_
        ->xdotool(fmt::format("mousemove --window {} {} {} click 1", id, width / 2, height / 2))
        .has_value();
  }

  const XvfbScreen* screen_ = nullptr;
};

TEST_F(FilesPageApp, APersonBrowsesTransfersChangesAndEditsTheFilesOfTheMachine) {
  for (const char* tool : {"xdotool", "b3sum"}) {
    if (!base::testing::command_output(fmt::format("command -v {}", tool))) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  const std::unique_ptr<XvfbScreen> screen = XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  ASSERT_TRUE(files_machine_for_the_app("app-files"));
  const fs::path& home = machine_->home;
  // What the phone uploads, and where it downloads to.
  const fs::path here = phone_home() / "phone-files";
  fs::create_directories(here / "two");
  const std::string holiday = patterned_bytes(3 * 1024 * 1024 + 17, 2);
  put_file(here / "holiday.jpg", holiday);
  put_file(here / "two" / "report.pdf", REPORT_FROM_THE_PHONE);
  put_file(here / "two" / "summary.txt", "The year in short\n");
  const fs::path downloads = phone_home() / "phone-downloads";
  fs::create_directories(downloads);

  screen_ = screen.get();
  ASSERT_TRUE(start_app(*screen));
  ASSERT_TRUE(app_->find_window(FILES_WAIT)) << app_->output();
  ASSERT_TRUE(app_->wait_for("the app runs", FILES_WAIT)) << app_->output();
  ASSERT_TRUE(app_->wait_for("connected to the network", FILES_WAIT)) << app_->output();
  // The page takes the only machine by itself and lists its home.
  save_picture(*screen, "list");

  // Typed while the list has the keyboard, the letters filter the folder, and the typing goes
  // on in the filter field; Escape there empties the filter.
  ASSERT_TRUE(focus_app());
  ASSERT_TRUE(type("no"));
  save_picture(*screen, "filter");
  ASSERT_TRUE(press("Escape"));

  // Upload, through the system's dialog: the machine holds the same bytes.
  ASSERT_TRUE(click(UPLOAD_BUTTON));
  ASSERT_TRUE(pick_in_file_dialog("Choose files to upload", here / "holiday.jpg"));
  const std::optional<std::string> sent_hash = blake3_of(here / "holiday.jpg");
  ASSERT_TRUE(sent_hash);
  EXPECT_TRUE(files_step_holds([&] { return blake3_of(home / "holiday.jpg") == sent_hash; }))
      << app_->output();
  EXPECT_TRUE(files_step_holds([&] { return listed_after_last("Upload", home); }));
  save_picture(*screen, "transfers");

  // Download it back through Save as: its row, then Download.
  ASSERT_TRUE(click(row(HOLIDAY_ROW)));
  ASSERT_TRUE(click(DOWNLOAD_BUTTON));
  ASSERT_TRUE(pick_in_file_dialog("Save as", downloads / "holiday back.jpg"));
  EXPECT_TRUE(files_step_holds([&] {
    return disk_text(downloads / "holiday back.jpg") == holiday;
  })) << app_->output();

  // Two files into the docs folder, which holds one of the same name: the question, and Keep
  // both writes the phone's report beside the machine's.
  ASSERT_TRUE(click(row(DOCS_ROW)));
  ASSERT_TRUE(press("Return"));
  ASSERT_TRUE(click(UPLOAD_BUTTON));
  ASSERT_TRUE(pick_in_file_dialog("Choose files to upload", here / "two", /*all_in_it=*/true));
  const fs::path docs = home / "docs";
  EXPECT_TRUE(files_step_holds([&] {
    return disk_text(docs / "summary.txt") == "The year in short\n";
  })) << app_->output();
  save_picture(*screen, "file-exists");
  ASSERT_TRUE(click(KEEP_BOTH));
  EXPECT_TRUE(files_step_holds([&] {
    return disk_text(docs / "report (2).pdf") == REPORT_FROM_THE_PHONE;
  })) << app_->output();
  EXPECT_EQ(disk_text(docs / "report.pdf"), REPORT_ON_THE_MACHINE);
  EXPECT_TRUE(files_step_holds([&] { return listed_after_last("Upload", docs); }));

  // F2 on summary.txt (after "report (2).pdf" and report.pdf) asks for the new name, whose
  // stem is selected; Enter sends it.
  ASSERT_TRUE(click(row(2)));
  ASSERT_TRUE(press("F2"));
  save_picture(*screen, "name-dialog");
  ASSERT_TRUE(type("minutes"));
  ASSERT_TRUE(press("Return"));
  EXPECT_TRUE(files_step_holds([&] {
    return disk_text(docs / "minutes.txt") == "The year in short\n" &&
           !fs::exists(docs / "summary.txt");
  })) << app_->output();
  EXPECT_TRUE(files_step_holds([&] { return listed_after_last("Exec", docs); }));

  // The Delete key on minutes.txt, now the first row, asks; the dialog's Delete deletes it.
  ASSERT_TRUE(click(row(0)));
  ASSERT_TRUE(press("Delete"));
  save_picture(*screen, "delete-dialog");
  ASSERT_TRUE(click(DELETE_CONFIRM));
  EXPECT_TRUE(files_step_holds([&] { return !fs::exists(docs / "minutes.txt"); }))
      << app_->output();
  EXPECT_EQ(disk_text(docs / "report.pdf"), REPORT_ON_THE_MACHINE);
  EXPECT_EQ(disk_text(docs / "report (2).pdf"), REPORT_FROM_THE_PHONE);

  // Backspace goes up to the home; notes.txt opens in the editor, and what is typed there is
  // on the machine after Ctrl+S.
  ASSERT_TRUE(press("BackSpace"));
  EXPECT_TRUE(files_step_holds([&] { return listed_after_last("Exec", home); }));
  ASSERT_TRUE(click(row(NOTES_ROW)));
  ASSERT_TRUE(press("Return"));
  // Once the text came from the machine, the person clicks into it and types at its end.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(click(EDITOR_HEADER));
  ASSERT_TRUE(click(EDITOR_TEXT));
  ASSERT_TRUE(press("ctrl+End"));
  ASSERT_TRUE(type("Water the plants"));
  ASSERT_TRUE(press("Return"));
  ASSERT_TRUE(press("ctrl+s"));
  const std::string edited = std::string(NOTES_TEXT) + "Water the plants\n";
  EXPECT_TRUE(files_step_holds([&] { return disk_text(home / "notes.txt") == edited; }))
      << app_->output();
  save_picture(*screen, "editor");

  // Changed on the machine meanwhile, the file is not overwritten by the next save: the page
  // asks, and the machine's text is loaded in place of the one typed.
  constexpr std::string_view CHANGED_THERE = "Changed on the nas itself\n";
  put_file(home / "notes.txt", CHANGED_THERE);
  ASSERT_TRUE(type("and the cat"));
  ASSERT_TRUE(press("ctrl+s"));
  save_picture(*screen, "changed-question");
  EXPECT_EQ(disk_text(home / "notes.txt"), CHANGED_THERE);
  ASSERT_TRUE(click(LOAD_IT_AND_LOSE_MINE));
  ASSERT_TRUE(click(BACK_TO_FILES));
  EXPECT_EQ(disk_text(home / "notes.txt"), CHANGED_THERE);

  // README.md opens in the preview.
  ASSERT_TRUE(click(row(README_ROW)));
  ASSERT_TRUE(press("Return"));
  save_picture(*screen, "preview");
  ASSERT_TRUE(click(BACK_TO_FILES));

  // The machine goes away: the page keeps what the folder held under a note. Once the machine
  // is back, the page lists the folder again by itself: the agent takes a new connection from
  // the phone without a click.
  const std::size_t connections = occurrences(machine_->agent->log(), agent::ACCEPTED_TRUSTED_PEER);
  ASSERT_EQ(machine_->agent->stop(), std::optional<int>(0));
  // The app hears of it from the control plane, which sees the agent's connection close.
  std::this_thread::sleep_for(5s);
  save_picture(*screen, "offline");
  put_file(home / "while-away.txt", "written while the agent was away\n");
  ASSERT_TRUE(start_agent_again(*machine_));
  EXPECT_TRUE(machine_->agent->logged(agent::ACCEPTED_TRUSTED_PEER, connections + 1))
      << app_->output();
}

} // namespace
} // namespace quorvel::control::e2e
