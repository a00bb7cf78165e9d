/*
 * Checks how the app follows its console on the website: when it asks for news, how it hands a
 * link to the browser, how it takes a wish and answers it, and what it tells the user. No network,
 * browser or real clock takes part. The fixture gives the link fake actions, moves time by hand
 * and calls update_console_link once per step(), so an outcome that a test puts into an action
 * takes effect in a later step(). The later fixtures build on this one: the first draws the
 * dialogs and clicks in them, the next draws the Console page and collects what its buttons ask.
 */
#include "quorvel/desktop/console/console_link.h"
#include "quorvel/desktop/console/console_page.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui.h>

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::console {
namespace {

using namespace std::chrono_literals;

// Actions that the test finishes by hand: every start gets a slot of its own.
template <class T> struct FakeAction {
  // The fixture's constructor sets this before the first start(), which dereferences it.
  boost::asio::io_context* io = nullptr;
  // Shared with the code under test, so that an outcome can still be put in after start() has
  // returned. Slots are not removed.
  std::vector<std::shared_ptr<TypedActionSlot<T>>> slots;

  // Hands out the slot that finish() fills later. The task gets a state on the executor but no
  // work, so the action stays unfinished until the test says otherwise.
  StartedTypedAction<T> start() {
    auto slot = std::make_shared<TypedActionSlot<T>>();
    slots.push_back(slot);
    return {slot, ActionTask(std::make_shared<ActionTask::State>(io->get_executor()))};
  }
  // Counts the starts since the fixture was built, finished or not, so a test compares it before
  // and after a step to see whether a new action began.
  std::size_t started() const { return slots.size(); }
  // Fills the newest slot, so an older action that was not finished can no longer be reached from
  // here. The link notices the outcome in the next step().
  void finish(base::Result<T> outcome) {
    // back() on an empty vector is undefined, so a missing start is reported as a test failure
    // instead.
    if (slots.empty()) {
      ADD_FAILURE() << "the action was never started";
      return;
    }
    slots.back()->put(std::move(outcome));
  }
};

// The address and the time together tell one console from another: the same address with since_ms
// 1 and then 2 counts as two consoles.
proto::OpenConsole console_from(std::string from, std::uint64_t since_ms) {
  proto::OpenConsole open;
  open.from = std::move(from);
  open.since_ms = since_ms;
  return open;
}

// An answer from a network that has a website; std::nullopt means that no console is open there.
mesh::ConsoleState website(std::optional<proto::OpenConsole> open) {
  return mesh::ConsoleState{"https://console.example", std::move(open)};
}

// The id is enough here, as the tests follow a wish by its id through poll, description and
// answer.
proto::AskedWish wish_numbered(std::uint64_t id) {
  proto::AskedWish wish;
  wish.id = id;
  return wish;
}

// Holds the link with everything it acts on. Each start is recorded with its arguments, so tests
// can check what was asked as well as what came of it.
class ConsoleLinkStates : public ::testing::Test {
protected:
  ConsoleLinkStates() {
    // The io_context is not run in these tests; outcomes travel through the slots alone.
    refresh.io = open.io = end.io = poll.io = describe.io = yes.io = no.io = &io;
    starts.refresh = [this] {
      return refresh.start();
    };
    // The address is kept, as it shows whether a link was asked for at all and for which site.
    starts.open = [this](std::string address) {
      opened_for.push_back(address);
      return open.start();
    };
    starts.end = [this] {
      return end.start();
    };
    // Keeps the ids that the link says it has seen already; the tests check that a taken wish is
    // named in the next poll.
    starts.poll = [this](std::vector<std::uint64_t> seen) {
      polled_with.push_back(seen);
      return poll.start();
    };
    starts.describe = [this](proto::AskedWish wish, WishTools) {
      described.push_back(wish.id);
      return describe.start();
    };
    starts.yes = [this](proto::AskedWish wish, mesh::WishPlan, WishTools) {
      said_yes.push_back(wish.id);
      return yes.start();
    };
    // The flag says whether this no also ends the console, as the third no in a row does.
    starts.no = [this](std::uint64_t wish, bool end_too) {
      said_no.emplace_back(wish, end_too);
      return no.start();
    };
    // The file is recorded before the failure is decided, so a browser that does not start still
    // counts as one attempt in browsed.
    starts.open_browser = [this](const std::filesystem::path& file) -> base::Result<void> {
      browsed.push_back(file);
      if (browser_fails) {
        return base::Error("no such program");
      }
      return base::ok();
    };
    // An invented time, far from the clock's epoch. It moves in step() and nowhere else.
    frame.now = std::chrono::steady_clock::time_point{} + 1000h;
    // Two different ids, so mixing them up would show. Resetting frame.ids later stands for
    // leaving the network.
    frame.ids = ConsoleIds{crypto::EndpointId(crypto::EndpointId::Array{1}),
                           crypto::EndpointId(crypto::EndpointId::Array{2})};
    frame.connected = true;
    // A test marks the page as shown by copying this number into link.page_frame; step() then
    // raises it by one, so the page counts as drawn in the frame before.
    frame.frame = 100;
    // With the tools present the link polls for wishes and has them described; tests reset them to
    // see it hold back.
    frame.tools = WishTools{};
    // The settings and console.html are both written here, so the folder must exist before the
    // first step.
    std::filesystem::create_directories(folder);
    preferences.folder = folder;
  }

  ~ConsoleLinkStates() override { std::filesystem::remove_all(folder); }

  // Runs one frame. Without an argument no time passes, which is enough for the link to take a
  // finished outcome; with one, timers that fall due in that time act in this same frame.
  void step(std::chrono::steady_clock::duration later = 0s) {
    // Cleared first, so that what is found afterwards was asked for by this frame and not by an
    // earlier one.
    world.repaint_after.reset();
    frame.now += later;
    ++frame.frame;
    update_console_link(link, frame, world);
  }

  std::vector<std::string> toast_texts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }
  // For tests in which earlier toasts are still shown; toast_texts() is for those that compare the
  // whole list.
  bool toasted(const std::string& text) const {
    const std::vector<std::string> texts = toast_texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  // The website answers the first refresh; the page is not shown.
  void known_website(std::optional<proto::OpenConsole> open_now = std::nullopt) {
    // The first step starts the refresh, finish() answers it and the second step takes the answer.
    // With one step fewer the site would still be unknown.
    step();
    refresh.finish(website(std::move(open_now)));
    step();
  }

  // A link opened and taken by the website: `Opened` with the console from "203.0.113.9".
  void opened_console() {
    // Starts with no console open, and the link below is made with no prior console either, so the
    // first one that the website reports is taken for this app's own.
    known_website();
    open_console(link, world, "https://console.example");
    open.finish(OpenedLink{std::nullopt, "https://console.example/#" + std::string(64, 'a')});
    step();
    // While a link is pending a refresh falls due after 5 s. Without this step the answer below
    // would go into the slot of the refresh that was already taken.
    step(5s);
    refresh.finish(website(console_from("203.0.113.9", 7000)));
    step();
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(std::holds_alternative<Opened>(link.own));
    ASSERT_EQ(toast_texts(),
              std::vector<std::string>{"Your console is open on the website, from 203.0.113.9"});
    // Emptied so that tests can compare the toasts that follow as a complete list.
    toasts = {};
  }

  // A wish that arrives through the poll and its description.
  void wish_arrives(std::uint64_t id, mesh::WishPlan plan = {}) {
    // The steps must come in this order: 2 s make a poll due, the next step takes the wish and
    // starts its description, and the last one makes it the pending wish. It needs an opened
    // console, or no poll starts to be answered.
    step(2s);
    poll.finish(std::optional<proto::AskedWish>(wish_numbered(id)));
    step();
    describe.finish(DescribedWish{wish_numbered(id), std::move(plan)});
    step();
  }

  boost::asio::io_context io;
  FakeAction<mesh::ConsoleState> refresh;
  FakeAction<OpenedLink> open;
  FakeAction<void> end;
  FakeAction<std::optional<proto::AskedWish>> poll;
  FakeAction<DescribedWish> describe;
  FakeAction<YesOutcome> yes;
  FakeAction<bool> no;
  std::vector<std::string> opened_for;
  std::vector<std::vector<std::uint64_t>> polled_with;
  std::vector<std::uint64_t> described;
  std::vector<std::uint64_t> said_yes;
  std::vector<std::pair<std::uint64_t, bool>> said_no;
  std::vector<std::filesystem::path> browsed;
  bool browser_fails = false;

  // The process id and the test's name keep runs side by side from sharing files. The test's name
  // is known here because gtest builds the fixture while that test is current.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("console-link-" + std::to_string(::getpid()) + "-" +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ConsoleStarts starts;
  Toasts toasts;
  PreferencesStore preferences;
  ConsoleLink link;
  ConsoleFrame frame;
  // Declared after the members it is built from, as members are initialised in the order of
  // declaration. What the link changes through it, such as toasts and settings, is read back from
  // those members.
  ConsoleWorld world{toasts, preferences, starts, folder};
};

// Follows the refresh timer through its three paces: none, 20 s while the page shows and 5 s while
// a console is open.
TEST_F(ConsoleLinkStates, RefreshesOnceAfterAResetThenOnlyWhileThePageShowsOrAConsoleIsOpen) {
  step();
  ASSERT_EQ(refresh.started(), 1u);
  refresh.finish(mesh::ConsoleState{std::nullopt, std::nullopt});
  step();
  EXPECT_TRUE(std::holds_alternative<NoWebsite>(link.site));
  // Neither shown nor open: no periodic refresh, however long.
  step(10min);
  EXPECT_EQ(refresh.started(), 1u);
  EXPECT_EQ(world.repaint_after, std::nullopt);

  // The page drawn in the frame before: at once, as the last refresh is older than 20 s, then
  // every 20 s.
  link.page_frame = frame.frame;
  step();
  EXPECT_EQ(refresh.started(), 2u);
  EXPECT_EQ(world.repaint_after, PAGE_REFRESH);
  refresh.finish(mesh::ConsoleState{std::nullopt, std::nullopt});
  link.page_frame = frame.frame;
  // The answer to refresh 2 is taken in this step, 19 s after that refresh started.
  step(19s);
  EXPECT_EQ(refresh.started(), 2u);
  link.page_frame = frame.frame;
  // 19 s + 1 s make 20 s since refresh 2 started, and a third one begins. The interval thus counts
  // from the start of a refresh, not from the taking of its answer, and 20 s exactly is enough.
  step(1s);
  EXPECT_EQ(refresh.started(), 3u);
  // No second refresh while one runs.
  link.page_frame = frame.frame;
  step(1h);
  EXPECT_EQ(refresh.started(), 3u);

  // A console open on the website: every 5 s, shown or not.
  refresh.finish(website(console_from("198.51.100.4", 1)));
  // One step does two things: it takes the answer of refresh 3, and as that one started an hour
  // ago and a console is now open, it starts refresh 4.
  step();
  EXPECT_EQ(refresh.started(), 4u);
  refresh.finish(website(console_from("198.51.100.4", 1)));
  step(4s);
  // The repaint asked for is the whole interval, although 1 s is left until the next refresh.
  EXPECT_EQ(world.repaint_after, BUSY_REFRESH);
  EXPECT_EQ(refresh.started(), 4u);
  step(1s);
  EXPECT_EQ(refresh.started(), 5u);
  // Answered and taken first, so that a running refresh cannot be the reason why none starts
  // below.
  refresh.finish(website(console_from("198.51.100.4", 1)));
  step();

  // Away from the connected phase nothing is asked.
  frame.connected = false;
  step(1min);
  EXPECT_EQ(refresh.started(), 5u);
}

// The toast comes from comparing an answer with the one before it, so the first answer has nothing
// to be news against.
TEST_F(ConsoleLinkStates, TheFirstAnswerIsNoNewsButALaterConsoleIsAToastAndAFailureKeepsTheState) {
  known_website(console_from("198.51.100.4", 1));
  EXPECT_TRUE(toasts.shown().empty());
  ASSERT_TRUE(link.open_on_site);

  link.page_frame = frame.frame;
  step(20s);
  // The same address and the same time: the same console, hence no toast.
  refresh.finish(website(console_from("198.51.100.4", 1)));
  step();
  EXPECT_TRUE(toasts.shown().empty());

  step(5s);
  // The address is unchanged and since_ms goes from 1 to 2, which makes it another console.
  refresh.finish(website(console_from("198.51.100.4", 2)));
  step();
  EXPECT_EQ(toast_texts(),
            std::vector<std::string>{"Your console is open on the website, from 198.51.100.4"});

  step(5s);
  refresh.finish(base::Error("the control plane does not answer"));
  step();
  // The error is kept as it came; turning it into a sentence is left to the page.
  EXPECT_EQ(link.refresh_error, "the control plane does not answer");
  EXPECT_EQ(link.site, SiteState(SiteAddress{"https://console.example"}));
  EXPECT_EQ(link.open_on_site, console_from("198.51.100.4", 2));

  step(5s);
  // A good answer replaces the whole state: the error goes, and so does the console that is no
  // longer open.
  refresh.finish(website(std::nullopt));
  step();
  EXPECT_EQ(link.refresh_error, std::nullopt);
  EXPECT_EQ(link.open_on_site, std::nullopt);
}

// Follows a link from the button to the file's removal: the address is saved, the open action
// runs, its link is written to console.html and the browser gets that file, not the link itself.
TEST_F(ConsoleLinkStates, AnOpenedLinkGoesToTheBrowserInAPrivateFileThatLastsTwoMinutes) {
  known_website();
  open_console(link, world, "https://console.example");
  EXPECT_EQ(opened_for, std::vector<std::string>{"https://console.example"});
  ASSERT_TRUE(preferences.prefs.website);
  // The address is saved together with the id of the control plane it belongs to, so that a choice
  // made for one network is not compared with another's address.
  EXPECT_EQ(preferences.prefs.website->control, frame.ids->control.to_string());
  EXPECT_EQ(preferences.prefs.website->address, "https://console.example");

  const std::string link_text = "https://console.example/#" + std::string(64, 'b');
  open.finish(OpenedLink{std::nullopt, link_text});
  step();
  const std::filesystem::path file = folder / "console.html";
  ASSERT_EQ(browsed, std::vector<std::filesystem::path>{file});
  base::Result<base::Bytes> content = sys::read_file(file);
  ASSERT_TRUE(content);
  // The page sends the browser on to the link at once and tells it to send no referrer.
  EXPECT_EQ(std::string(base::as_text(*content)),
            "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer><title>"
            "Quorvel</title><meta http-equiv=refresh content=\"0;url=" +
                link_text + "\"><p>Opening the Quorvel console…");
  struct stat seen{};
  ASSERT_EQ(::stat(file.c_str(), &seen), 0);
  // The file holds the link, so its owner alone may read or write it. The mask drops the file type
  // from the mode.
  EXPECT_EQ(seen.st_mode & 0777, 0600u);
  // Starting the browser proves nothing yet; the state becomes Opened when a refresh reports a new
  // console.
  EXPECT_TRUE(std::holds_alternative<LinkPending>(link.own));

  // The limit is 120 s: the file is still there at 119 s and goes in the step that reaches 119 s +
  // 1 s.
  step(119s);
  EXPECT_TRUE(std::filesystem::exists(file));
  step(1s);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(link.file);
}

// Calls the two file functions directly, without the link's states.
TEST_F(ConsoleLinkStates, AFileLeftByAnEarlierRunGoesAtStartAndANewOneNeverWritesThroughIt) {
  // A crash left the last link behind, and someone put a link to their own file in its place.
  const std::filesystem::path target = folder / "elsewhere";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // target is looked at again.
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, folder / "console.html");
  base::Result<std::filesystem::path> written = write_console_file(folder, "https://a.example/#00");
  ASSERT_TRUE(written) << written.error().chain_text();
  // The symbolic link was replaced by a file of its own. Had the write followed it, the target
  // would now hold the page instead of "keep".
  EXPECT_FALSE(std::filesystem::is_symlink(*written));
  std::ifstream kept(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

  remove_stale_console_file(folder);
  EXPECT_FALSE(std::filesystem::exists(folder / "console.html"));
  // Removal takes console.html by its name and leaves other files in the folder alone.
  EXPECT_TRUE(std::filesystem::exists(target));
}

// OpenedLink carries the console that was open when the link was made. A refresh that reports that
// same console says nothing about the new link.
TEST_F(ConsoleLinkStates, ALinkBecomesOpenedOnlyByAnotherConsoleThanThePriorAndIsForgottenUnused) {
  known_website(console_from("198.51.100.4", 1));
  open_console(link, world, "https://console.example");
  open.finish(OpenedLink{console_from("198.51.100.4", 1), "https://console.example/#00"});
  step();
  step(5s);
  refresh.finish(website(console_from("198.51.100.4", 1)));
  step();
  EXPECT_TRUE(std::holds_alternative<LinkPending>(link.own));

  step(5s);
  // since_ms is 1 as before but the address differs, which is enough to be another console.
  refresh.finish(website(console_from("203.0.113.9", 1)));
  step();
  ASSERT_TRUE(std::holds_alternative<Opened>(link.own));
  EXPECT_EQ(std::get<Opened>(link.own).from, "203.0.113.9");

  // Another link that nobody uses: 150 s and it is forgotten.
  open_console(link, world, "https://console.example");
  // The prior console is now the one opened above, so seeing it again must not count as the second
  // link being used.
  open.finish(OpenedLink{console_from("203.0.113.9", 1), "https://console.example/#01"});
  step();
  step(140s);
  refresh.finish(website(console_from("203.0.113.9", 1)));
  step();
  EXPECT_TRUE(std::holds_alternative<LinkPending>(link.own));
  // 140 s + 10 s reach the limit of 150 s. The file had gone at 120 s, so the link is waited for a
  // little longer than its file lasts.
  step(10s);
  refresh.finish(website(console_from("203.0.113.9", 1)));
  step();
  EXPECT_TRUE(std::holds_alternative<NotOpened>(link.own));
}

// With no browser to read it, the file has no reason to wait for its two minutes.
TEST_F(ConsoleLinkStates, ABrowserThatDoesNotStartTakesTheFileAwayAtOnce) {
  known_website();
  browser_fails = true;
  open_console(link, world, "https://console.example");
  open.finish(OpenedLink{std::nullopt, "https://console.example/#00"});
  step();
  EXPECT_EQ(browsed.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder / "console.html"));
  EXPECT_FALSE(link.file);
  // The link itself was made, so the state goes on waiting for a console although no browser
  // showed it.
  EXPECT_TRUE(std::holds_alternative<LinkPending>(link.own));
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"No browser opened: no such program."});
}

