// The Files page drawn whole over the mesh test agent double, as a person uses it: the page takes
// the only machine, lists its home folder, and each way of asking for an opening, a download or a
// change goes through the same checks; the system's dialogs are the test's own, which record
// what they were opened with and answer as the test says.

#include "quorvel/desktop/files/files_page.h"

#include "quorvel/desktop/files/header/files_header_actions.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../agent_double_fixture.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proto::AgentReply;
using proto::FileKind;

constexpr float WIDTH = 1100;
constexpr float HEIGHT = 700;
constexpr float MARGIN = 16;
constexpr std::string_view HOME = "/home/ada";

// All entries carry the same time, so nothing a test sees can depend on which one is newer.
proto::DirEntry entry(std::string name, FileKind kind, std::uint64_t size) {
  return proto::DirEntry{std::move(name), kind, size, 1700000000000};
}

// The machine's folders by path; every List of another path is refused as not there.
struct Folders {
  std::map<std::string, proto::DirListing> lists;
  // A log of what the agent was asked, in order of arrival: "list <path>", "admin list <path>", or
  // "admin refused" for a wrong password. Requests of other kinds leave no entry.
  std::vector<std::string> asked;
};

// Answers one call. Both parameters are taken by value because the coroutine can outlive the
// expression that started it, and the shared pointer keeps the folders alive until the answer is
// sent.
asio::awaitable<void> serve(mesh::testing::AgentCall call, std::shared_ptr<Folders> folders) {
  // This answer stands for every request that is neither a List nor a List wrapped in an
  // administrator command.
  AgentReply answer{proto::ErrorBody{proto::AgentErrorCode::InvalidRequest, "unexpected"}};
  const proto::ListRequest* list = std::get_if<proto::ListRequest>(&call.request.request.value);
  std::string prefix;
  // An administrator command carries another request inside it. The password is checked before
  // that request is looked at, so a refused command never appears in the log as a listing.
  if (const auto* admin = std::get_if<proto::AgentCommand::Admin>(&call.request.request.value)) {
    // The account's password is "sesame".
    if (admin->password != "sesame") {
      folders->asked.push_back("admin refused");
      // Named first: g++ 12 frees a temporary of a co_await expression twice.
      const AgentReply refused{
          proto::ErrorBody{proto::AgentErrorCode::AdminPassword, "wrong password"}};
      (void)co_await mesh::testing::answer_and_finish(call.stream, refused);
      co_return;
    }
    prefix = "admin ";
    // A wrapped request of another kind makes list null, and the call then gets the "unexpected"
    // answer.
    list = std::get_if<proto::ListRequest>(&admin->request.value);
  }
  if (list != nullptr) {
    folders->asked.push_back(prefix + "list " + list->path);
    const auto found = folders->lists.find(list->path);
    answer = found != folders->lists.end()
                 ? AgentReply{found->second}
                 : AgentReply{proto::ErrorBody{proto::AgentErrorCode::NotFound,
                                               "no such file or directory: " + list->path}};
  }
  (void)co_await mesh::testing::answer_and_finish(call.stream, answer);
}

// The outcome is taken by value, so the coroutine holds its own copy whenever it gets to run.
asio::awaitable<base::Result<DialogOutcome>> answer_with(DialogOutcome outcome) {
  co_return outcome;
}

// Puts a FilesPage, its AppState and the agent double together. io_ and node_ come from the base
// class, which is built before the members here, and the initialiser of state relies on that.
class FilesPageTest : public testing::AgentDoubleTest {
protected:
  FilesPageTest() {
    ui.use_app_style();
    // The handler captures the shared folders and not the fixture. Listings are filled in
    // afterwards through the same object, so a test can also add a folder in the middle of its
    // run.
    start_agent([folders = folders_](mesh::testing::AgentCall call) {
      return serve(std::move(call), folders);
    });
    const proto::DirListing home{
        std::string(HOME),
        {entry("notes.txt", FileKind::File, 1200), entry("README.md", FileKind::File, 300),
         entry("big.bin", FileKind::File, 2'000'000), entry("docs", FileKind::Dir, 0),
         entry("music", FileKind::Dir, 0), entry("printer", FileKind::Other, 0)},
        false};
    // The home folder is reachable under two names: "~", and the full path that the listing itself
    // reports, which later reloads ask for.
    folders_->lists["~"] = home;
    folders_->lists[std::string(HOME)] = home;
    machine_.id = agent_->id();
    machine_.name = "build-box";
    machine_.info.os = "linux";
    machine_.access = "read, write";
    machine_.online = true;
    state.session.devices = SharedList<proto::Device>({machine_});
    page.links.key = std::make_shared<const mesh::DeviceKey>(device_key_);
    page.links.clock = &clock_;
    page.links.default_download_folder = [this] {
      return folder.path() / "Downloads";
    };
    page.links.choosers = FileChoosers{
        .upload_files = [this](const ActionRunner& runner) { return dialog(runner, "upload"); },
        .download_folder =
            [this](const ActionRunner& runner, std::filesystem::path start) {
              return dialog(runner, "folder " + start.string());
            },
        .save_path =
            [this](const ActionRunner& runner, std::filesystem::path start, std::string name) {
              return dialog(runner, "save " + start.string() + " " + name);
            },
    };
  }

