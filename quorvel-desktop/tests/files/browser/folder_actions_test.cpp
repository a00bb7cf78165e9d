// The Files page's background actions against a machine's agent on loopback: what each asks
// the agent, and the value it leaves for the page.

#include "quorvel/desktop/files/browser/folder_actions.h"
#include "quorvel/desktop/files/browser/folder_browser.h"

#include "quorvel/desktop/actions/typed_action_slot.h"

#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/testing/temp_folder.h"

#include "../../agent_double_fixture.h"
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop::files {
namespace {

namespace asio = boost::asio;
using proto::AgentErrorCode;
using proto::AgentReply;
using proto::FileKind;

constexpr std::string_view MACHINE = "build-box";

// All entries share one time, which the expected listings repeat.
proto::DirEntry entry(std::string name, FileKind kind = FileKind::File, std::uint64_t size = 3) {
  return proto::DirEntry{std::move(name), kind, size, 1700000000000};
}

// A refusal is an ordinary reply with an error body, so the connection stays usable after it.
AgentReply refusal(AgentErrorCode code, std::string message) {
  return AgentReply{proto::ErrorBody{code, std::move(message)}};
}

// The path is the one the machine reports, which for a link differs from the path asked about.
AgentReply facts(std::string path, FileKind kind, std::uint64_t size = 0) {
  return AgentReply{proto::FileStat{std::move(path), kind, size, std::nullopt, std::nullopt}};
}

// The answers of the machine by request and path, and what it was asked. A path it has no
// answer for is not there.
struct Machine {
  // Answers are kept apart by request, so one path can fail as a folder and still have facts of
  // its own.
  std::map<std::string, AgentReply> lists;
  std::map<std::string, AgentReply> stats;
  // Paths of List requests that get no answer until the connection goes.
  std::vector<std::string> silent;
  // "list /srv", "stat /srv", with "admin <password> " before a request inside Admin.
  std::vector<std::string> asked;
};

// Looks once a millisecond whether the connection has closed. as_tuple hands back a timer error as
// a value, so a cancelled wait does not throw.
asio::awaitable<void> wait_for_close(const mesh::testing::AgentCall& call) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!call.connection.close_reason()) {
    pause.expires_after(std::chrono::milliseconds(1));
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Plays the agent for one request: unpack it, note it in asked, look up the answer and send it. A
// request inside Admin is unpacked to the same stat or list as a plain one, so both get the same
// answers and differ only in the noted prefix.
asio::awaitable<void> serve(mesh::testing::AgentCall call, std::shared_ptr<Machine> machine) {
  std::string prefix;
  const proto::AgentCommand& command = call.request.request;
  // Stays at monostate for a request that is neither a stat nor a list. Such a request is refused
  // as unexpected and leaves no entry in asked.
  std::variant<std::monostate, proto::StatRequest, proto::ListRequest> file_request;
  if (const auto* stat = std::get_if<proto::StatRequest>(&command.value)) {
    file_request = *stat;
  } else if (const auto* list = std::get_if<proto::ListRequest>(&command.value)) {
    file_request = *list;
  } else if (const auto* admin = std::get_if<proto::AgentCommand::Admin>(&command.value)) {
    prefix = "admin " + admin->password + " ";
    if (const auto* inner = std::get_if<proto::StatRequest>(&admin->request.value)) {
      file_request = *inner;
    } else if (const auto* inner_list = std::get_if<proto::ListRequest>(&admin->request.value)) {
      file_request = *inner_list;
    }
  }
  AgentReply answer = refusal(AgentErrorCode::InvalidRequest, "unexpected request");
  if (const auto* stat = std::get_if<proto::StatRequest>(&file_request)) {
    // Noted before the answer is looked up, so that requests answered with NotFound are in the
    // record too.
    machine->asked.push_back(prefix + "stat " + stat->path);
    const auto found = machine->stats.find(stat->path);
    answer = found != machine->stats.end()
                 ? found->second
                 : refusal(AgentErrorCode::NotFound, "no such file or directory: " + stat->path);
  } else if (const auto* list = std::get_if<proto::ListRequest>(&file_request)) {
    // Noted before the check for silent paths, because a test waits for this entry to know that
    // the slow request has arrived.
    machine->asked.push_back(prefix + "list " + list->path);
    if (std::find(machine->silent.begin(), machine->silent.end(), list->path) !=
        machine->silent.end()) {
      // Holds the stream open without a word until the connection goes, then ends without an
      // answer.
      co_await wait_for_close(call);
      co_return;
    }
    const auto found = machine->lists.find(list->path);
    answer = found != machine->lists.end()
                 ? found->second
                 : refusal(AgentErrorCode::NotFound, "no such file or directory: " + list->path);
  }
  (void)co_await mesh::testing::answer_and_finish(call.stream, answer);
}

// Builds on the shared agent fixture and lets its agent answer from machine_. A test fills in the
// answers, runs an action against target() and then compares both the value left for the page and
// the requests in asked.
class FolderActionsTest : public testing::AgentDoubleTest {
protected:
  FolderActionsTest() {
    // The handler holds the machine by shared pointer and not through the fixture, so a request
    // still being served keeps it alive.
    start_agent([machine = machine_](mesh::testing::AgentCall call) {
      return serve(std::move(call), machine);
    });
  }

  // Makes a new slot and a new copy of the key for each call, so actions in one test do not share
  // them.
  FileAgentAccess access() const {
    return FileAgentAccess{std::make_shared<NodeSlot>(node_),
                           std::make_shared<const mesh::DeviceKey>(device_key_)};
  }
  // Without a password the requests go out plain; with one they are wrapped in Admin. It reads the
  // agent's id, so the agent must still exist when this is called.
  MachineTarget target(std::optional<std::string> password = std::nullopt) const {
    return MachineTarget{std::string(MACHINE), std::move(password), agent_->id()};
  }

  // Expects the action itself to succeed. A folder that cannot be read is not a failed action: it
  // comes back as a FileErrorText inside the value, which the caller checks.
  template <class T> T run_action(asio::awaitable<base::Result<T>> action) {
    std::optional<base::Result<T>> outcome = transport::testing::run(io_, std::move(action));
    EXPECT_TRUE(outcome && *outcome);
    return std::move(**outcome);
  }

  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
};

// The path is listed first. If that fails, a stat of the same path tells why: for a file its
// folder is listed and the file selected, for a folder the listing's own failure stands, and for a
// missing path the error says so. A refusal by the access rules ends it after the first request.
// Each row fixes the exact requests, so an extra round trip fails the test too.
TEST_F(FolderActionsTest, AListingOrAFilesFolderOrTheExplainedFailureOfTheRequestedPath) {
  struct Case {
    const char* name;
    std::map<std::string, AgentReply> lists;
    std::map<std::string, AgentReply> stats;
    std::string path;
    std::vector<std::string> asked;
    // Either the listing's path, entries and select name, or the texts of the failure.
    std::optional<Listing> listing;
    std::optional<FileErrorText> failure;
  };
  // The reported path is untidy on purpose: "/srv//data/.." has to come out as "/srv". Each entry
  // also gets a lower-case copy of its name next to the original, "notes.txt" for "Notes.TXT".
  const proto::DirListing srv{
      "/srv//data/..", {entry("Notes.TXT"), entry("logs", FileKind::Dir, 0)}, true};
  const Listing srv_listed{"/srv",
                           {ListedEntry{1700000000000, "Notes.TXT", "notes.txt", 3, FileKind::File},
                            ListedEntry{1700000000000, "logs", "logs", 0, FileKind::Dir}},
                           std::nullopt,
                           true};
  // Same listing, with the name of the file that was asked for.
  Listing srv_with_file = srv_listed;
  srv_with_file.select_name = "Notes.TXT";
  const Case cases[] = {
      {"a folder lists as the machine reports it, normalised and lower-cased",
       {{"/srv", AgentReply{srv}}},
       {},
       "/srv",
       {"list /srv"},
       srv_listed,
       std::nullopt},
      {"a path that names a file opens its folder with the file selected",
       {{"/srv/Notes.TXT", refusal(AgentErrorCode::InvalidRequest, "not a folder")},
        {"/srv", AgentReply{srv}}},
       {{"/srv/Notes.TXT", facts("/srv/Notes.TXT", FileKind::File, 3)}},
       "/srv/Notes.TXT",
       {"list /srv/Notes.TXT", "stat /srv/Notes.TXT", "list /srv"},
       srv_with_file,
       std::nullopt},
      {"a missing path whose parent exists explains the missing path",
       {{"/srv", AgentReply{srv}}},
       {},
       "/srv/gone",
       {"list /srv/gone", "stat /srv/gone"},
       std::nullopt,
       FileErrorText{"There is no folder /srv/gone",
                     "It may have been moved or deleted on build-box, or the path has a typo.",
                     FileErrorKind::Gone}},
      {"a file whose folder cannot be listed explains that failure for the requested path",
       {{"/srv/a/f", refusal(AgentErrorCode::Io, "not a directory")},
        {"/srv/a", refusal(AgentErrorCode::PermissionDenied, "permission denied: /srv/a")}},
       {{"/srv/a/f", facts("/srv/a/f", FileKind::File)}},
       "/srv/a/f",
       {"list /srv/a/f", "stat /srv/a/f", "list /srv/a"},
       std::nullopt,
       FileErrorText{"No permission to open this folder",
                     "The system account Quorvel uses on build-box may not read /srv/a/f.",
                     FileErrorKind::NoPermission}},
      {"a folder that fails to list is its own failure",
       {{"/srv/odd", refusal(AgentErrorCode::Io, "input/output error")}},
       {{"/srv/odd", facts("/srv/odd", FileKind::Dir)}},
       "/srv/odd",
       {"list /srv/odd", "stat /srv/odd"},
       std::nullopt,
       FileErrorText{"Input/output error", "", FileErrorKind::Other}},
      {"a path the access rules refuse is not asked about again",
       {{"/srv", refusal(AgentErrorCode::Forbidden, "the access rules do not allow this")}},
       {},
       "/srv",
       {"list /srv"},
       std::nullopt,
       FileErrorText{"The access rules do not let you read files on build-box",
                     "Ask an admin of your network for access.", FileErrorKind::NotAllowed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->lists = c.lists;
    machine_->stats = c.stats;
    // One machine serves all rows, so the requests of the row before have to go first.
    machine_->asked.clear();
    ListingOutcome outcome = run_action(list_folder_action(access(), target(), c.path, {}));
    EXPECT_EQ(machine_->asked, c.asked);
    if (c.listing) {
      // The title is read only if the check fails, when the outcome is an error text and the
      // access is valid.
      ASSERT_TRUE(std::holds_alternative<Listing>(outcome))
          << std::get<FileErrorText>(outcome).title;
      EXPECT_EQ(std::get<Listing>(outcome), *c.listing);
    } else {
      ASSERT_TRUE(std::holds_alternative<FileErrorText>(outcome));
      EXPECT_EQ(std::get<FileErrorText>(outcome), *c.failure);
    }
  }
}

// The listing succeeds at once, so one request is all there is, and it has to carry the password.
// The name to select is given by the caller here and must pass through unchanged, in contrast to
// the rows above where it comes from the path.
TEST_F(FolderActionsTest, InAdministratorModeEveryRequestCarriesThePasswordAndTheSelectNameStays) {
  machine_->lists = {{"/root", AgentReply{proto::DirListing{"/root", {entry("a")}, false}}}};
  ListingOutcome outcome =
      run_action(list_folder_action(access(), target("hunter2"), "/root", "a"));
  EXPECT_EQ(machine_->asked, std::vector<std::string>{"admin hunter2 list /root"});
  ASSERT_TRUE(std::holds_alternative<Listing>(outcome));
  EXPECT_EQ(std::get<Listing>(outcome).select_name, "a");
}

// Following a link takes a stat of the link's path, and the path in the reply is where it leads:
// asking about /srv/current gives /srv/releases/7, a folder. No answer is set for /srv/old, so the
// machine says NotFound, and the text names the link itself, since its target is unknown.
TEST_F(FolderActionsTest, ALinkLeadsToItsTargetOrReadsAsBrokenWhenTheTargetIsGone) {
  machine_->stats = {{"/srv/current", facts("/srv/releases/7", FileKind::Dir, 4096)}};
  LinkOutcome found = run_action(follow_link_action(access(), target(), "/srv/current"));
  const LinkOutcome target_folder = LinkTarget{"/srv/releases/7", agent_->id(), 4096, true};
  EXPECT_EQ(found, target_folder);

  LinkOutcome broken = run_action(follow_link_action(access(), target(), "/srv/old"));
  const LinkOutcome gone = FileErrorText{"This link points to something that does not exist",
                                         "/srv/old", FileErrorKind::Gone};
  EXPECT_EQ(broken, gone);
}

TEST_F(FolderActionsTest, AnUnreachableMachineIsExplainedAsNotAnswering) {
  // The machine is named while its agent is still there; then the agent goes.
  MachineTarget gone = target();
  // Closing comes before the reset, so the agent's end is orderly and nothing answers under its id
  // afterwards.
  transport::testing::run(io_, agent_->close());
  agent_.reset();
  ListingOutcome outcome = [&] {
    std::optional<base::Result<ListingOutcome>> got = transport::testing::run_in_clock_time(
        io_, clock_, list_folder_action(access(), std::move(gone), "/srv", {}),
        std::chrono::seconds(1), std::chrono::seconds(60));
    // A machine that does not answer is still a finished action with a value, so the page has a
    // text to show.
    EXPECT_TRUE(got && *got);
    return std::move(**got);
  }();
  ASSERT_TRUE(std::holds_alternative<FileErrorText>(outcome));
  EXPECT_EQ(std::get<FileErrorText>(outcome).title, "build-box is not answering");
  EXPECT_EQ(std::get<FileErrorText>(outcome).kind, FileErrorKind::Unreachable);
}

// Two loads in one browser: the first hangs on a silent path, the second is answered. The second
// must end the first, and what the browser shows in the end has to come from the second alone.
TEST_F(FolderActionsTest, ANewLoadAbortsTheRunningOneAndOnlyItsFolderIsShown) {
  machine_->silent = {"/slow"};
  machine_->lists = {{"/fast", AgentReply{proto::DirListing{"/fast", {entry("f")}, false}}}};
  int repaints = 0;
  // The callback counts how often the page is asked to draw again.
  const FolderLoader loader = folder_loader(ActionRunner{io_.get_executor(),
                                                         [&repaints] {
                                                           ++repaints;
                                                         }},
                                            access(), clock_);
  FolderBrowser browser = new_folder_browser(target(), clock_.now());
  navigate_to(browser, loader, "/slow");
  // Kept as a copy, because the next navigate_to puts its own load in pending_load, and the old
  // task could not be watched any more.
  const ActionTask slow = browser.pending_load->task;
  // Let the slow request reach the machine before the person moves on.
  transport::testing::run(io_, [](std::shared_ptr<Machine> machine) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Without this wait the abort could come before the request was sent, and "list /slow" would
    // be missing from asked.
    while (machine->asked.empty()) {
      pause.expires_after(std::chrono::milliseconds(1));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }(machine_));
  navigate_to(browser, loader, "/fast");
  // Browser and task are parameters and not captures: a coroutine keeps its parameters in its own
  // frame, while captures stay in the lambda object.
  transport::testing::run(io_, [](FolderBrowser* b, ActionTask old) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Both must hold: the old load has ended and the new one has its outcome. Waiting for the new
    // one alone would leave the abort unproven.
    while (!old.ended() || !b->pending_load->slot->has_outcome()) {
      pause.expires_after(std::chrono::milliseconds(1));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }(&browser, slow));
  // The outcome waits in the slot until this call moves it into the browser and clears
  // pending_load.
  apply_finished_load(browser, SortSetting{});
  EXPECT_EQ(browser.path, "/fast");
  ASSERT_TRUE(browser.view);
  EXPECT_EQ(browser.view->entries.front().name, "f");
  EXPECT_FALSE(browser.load_error);
  EXPECT_FALSE(browser.pending_load);
  // At least one, as the exact number of repaints is not part of what is promised here.
  EXPECT_GE(repaints, 1);
  // Each folder was asked for once and in this order, so the aborted load was not tried again.
  EXPECT_EQ(machine_->asked, (std::vector<std::string>{"list /slow", "list /fast"}));
}

// Sorts dropped paths into files with sizes, names of folders and texts for what cannot be read.
// One missing path does not spoil the rest.
TEST(ReadLocalFiles, FilesWithTheirSizesFolderNamesAndOneTextPerUnreadablePath) {
  const base::testing::TempFolder temp;
  const std::filesystem::path& folder = temp.path();
  std::filesystem::create_directories(folder / "photos");
  std::ofstream(folder / "a.txt") << "hello";
  std::ofstream(folder / "b.bin") << "";
  // A link to the folder counts as the folder it leads to.
  std::filesystem::create_directory_symlink(folder / "photos", folder / "pictures");
  // The kinds are mixed, and the missing path stands in the middle, so the paths after it show
  // that reading goes on. Within each result the order of the drop is kept.
  const std::vector<std::filesystem::path> dropped = {folder / "a.txt", folder / "photos",
                                                      folder / "missing", folder / "b.bin",
                                                      folder / "pictures"};
  asio::io_context io;
  // The disk is read on this pool, while io waits for the result.
  asio::thread_pool pool(1);
  std::optional<base::Result<LocalFileSet>> read =
      transport::testing::run(io, read_local_files_action(pool.get_executor(), dropped));
  ASSERT_TRUE(read && *read);
  // The empty file is listed with size 0; having no content is not an error.
  EXPECT_EQ((*read)->files,
            (std::vector<LocalFileSet::File>{{folder / "a.txt", 5}, {folder / "b.bin", 0}}));
  EXPECT_EQ((*read)->folders, (std::vector<std::string>{"photos", "pictures"}));
  EXPECT_EQ((*read)->errors,
            std::vector<std::string>{"Could not read " + (folder / "missing").string() +
                                     ": No such file or directory"});
}

} // namespace
} // namespace quorvel::desktop::files
