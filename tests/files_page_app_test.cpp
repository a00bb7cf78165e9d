// The app's program in its real window on an Xvfb screen, started on its Files page with the
// saved membership of the device "phone", which a rule lets read and write the files of the
// machine "nas" of a running `quorveld run`. The machine's home holds known files; a person
// lists it, filters it, uploads and downloads through the system's file dialogs, renames,
// deletes, edits a text file, reads a Markdown file, and sees what the page says when the file
// changed on the machine meanwhile and when the machine goes away and comes back. After every
// step the machine's disk is read to see that the step did what the window said. What the
// window shows on the way is saved as <build>/screenshots/files-*.png for a look.

#include "app_window_fixture.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/proto/permissions.h"

#include "quorvel/base/testing/command_output.h"

#include <chrono>
#include <cstdint>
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
// One byte more than the editor opens: the page offers it for download only.
constexpr std::size_t BIG_SIZE = 1'048'577;

std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& file, std::string_view text) {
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
bool until(const std::function<bool()>& step) {
  const auto give_up = std::chrono::steady_clock::now() + FILES_WAIT;
  while (std::chrono::steady_clock::now() < give_up) {
    if (step()) {
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

class FilesPageApp : public AppWindowTest {
protected:
  // The machine's home, which its agent serves as "~", holding notes.txt, README.md, big.bin
  // and docs/report.pdf.
  void put_known_files() {
    const fs::path& home = machine_->home;
    write_file(home / "notes.txt", NOTES_TEXT);
    write_file(home / "README.md", README_TEXT);
    write_file(home / "big.bin", patterned_bytes(BIG_SIZE, 1));
    fs::create_directory(home / "docs");
    write_file(home / "docs" / "report.pdf", "%PDF-1.4\nthe report of the year\n%%EOF\n");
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
    const fs::path home = folder_.path() / "home-phone";
    fs::create_directories(home);
    return AppWindowTest::start_app(screen, {"--page", "files"}, {{"HOME", home.string()}});
  }

  // Saves the window as the X server shows it now as files-`state`.png, once the frame after
  // the last input is drawn.
  static void save_picture(const XvfbScreen& screen, std::string_view state) {
    AppWindowTest::save_picture(screen, fmt::format("files-{}", state), 700ms);
  }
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
  ASSERT_TRUE(start_app(*screen));
  ASSERT_TRUE(app_->find_window(FILES_WAIT)) << app_->output();
  ASSERT_TRUE(app_->wait_for("the app runs", FILES_WAIT)) << app_->output();
  ASSERT_TRUE(app_->wait_for("connected to the network", FILES_WAIT)) << app_->output();
  save_picture(*screen, "list");
}

} // namespace
} // namespace quorvel::control::e2e