  ~FilesPageTest() override {
    // The page is replaced first, so the loads, transfers and callbacks it holds are dropped
    // before the node and the agent close.
    page = FilesPage{};
    close_node_and_agent();
  }

  StartedTypedAction<DialogOutcome> dialog(const ActionRunner& runner, std::string opened) {
    dialogs.push_back(std::move(opened));
    // next_answer is copied when the dialog opens. Setting it later affects the next dialog and
    // not one that is already open.
    return start_typed_action(runner.executor, answer_with(next_answer), runner.repaint);
  }

  // Network work and drawing take turns: each step runs the io context for up to 2 ms and then
  // draws, so whatever finished is there for the frame that follows.
  void frames(int count = 1) {
    for (int i = 0; i < count; ++i) {
      (void)io_.run_for(2ms);
      ui.frame(draw);
    }
  }
  bool frames_until(const std::function<bool()>& done) {
    // The limit is real time, not a number of frames. A frame is drawn before each check, so even
    // a condition that already holds costs one. Running out of time returns false without failing
    // the test, which is why callers put the result in an assertion.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      frames();
      if (done()) {
        return true;
      }
    }
    return false;
  }
  bool shows(const std::string& text) {
    return frames_until([&] { return ui.find_text(text).has_value(); });
  }
  // at() throws when the page has no browser for the machine yet, so tests wait for listed()
  // first.
  files::FolderBrowser& browser() { return page.browsers.at(agent_->id()); }
  bool listed() {
    return frames_until([&] {
      // The order of these conditions matters: browser() may only be called once the map is known
      // to hold the machine. Having a view is not enough, as a load may still be pending.
      return page.current_machine && page.browsers.contains(*page.current_machine) &&
             browser().view && !browser().fresh_folder && !browser().pending_load;
    });
  }
  // Selects the entries of these names alone.
  void select(std::initializer_list<std::string_view> names) {
    // Needs a listed folder, since the view is dereferenced without a check.
    files::FolderView& view = *browser().view;
    view.selected.assign(view.entries.size(), false);
    view.cursor.reset();
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
      for (std::string_view name : names) {
        if (view.entries[i].name == name) {
          view.selected[i] = true;
          // With several names the cursor ends on the last match in the order of entries, whatever
          // the order of the names given.
          view.cursor = i;
        }
      }
    }
    // The flags were written directly, so the totals kept beside them have to be brought up to
    // date before anything reads them.
    files::recount_selection(view);
  }
  void apply(const files::PageAction& action) {
    // The machines are worked out afresh for each action, so a change by set_access counts at once
    // without a frame in between. The local list has to outlive the frame built on it, and front()
    // relies on there being a machine.
    const std::vector<files::MachineEntry> machines = files_machines(page, state);
    FilesFrame frame{state, machines, 0};
    apply_page_action(page, frame, machines.front(), action);
  }
  std::vector<std::string> toasts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
  void set_access(std::string access) {
    // The session's list holds a copy of the machine, so changing machine_ alone has no effect
    // until a new list is put in place.
    machine_.access = std::move(access);
    state.session.devices = SharedList<proto::Device>({machine_});
  }

  // Declared ahead of state, whose folder paths are taken from it, and so also removed after state
  // and page are gone.
  base::testing::TempFolder folder;
  desktop::testing::HeadlessUi ui{ImVec2(WIDTH, HEIGHT)};
  std::shared_ptr<Folders> folders_ = std::make_shared<Folders>();
  proto::Device machine_;
  AppState state{.runtime = io_.get_executor(),
                 .repaint = [] {},
                 .node = std::make_shared<NodeSlot>(node_),
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] { return HerePlaces{}; }),
                 .folders = {folder.path(), folder.path()}};
  PageChoice shown{Page::Files, true};
  std::vector<Host> saved;
  FilesPage page;
  std::vector<std::string> dialogs;
  DialogOutcome next_answer{DialogOutcome::NothingChosen{}};
  // The page in its area with the margin the window gives it.
  std::function<void()> draw = [this] {
    ImGui::SetCursorScreenPos(ImVec2(MARGIN, MARGIN));
    // The area is inset on every side: 1100 - 2 * 16 = 1068 wide and 700 - 2 * 16 = 668 high.
    ImGui::BeginChild("area", ImVec2(WIDTH - 2 * MARGIN, HEIGHT - 2 * MARGIN), false,
                      ImGuiWindowFlags_NoScrollbar);
    PageContext context{state, shown, saved, crypto::EndpointId{},
                        static_cast<std::uint64_t>(ImGui::GetFrameCount())};
    show_page(page, context);
    ImGui::EndChild();
  };
};