// Saving comes before the open action: when it fails, no link is asked for.
TEST_F(ConsoleLinkStates, ASettingThatCannotBeSavedOpensNothing) {
  known_website();
  // A file where the folder should be.
  preferences.folder = folder / "not-a-folder";
  // A regular file at this path makes saving into it as a folder fail.
  std::ofstream(preferences.folder) << "x";
  open_console(link, world, "https://console.example");
  EXPECT_TRUE(opened_for.empty());
  ASSERT_EQ(toasts.shown().size(), 1u);
  // The rest of the text comes from the system, so the test compares its beginning only.
  EXPECT_TRUE(toasts.shown()[0].text.starts_with("Could not save your settings: "));
}

// Follows the list of seen wishes: an id goes in when its poll is taken, and from then on the same
// id is not described a second time.
TEST_F(ConsoleLinkStates, WishesAreTakenOnceFromTheOpenedConsoleAndDescribed) {
  opened_console();
  step(2s);
  ASSERT_EQ(poll.started(), 1u);
  EXPECT_EQ(polled_with.back(), std::vector<std::uint64_t>{});
  poll.finish(std::optional<proto::AskedWish>(wish_numbered(11)));
  step();
  EXPECT_EQ(described, std::vector<std::uint64_t>{11});
  // No poll while the description runs.
  step(3s);
  EXPECT_EQ(poll.started(), 1u);
  describe.finish(DescribedWish{wish_numbered(11), {}});
  step();
  ASSERT_TRUE(link.pending_wish);
  // The outer wish is the description, the inner one the wish as it was asked.
  EXPECT_EQ(link.pending_wish->wish.wish.id, 11u);
  // Reads the flag and clears it, so a later look would show a new call for attention.
  EXPECT_TRUE(std::exchange(link.attention, false));

  // The same wish offered again after its answer is not described again.
  link.pending_wish.reset();
  step(2s);
  ASSERT_EQ(poll.started(), 2u);
  // The id stays in the list although the wish is no longer pending.
  EXPECT_EQ(polled_with.back(), std::vector<std::uint64_t>{11});
  poll.finish(std::optional<proto::AskedWish>(wish_numbered(11)));
  step();
  EXPECT_EQ(described.size(), 1u);

  // Without the tools a wish is recorded and dropped.
  frame.tools.reset();
  // Without a last poll the timer cannot hold the next one back, so the missing tools are what
  // does.
  link.last_poll.reset();
  polled_with.clear();
  step(2s);
  EXPECT_EQ(poll.started(), 2u);
  frame.tools = WishTools{};
  step(2s);
  ASSERT_EQ(poll.started(), 3u);
  // The tools go while the poll is running. Its wish still enters the seen list, but no
  // description starts.
  frame.tools.reset();
  poll.finish(std::optional<proto::AskedWish>(wish_numbered(12)));
  step();
  EXPECT_EQ(described.size(), 1u);
  EXPECT_EQ(std::get<Opened>(link.own).seen, (std::vector<std::uint64_t>{11, 12}));

  // A failed poll is only logged.
  frame.tools = WishTools{};
  step(2s);
  poll.finish(base::Error("the control plane does not answer"));
  step();
  EXPECT_TRUE(toasts.shown().empty());
}

// A wish left alone for five minutes counts like a no. The count is kept in Opened, and the third
// in a row gives up the console.
TEST_F(ConsoleLinkStates, UnansweredWishesAreDroppedAndTheThirdInARowEndsTheConsole) {
  opened_console();
  wish_arrives(1);
  // 299 s leave the wish waiting; one more second reaches 300 s and drops it.
  step(299s);
  EXPECT_TRUE(link.pending_wish);
  step(1s);
  EXPECT_FALSE(link.pending_wish);
  EXPECT_EQ(toast_texts(), std::vector<std::string>{
                               "Nothing was changed: the website's wish was not answered in time"});
  wish_arrives(2);
  step(300s);
  EXPECT_EQ(std::get<Opened>(link.own).no_in_a_row, 2u);
  EXPECT_EQ(end.started(), 0u);
  wish_arrives(3);
  step(300s);
  // The app stops treating the console as its own at once, before the end action has finished.
  EXPECT_TRUE(std::holds_alternative<NotOpened>(link.own));
  EXPECT_EQ(end.started(), 1u);
  EXPECT_TRUE(toasted("Nothing was changed. 3 wishes in a row got no yes, so this app takes no "
                      "more from that console, and ends it"));

  end.finish(base::ok());
  std::filesystem::path file = folder / "console.html";
  step();
  // This toast waits for the outcome of the end action; the one above came when the action
  // started.
  EXPECT_TRUE(toasted("The console on the website has ended"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ConsoleLinkStates, AfterEightHoursNoPollRunsAndAWaitingWishIsDropped) {
  opened_console();
  wish_arrives(5);
  const std::size_t polls = poll.started();
  // Moves the arrival along with the 8 h step. Otherwise the wish would be 8 h old, and its
  // five-minute limit rather than the console's end would drop it.
  link.pending_wish->arrived_at += 8h;
  step(8h);
  EXPECT_FALSE(link.pending_wish);
  EXPECT_TRUE(toasted("The console on the website ended, so nothing was changed"));
  // 2 s would make a poll due if the console were still open.
  step(2s);
  EXPECT_EQ(poll.started(), polls);
}

// Sets up a console on the website, a pending link, its file and an open question about the
// address, then takes the network away in one step and checks that nothing of it is left.
TEST_F(ConsoleLinkStates, LeavingTheNetworkAbortsEverythingAndRemovesTheFile) {
  known_website(console_from("198.51.100.4", 1));
  open_console(link, world, "https://console.example");
  open.finish(OpenedLink{std::nullopt, "https://console.example/#00"});
  step();
  ASSERT_TRUE(std::filesystem::exists(folder / "console.html"));
  // Set by hand, as if the dialog about a changed address were open.
  link.other_address = "https://elsewhere.example";
  frame.ids.reset();
  step();
  EXPECT_FALSE(std::filesystem::exists(folder / "console.html"));
  EXPECT_FALSE(link.refresh);
  EXPECT_TRUE(std::holds_alternative<SiteUnknown>(link.site));
  EXPECT_TRUE(std::holds_alternative<NotOpened>(link.own));
  EXPECT_EQ(link.other_address, std::nullopt);
  EXPECT_EQ(link.open_on_site, std::nullopt);
  // Nothing more is asked without a network.
  step(1h);
  EXPECT_FALSE(link.refresh);
}

// Puts a running yes into the link directly, without wish or dialog, to look at how an outcome
// becomes toasts.
TEST_F(ConsoleLinkStates, AYesShowsWhatWasDoneItsProblemAndTheTickets) {
  known_website();
  struct Case {
    mesh::WishOutcome outcome;
    std::optional<std::string> not_told;
    std::vector<std::string> toasts;
  };
  // The outcome lists what was done, the tickets and the problem. "Done." is put in front when
  // there is no problem; otherwise the problem follows what was done, or stands alone when that is
  // empty. Failing to tell the website adds a toast of its own.
  const std::vector<Case> cases = {
      {{"The tag was set.", {}, std::nullopt}, std::nullopt, {"Done. The tag was set."}},
      {{"", {}, "The network did not take the change."},
       std::nullopt,
       {"The network did not take the change."}},
      {{"The rule was added.", {}, "The tickets were not made."},
       "the control plane does not answer",
       {"The rule was added. The tickets were not made.",
        "The website was not told how it went: the control plane does not answer."}},
  };
  for (const Case& one : cases) {
    toasts = {};
    link.yes = yes.start();
    yes.finish(YesOutcome{one.outcome, one.not_told});
    step();
    EXPECT_EQ(toast_texts(), one.toasts);
  }
  EXPECT_FALSE(link.tickets);

  // The same path with a ticket in the outcome: it is kept in link.tickets for the dialog, and
  // attention is raised so that the user looks.
  link.yes = yes.start();
  yes.finish(YesOutcome{{"Invited ann@example.com.", {{"Ticket for ann", "quorvel join X"}}, {}},
                        std::nullopt});
  step();
  ASSERT_TRUE(link.tickets);
  EXPECT_EQ(link.tickets->at(0).caption, "Ticket for ann");
  EXPECT_TRUE(link.attention);
}

// The action's result tells whether the console ended with this no. Toasts pile up over the three
// cases, so the later two look for theirs among the rest.
TEST_F(ConsoleLinkStates, ANoEndsTheConsoleOnlyWhenItSaysSo) {
  known_website();
  link.no = no.start();
  no.finish(false);
  step();
  EXPECT_EQ(toast_texts(), std::vector<std::string>{"Nothing was changed"});
  link.no = no.start();
  no.finish(true);
  step();
  EXPECT_TRUE(toasted("The console on the website has ended"));
  link.no = no.start();
  no.finish(base::Error("that wish was answered already"));
  step();
  EXPECT_TRUE(toasted("That wish was answered already."));
}

// Adds a window without a screen. The dialogs act on the same link that step() updates, so a test
// moves between both: step() brings a wish, draw() shows it and click() answers it.
class ConsoleDialogs : public ConsoleLinkStates {
protected:
  ConsoleDialogs() { ui.use_app_style(); }

  // Two frames, as Dear ImGui places a new window by sizes that it measured in the frame before.
  void draw() {
    const auto page = [&] {
      show_console_dialogs(link, world, now, 0);
    };
    ui.frame(page);
    ui.frame(page);
  }
  bool click(const std::string& text) {
    return ui.click_text(text, [&] { show_console_dialogs(link, world, now, 0); });
  }
  // Compares whole texts: "Open" is not found while "Open in the browser" is shown.
  bool shows(const std::string& text) const { return ui.find_text(text).has_value(); }

  testing::HeadlessUi ui{ImVec2(900, 700)};
  // The dialogs' own clock. step() does not move it, so tests that depend on a wish's age set it
  // from frame.now first.
  Instant now;
};

// The wait guards against a click that was meant for something else when the dialog appeared; it
// applies to the yes, while a no is taken at once.
TEST_F(ConsoleDialogs, YesWaitsForTheFirstSecondAndThreeNoesInARowEndTheConsole) {
  opened_console();
  wish_arrives(1);
  // The moment of arrival, so the wish is 0 s old and has its full 5 min left.
  now = frame.now;
  draw();
  EXPECT_TRUE(shows("The website asks for a change"));
  EXPECT_TRUE(shows("Without an answer nothing changes, in 5 min."));
  click("Yes, make the change");
  EXPECT_TRUE(said_yes.empty());
  ASSERT_TRUE(link.pending_wish);
  // Asks for another frame when the wait is over, so the button comes to life without the mouse
  // moving.
  EXPECT_EQ(world.repaint_after, 1s);

  now += 1s;
  draw();
  ASSERT_TRUE(click("Yes, make the change"));
  EXPECT_EQ(said_yes, std::vector<std::uint64_t>{1});
  // The wish goes with the click, before the yes action has finished, so it cannot be answered
  // twice.
  EXPECT_FALSE(link.pending_wish);
  yes.finish(YesOutcome{{"The tag was set.", {}, std::nullopt}, std::nullopt});
  step();

  for (std::uint64_t id : {2, 3, 4}) {
    wish_arrives(id);
    now = frame.now;
    draw();
    ASSERT_TRUE(click("No")) << id;
    // The website confirms the end for the third no, the one that asked for it.
    no.finish(id == 4);
    step();
  }
  // Noes 2 and 3 leave the console open; 4 is the third in a row and carries the flag that ends
  // it.
  EXPECT_EQ(said_no,
            (std::vector<std::pair<std::uint64_t, bool>>{{2, false}, {3, false}, {4, true}}));
  EXPECT_TRUE(std::holds_alternative<NotOpened>(link.own));
  EXPECT_TRUE(
      toasted("You said no 3 times in a row, so this app takes no more wishes from that console"));
}

// Two noes bring the count to 2, and one more would end the console. The yes sets it to 0 instead.
TEST_F(ConsoleDialogs, AYesBetweenNoesStartsTheCountAgain) {
  opened_console();
  for (std::uint64_t id : {1, 2}) {
    wish_arrives(id);
    now = frame.now;
    draw();
    ASSERT_TRUE(click("No"));
    no.finish(false);
    step();
  }
  wish_arrives(3);
  now = frame.now;
  draw();
  now += 1s;
  ASSERT_TRUE(click("Yes, make the change"));
  yes.finish(YesOutcome{{"The tag was set.", {}, std::nullopt}, std::nullopt});
  step();
  EXPECT_EQ(std::get<Opened>(link.own).no_in_a_row, 0u);
}

TEST_F(ConsoleDialogs, AWishThisAppDoesNotDoOffersOnlyNoAndNothingIsAnsweredWithoutTools) {
  opened_console();
  mesh::WishPlan plan;
  plan.problem = "Updates are asked for on their own.";
  wish_arrives(1, plan);
  // Past the first second, so the missing yes button has nothing to do with the wait.
  now = frame.now + 2s;
  draw();
  EXPECT_TRUE(shows("The website asks for something that this app does not do"));
  EXPECT_TRUE(shows("Updates are asked for on their own."));
  EXPECT_FALSE(shows("Yes, make the change"));

  // The dialogs look at the tools kept in the link. Without them the click has no effect and the
  // wish goes on waiting.
  link.tools.reset();
  ASSERT_TRUE(click("No"));
  EXPECT_TRUE(said_no.empty());
  EXPECT_TRUE(link.pending_wish);
}

TEST_F(ConsoleDialogs, AChangedAddressAsksFirstAndCancelKeepsTheSetting) {
  known_website();
  // The saved choice names this network's control plane but another address, which is the case
  // that needs a question.
  preferences.prefs.website = WebsiteChoice{frame.ids->control.to_string(), "https://old.example"};
  apply_console_asked(link, ConsoleAsked{"https://console.example", false}, world);
  EXPECT_TRUE(opened_for.empty());
  ASSERT_EQ(link.other_address, "https://console.example");
  draw();
  EXPECT_TRUE(shows("The website has another address"));
  EXPECT_TRUE(shows("https://old.example"));
  EXPECT_TRUE(shows("https://console.example"));
  ASSERT_TRUE(click("Cancel"));
  // Cancel drops the question alone; the next request for the same address asks again.
  EXPECT_FALSE(link.other_address);
  EXPECT_TRUE(opened_for.empty());
  EXPECT_EQ(preferences.prefs.website->address, "https://old.example");

  apply_console_asked(link, ConsoleAsked{"https://console.example", false}, world);
  draw();
  ASSERT_TRUE(click("Use the new address"));
  EXPECT_EQ(opened_for, std::vector<std::string>{"https://console.example"});
  EXPECT_EQ(preferences.prefs.website->address, "https://console.example");

  // Another control plane's setting does not ask.
  opened_for.clear();
  // The saved choice belongs to a different control plane, so its address says nothing about this
  // network's website and the link is opened at once.
  preferences.prefs.website = WebsiteChoice{std::string(64, 'f'), "https://old.example"};
  apply_console_asked(link, ConsoleAsked{"https://console.example", false}, world);
  EXPECT_EQ(opened_for, std::vector<std::string>{"https://console.example"});
}

// The dialog shows for as long as link.tickets is set. Done resets it, and the link then holds the
// tickets no more.
TEST_F(ConsoleDialogs, TicketsAreShownOnceUntilDone) {
  known_website();
  link.tickets = std::vector<mesh::MadeTicket>{{"Ticket for ann@example.com", "quorvel join QX"}};
  draw();
  EXPECT_TRUE(shows("Made on the website's wish"));
  EXPECT_TRUE(shows("Ticket for ann@example.com"));
  ASSERT_TRUE(click("Done"));
  EXPECT_FALSE(link.tickets);
}

// What the Console page shows of the link, and what its buttons ask.
class ConsolePageDrawing : public ConsoleDialogs {
protected:
  // Returns what the second frame asked, as each frame overwrites the value. Time comes from
  // frame.now here, not from the dialogs' clock.
  ConsoleAsked drawn() {
    ConsoleAsked asked;
    const auto page = [&] {
      asked = draw_console_page(ConsoleView{link, preferences.prefs.website, frame.now, 0});
    };
    ui.frame(page);
    ui.frame(page);
    return asked;
  }
  // A click takes several frames, and the request appears in one of them. Keeping just a request
  // that is not empty saves it from the frames after; without one, asked stays as the caller left
  // it.
  bool clicked(const std::string& text, ConsoleAsked& asked) {
    return ui.click_text(text, [&] {
      const ConsoleAsked now_asked =
          draw_console_page(ConsoleView{link, preferences.prefs.website, frame.now, 0});
      if (now_asked != ConsoleAsked{}) {
        asked = now_asked;
      }
    });
  }
};

// Sets the link's fields by hand to walk through the page's states, so no step() and no refresh is
// involved.
TEST_F(ConsolePageDrawing, ShowsWhatTheControlPlaneSaysAndTheButtonsThatFit) {
  drawn();
  EXPECT_TRUE(shows("Looking for the website of your network…"));
  EXPECT_FALSE(shows("Open in the browser"));
  link.refresh_error = "the control plane does not answer";
  drawn();
  EXPECT_TRUE(shows("The control plane does not answer."));

  link.refresh_error.reset();
  link.site = NoWebsite{};
  drawn();
  EXPECT_TRUE(shows("Your network has no website. Whoever runs its server can set one up."));
  EXPECT_FALSE(shows("Open in the browser"));

  link.site = SiteAddress{"https://console.example"};
  drawn();
  EXPECT_TRUE(shows("https://console.example"));
  EXPECT_FALSE(shows("Open"));
  ConsoleAsked asked;
  ASSERT_TRUE(clicked("Open in the browser", asked));
  EXPECT_EQ(asked, (ConsoleAsked{"https://console.example", false}));

  // A console this app did not open: it cannot ask for changes here.
  link.open_on_site = console_from("198.51.100.4", 0);
  link.refresh_error = "the control plane does not answer";
  drawn();
  EXPECT_TRUE(shows("Open"));
  EXPECT_TRUE(shows("It was not opened by this app since it started, so it cannot ask for "
                    "changes here. Open it again to ask for changes from it."));
  // With a known site the error no longer replaces the page; what was last heard stays and is
  // marked as possibly out of date.
  EXPECT_TRUE(shows("Your network does not answer. This may be out of date."));
  // Reset because clicked() leaves an old value in place when nothing is asked.
  asked = {};
  ASSERT_TRUE(clicked("End it", asked));
  EXPECT_TRUE(asked.end);
  EXPECT_TRUE(shows("Open again"));

  // With the console in the link's own state as well, it counts as opened by this app and the
  // notice goes.
  link.own = Opened{"198.51.100.4", 0, {}, frame.now, 0};
  drawn();
  EXPECT_FALSE(shows("It was not opened by this app since it started, so it cannot ask for "
                     "changes here. Open it again to ask for changes from it."));

  // While the open action runs the buttons take no click.
  link.open = open.start();
  asked = {};
  drawn();
  clicked("Open again", asked);
  // Still empty after the click, although the same button's text is on the page.
  EXPECT_EQ(asked, ConsoleAsked{});
}

TEST(WishMinutesLeft, CountsWholeMinutesUpToTheAnswerTime) {
  const Instant arrived = std::chrono::steady_clock::time_point{} + 10h;
  struct Case {
    std::chrono::seconds after;
    std::int64_t minutes;
  };
  // Minutes are rounded up and do not go below 0. After 1 s, 299 s are left and count as 5; after
  // 241 s, 59 s count as 1; at 300 s and later it is 0.
  for (const Case& one : std::vector<Case>{
           {0s, 5}, {1s, 5}, {60s, 4}, {61s, 4}, {241s, 1}, {299s, 1}, {300s, 0}, {400s, 0}}) {
    EXPECT_EQ(wish_minutes_left(arrived, arrived + one.after), one.minutes) << one.after.count();
  }
}

} // namespace
} // namespace quorvel::desktop::console