TEST_F(FilesPageTest, TheOnlyMachineIsTakenAndItsHomeFolderListed) {
  ASSERT_TRUE(listed());
  EXPECT_EQ(browser().path, HOME);
  // The count takes in all kinds of entries: three files, two folders and the printer.
  EXPECT_TRUE(shows("6 items"));
  EXPECT_TRUE(ui.find_text("notes.txt"));
  EXPECT_TRUE(ui.find_text("docs"));
  EXPECT_TRUE(ui.find_text("Files"));
}

TEST_F(FilesPageTest, OpeningAndDownloadingGoThroughTheSameChecks) {
  ASSERT_TRUE(listed());
  const std::string downloads = (folder.path() / "Downloads").string();
  struct Case {
    const char* name;
    std::initializer_list<std::string_view> selected;
    files::PageAction action;
    std::vector<std::string> dialogs;
    std::vector<std::string> toasts;
  };
  // The number of files left after folders are dropped picks the dialog: two files ask for a
  // folder, a single one for a name to save under. That is why big.bin selected with two folders
  // gets the same dialog as big.bin alone.
  const Case cases[] = {
      {"Enter on two files opens the folder picker",
       {"big.bin", "README.md"},
       files::page_action::OpenSelected{},
       {"folder " + downloads},
       {}},
      {"one large file opens the save dialog with its name",
       {"big.bin"},
       files::page_action::OpenSelected{},
       {"save " + downloads + " big.bin"},
       {}},
      {"a file and two folders: the folders left out, the file offered",
       {"big.bin", "docs", "music"},
       files::page_action::Download{},
       {"save " + downloads + " big.bin"},
       {"2 folders were left out. Only files can be transferred."}},
      {"folders only: the toast and no dialog",
       {"docs"},
       files::page_action::Download{},
       {},
       {"\u201c"
        "docs"
        "\u201d is a folder. Only files can be transferred."}},
      {"a device is not opened",
       {"printer"},
       files::page_action::OpenSelected{},
       {},
       {"printer is a device or socket, not a file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.clear();
    // Toasts and dialogs of the case before are cleared, because both lists are compared whole.
    state.toasts = {};
    select(c.selected);
    apply(c.action);
    EXPECT_EQ(dialogs, c.dialogs);
    EXPECT_EQ(toasts(), c.toasts);
  }
}

TEST_F(FilesPageTest, KeysOnTheListActOnItsSelectionAndTypingFilters) {
  ASSERT_TRUE(listed());
  const auto press = [&](TerminalKey key) {
    ui.add_input(input_event::Key{key, {}, true});
    frames(2);
  };
  select({"notes.txt"});
  press(TerminalKey::F2);
  ASSERT_TRUE(page.change_dialog);
  EXPECT_TRUE(std::holds_alternative<change_kind::Rename>(page.change_dialog->kind));
  EXPECT_EQ(page.change_dialog->name, "notes.txt");
  // The dialog is closed by hand and a frame drawn without it, so that the next key goes to the
  // list again.
  page.change_dialog.reset();
  frames();

  press(TerminalKey::Delete);
  ASSERT_TRUE(page.change_dialog);
  EXPECT_TRUE(std::holds_alternative<change_kind::Delete>(page.change_dialog->kind));
  page.change_dialog.reset();
  frames();

  ui.add_input(input_event::Text{"no"});
  frames(3);
  EXPECT_EQ(browser().filter_text, "no");
  ASSERT_TRUE(browser().view);
  ASSERT_EQ(browser().view->visible_order.size(), 1U);
  // visible_order holds indexes into entries, so the name is looked up in two steps. Of the six
  // entries only notes.txt contains "no".
  EXPECT_EQ(browser().view->entries[browser().view->visible_order[0]].name, "notes.txt");
}

TEST_F(FilesPageTest, AdministratorModeAsksForThePasswordUntilTheMachineTakesIt) {
  set_access("read, write, shell");
  ASSERT_TRUE(listed());
  apply(files::page_action::AdminMode{true});
  ASSERT_TRUE(frames_until([&] { return page.admin_prompt.password.has_value(); }));
  EXPECT_FALSE(page.admin_prompt.refused) << "no password was given yet";
  EXPECT_TRUE(shows("Administrator on build-box"));
  // An assertion that fails in here leaves only the lambda. The frame after typing lets the field
  // take the characters before Continue is clicked.
  const auto answer = [&](const char* password) {
    ASSERT_TRUE(ui.click_text("Password", draw));
    ImGui::GetIO().AddInputCharactersUTF8(password);
    frames();
    ASSERT_TRUE(ui.click_text("Continue", draw));
    frames();
  };

  answer("wrong");
  ASSERT_TRUE(frames_until([&] { return page.admin_prompt.password.has_value(); }));
  // The flag tells this prompt from the first one, which appeared before any password had been
  // tried.
  EXPECT_TRUE(page.admin_prompt.refused);
  EXPECT_TRUE(shows("build-box did not accept that password."));

  answer("sesame");
  ASSERT_TRUE(listed());
  // The path is the full one and not "~": switching the mode lists the open folder again through
  // the administrator command.
  EXPECT_EQ(folders_->asked.back(), "admin list /home/ada");
  EXPECT_FALSE(page.admin_prompt.password);
  EXPECT_EQ(browser().target.admin_password, "sesame");

  // Leaving the mode drops the password and lists the same folder once more, this time as a plain
  // request.
  apply(files::page_action::AdminMode{false});
  ASSERT_TRUE(listed());
  EXPECT_EQ(folders_->asked.back(), "list /home/ada");
  EXPECT_FALSE(browser().target.admin_password);
}

TEST_F(FilesPageTest, ATextFileOpensInTheEditorAndAFolderIsEntered) {
  ASSERT_TRUE(listed());
  select({"notes.txt"});
  apply(files::page_action::OpenSelected{});
  // Opening a small text file needs no answer from the agent, so the editor is there directly
  // after the action. big.bin, at 2,000,000 bytes, gets a save dialog for the same action.
  ASSERT_TRUE(page.editor);
  EXPECT_EQ(page.editor->state.path, "/home/ada/notes.txt");
  EXPECT_TRUE(page.editor->state.writable);
  page.editor.reset();

  // The listing has to be in place before the folder is opened, or the agent would answer that it
  // is not there.
  folders_->lists["/home/ada/docs"] = proto::DirListing{"/home/ada/docs", {}, false};
  select({"docs"});
  apply(files::page_action::OpenSelected{});
  ASSERT_TRUE(listed());
  EXPECT_EQ(browser().path, "/home/ada/docs");
  EXPECT_TRUE(shows("This folder is empty"));
}

TEST_F(FilesPageTest, ChangesAskForWriteAccessAndOneChangeAtATime) {
  ASSERT_TRUE(listed());
  const std::string read_only = "The access rules let you read files on build-box, not write "
                                "them. Ask an admin of your network.";

  // A selection that does not suit the action is passed over without a word, while missing write
  // access below is explained in a toast.
  select({"notes.txt", "docs", "music"});
  apply(files::page_action::Rename{});
  EXPECT_FALSE(page.change_dialog) << "a rename of three entries";
  EXPECT_TRUE(toasts().empty());

  select({});
  apply(files::page_action::Delete{});
  EXPECT_FALSE(page.change_dialog) << "a delete of nothing";
  EXPECT_TRUE(toasts().empty());

  set_access("read");
  select({"notes.txt"});
  apply(files::page_action::Rename{});
  apply(files::page_action::Delete{});
  EXPECT_FALSE(page.change_dialog);
  // Two refused changes leave a single toast, so the same message is not stacked.
  EXPECT_EQ(toasts(), std::vector<std::string>{read_only});

  set_access("read, write");
  state.toasts = {};
  apply(files::page_action::Rename{});
  ASSERT_TRUE(page.change_dialog);
  EXPECT_EQ(page.change_dialog->name, "notes.txt");
  // A rename being sent: the dialog is not replaced.
  page.change_dialog->in_flight = start_typed_action(
      io_.get_executor(),
      []() -> asio::awaitable<base::Result<ChangeOutcome>> {
        // An hour is far longer than the test, so the rename stays under way until it is aborted.
        // as_tuple hands the cancellation back as a value where it would otherwise be thrown.
        asio::steady_timer wait(co_await asio::this_coro::executor, 1h);
        (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return ChangeOutcome{};
      }(),
      [] {});
  apply(files::page_action::Delete{});
  EXPECT_EQ(toasts(), std::vector<std::string>{"The last change is still under way"});
  EXPECT_TRUE(std::holds_alternative<change_kind::Rename>(page.change_dialog->kind));

  // The task is aborted before its handle is dropped, so the timer is not left waiting. With
  // nothing in flight, Delete may replace the Rename dialog that is still open.
  page.change_dialog->in_flight->task.abort();
  page.change_dialog->in_flight.reset();
  apply(files::page_action::Delete{});
  ASSERT_TRUE(page.change_dialog);
  EXPECT_TRUE(std::holds_alternative<change_kind::Delete>(page.change_dialog->kind));
}

TEST_F(FilesPageTest, ADownloadChoiceFillsTheTransferListAndItsFolderIsKept) {
  ASSERT_TRUE(listed());
  const std::filesystem::path chosen = folder.path() / "chosen";
  std::filesystem::create_directories(chosen);
  next_answer = DialogOutcome{DialogOutcome::Chosen{{chosen}}};
  select({"big.bin", "README.md"});
  apply(files::page_action::Download{});
  // The transfer list does not exist until a download has been accepted, so the pointer is waited
  // for before anything is read through it.
  ASSERT_TRUE(frames_until([&] { return page.transfers != nullptr; }));
  ASSERT_EQ(page.transfers->transfers().size(), 2U);
  // In the order on screen.
  EXPECT_EQ(page.transfers->transfers()[0].name, "big.bin");
  EXPECT_EQ(page.transfers->transfers()[1].name, "README.md");
  EXPECT_EQ(page.download_folder, chosen);
  const auto* download =
      std::get_if<TransferDirection::Download>(&page.transfers->transfers()[0].direction.value);
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->local_folder, chosen);
  EXPECT_EQ(download->remote_path, "/home/ada/big.bin");

  // The next choice starts where the last one went.
  dialogs.clear();
  // The dialog now fails instead of giving a choice, though it is still opened at the folder
  // remembered from the first download.
  next_answer = DialogOutcome{DialogOutcome::Error{"file dialogs are not available"}};
  select({"notes.txt", "README.md"});
  apply(files::page_action::Download{});
  EXPECT_EQ(dialogs, std::vector<std::string>{"folder " + chosen.string()});
  // A failed dialog does not stop the download: the two new files join the first two, 2 + 2 = 4.
  // They go to the default Downloads folder, not to the one chosen before, and the toast says so.
  ASSERT_TRUE(frames_until([&] { return page.transfers->transfers().size() == 4; }));
  EXPECT_EQ(toasts(),
            std::vector<std::string>{"file dialogs are not available The download goes "
                                     "to " +
                                     kit::display_path_short(folder.path() / "Downloads") + "."});
  // The transfers are cancelled so that none is left running when the fixture is taken down.
  page.transfers->cancel_all();
}

TEST_F(FilesPageTest, ADropIsRefusedWithItsReason) {
  ASSERT_TRUE(listed());
  std::vector<files::MachineEntry> machines = files_machines(page, state);
  files::MachineEntry machine = machines.front();
  EXPECT_EQ(drop_refusal(machine, browser()), std::nullopt);
  machine.online = false;
  EXPECT_EQ(drop_refusal(machine, browser()), "build-box is offline");
  // The machine is now both offline and read-only, and the access rules are the reason given, so
  // they are looked at before the connection.
  machine.can_write = false;
  EXPECT_EQ(drop_refusal(machine, browser()),
            "The access rules let you read files on build-box, not write them. Ask an admin of "
            "your network.");
  // Starts again from an unchanged copy, online and writable, so that only the folder can be the
  // reason.
  machine = machines.front();
  browser().fresh_folder = true;
  EXPECT_EQ(drop_refusal(machine, browser()), "Open a folder to upload to first");
  browser().fresh_folder = false;

  FilesFrame frame{state, machines, 0};
  machine.can_write = false;
  // Only the copy passed here is read-only, while the list in frame still allows writing, so the
  // refusal follows the machine argument. The file itself is never created.
  take_dropped_files(page, frame, machine, {folder.path() / "a.txt"});
  EXPECT_EQ(toasts(), std::vector<std::string>{"The access rules let you read files on "
                                               "build-box, not write them. Ask an admin of your "
                                               "network."});
  EXPECT_TRUE(page.pending_actions.empty());
}

TEST_F(FilesPageTest, AnOfflineMachineKeepsItsListingUnderTheNoteAndReloadsWhenBack) {
  ASSERT_TRUE(listed());
  machine_.online = false;
  state.session.devices = SharedList<proto::Device>({machine_});
  EXPECT_TRUE(shows("build-box is offline. This is what the folder held before."));
  EXPECT_TRUE(ui.find_text("notes.txt"));
  // The count is taken before the machine returns, so that a new request is told from an earlier
  // one by the log growing.
  const std::size_t asked = folders_->asked.size();
  machine_.online = true;
  state.session.devices = SharedList<proto::Device>({machine_});
  ASSERT_TRUE(frames_until([&] { return folders_->asked.size() > asked; }));
  EXPECT_EQ(folders_->asked.back(), "list /home/ada");
  ASSERT_TRUE(listed());
  EXPECT_FALSE(ui.find_text("build-box is offline. This is what the folder held before."));
}

TEST_F(FilesPageTest, ChoosingAMachineKeepsAnEditorWithUnsavedText) {
  ASSERT_TRUE(listed());
  select({"notes.txt"});
  apply(files::page_action::OpenAsText{});
  ASSERT_TRUE(page.editor);
  // The loaded state is set by hand, because the agent double answers only listings and could not
  // supply the file's text.
  page.editor->state.load = EditorLoad{EditorLoad::Loaded{}};
  page.editor->state.current.text = "typed";
  apply(files::page_action::ChooseMachine{"build-box", "", agent_->id()});
  EXPECT_TRUE(page.editor) << "unsaved text";
  // Making current equal to saved leaves nothing unsaved, and the same choice of machine now
  // closes the editor.
  page.editor->state.current = page.editor->state.saved;
  apply(files::page_action::ChooseMachine{"build-box", "", agent_->id()});
  EXPECT_FALSE(page.editor);
}

TEST(FilesStatusText, TheHeaderSaysWhatIsListedOrSelected) {
  files::FolderBrowser browser;
  EXPECT_EQ(files_status_text(browser), "Not opened");
  files::FolderView view;
  // Keeps the three lists in step: each entry gets its own index in visible_order and an
  // unselected flag at the same place in selected.
  const auto add = [&](std::string name, FileKind kind, std::uint64_t size) {
    view.entries.push_back(files::ListedEntry{std::nullopt, name, name, size, kind});
    view.visible_order.push_back(view.entries.size() - 1);
    view.selected.push_back(false);
  };
  add("a", FileKind::File, 1500);
  browser.view = view;
  EXPECT_EQ(files_status_text(browser), "1 item");
  // One file and 1,233 folders make 1,234 entries, enough to need the thousands separator.
  for (int i = 0; i < 1233; ++i) {
    add("f" + std::to_string(i), FileKind::Dir, 0);
  }
  // The browser holds a copy of the view, so it is assigned again after entries are added.
  browser.view = view;
  EXPECT_EQ(files_status_text(browser), "1,234 items");
  // Entries 1 and 2 are both folders, so the text gives a count and no size.
  browser.view->selected[1] = browser.view->selected[2] = true;
  files::recount_selection(*browser.view);
  EXPECT_EQ(files_status_text(browser), "2 selected");
  browser.view->selected[2] = false;
  // Now the 1,500-byte file and one folder are selected. The size appears because a file is among
  // them, and the folder adds nothing to it.
  browser.view->selected[0] = true;
  files::recount_selection(*browser.view);
  EXPECT_EQ(files_status_text(browser), "2 selected \u00B7 1.5 KB");
}

} // namespace
} // namespace quorvel::desktop
