// The folder pane's state without a machine: each load's outcome is put into the running
// load's slot by the test, as the listing action would, and applied on the next "frame".

#include "quorvel/desktop/files/browser/folder_browser.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop::files {
namespace {

namespace asio = boost::asio;

// The default setting sorts by name and leaves hidden entries out; the cases with `.git` further
// down depend on both.
const SortSetting BY_NAME{};

// Builds an entry as a listing would carry it, with the lower-case name stored beside the real
// one. The copy has to be taken before `name` is moved into the entry.
ListedEntry file(std::string name, std::uint64_t size = 1) {
  std::string lower = name;
  for (char& c : lower) {
    // `std::tolower` is undefined for negative values, so a char is made unsigned first; otherwise
    // a non-ASCII byte could be passed as a negative int.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ListedEntry{std::nullopt, std::move(name), std::move(lower), size, proto::FileKind::File};
}

ListedEntry folder(std::string name) {
  // The 4096 must not show up in any byte total: selecting this folder beside files adds to
  // `selected_folders` and leaves `selected_bytes` alone.
  ListedEntry entry = file(std::move(name), 4096);
  entry.kind = proto::FileKind::Dir;
  return entry;
}

FileErrorText gone_text() {
  return FileErrorText{"There is no folder /gone", "", FileErrorKind::Gone};
}

// The body needs a `co_return` to be a coroutine at all, but its value reaches no test, because
// outcomes come from `arrive` and `fail`.
asio::awaitable<base::Result<ListingOutcome>> unanswered() {
  co_return ListingOutcome{gone_text()};
}

// A browser whose loads are never run: the test answers each one through its slot.
class FolderBrowserTest : public ::testing::Test {
protected:
  FolderBrowserTest()
      : browser_(new_folder_browser(MachineTarget{"build-box", std::nullopt, {}}, clock_.now())) {}

  // The running load ends with `entries` for the folder it asked for (or `path`).
  void arrive(std::vector<ListedEntry> entries, std::optional<std::string> path = std::nullopt,
              const SortSetting& sort = BY_NAME) {
    // A failed `ASSERT_TRUE` leaves only this helper, not the test that called it, so the checks
    // after the call still run.
    ASSERT_TRUE(browser_.pending_load);
    // Navigation sets `browser_.path` when the load starts, so without `path` the listing answers
    // for the requested folder. The first load of a new browser has no such folder yet, which is
    // when a test names one, such as "/home/ana".
    Listing listing{path.value_or(browser_.path), std::move(entries), std::nullopt, false};
    // The listing hands on the select name its load was asked for.
    listing.select_name = requests_.back().select_name;
    // The outcome must be in the slot before `apply_finished_load` looks there; applying it also
    // ends the load, so a second `arrive` needs a new request first.
    browser_.pending_load->slot->put(ListingOutcome{std::move(listing)});
    apply_finished_load(browser_, sort);
    EXPECT_FALSE(browser_.pending_load);
  }

  // Takes the same way through the slot as `arrive`, with an error in place of a listing.
  void fail() {
    ASSERT_TRUE(browser_.pending_load);
    browser_.pending_load->slot->put(ListingOutcome{gone_text()});
    apply_finished_load(browser_, BY_NAME);
  }

  void go(std::string path) { navigate_to(browser_, loader_, std::move(path)); }
  void up() { go_up(browser_, loader_); }
  void back() { go_back(browser_, loader_); }
  void forward() { go_forward(browser_, loader_); }
  void reload() { refresh(browser_, loader_); }

  // The names of the selected entries, in display order.
  std::vector<std::string> selected() const {
    std::vector<std::string> names;
    // `visible_order` holds indexes into `entries`, and `selected` is indexed by entry, not by
    // row. Entries that arrived as c, a, d, b are therefore reported as a, b, c, d. A view must be
    // present.
    for (std::size_t entry : browser_.view->visible_order) {
      if (browser_.view->selected[entry]) {
        names.push_back(browser_.view->entries[entry].name);
      }
    }
    return names;
  }
  // Cursor and anchor are entry indexes, which mean something else after each new listing, so the
  // tests compare names.
  std::optional<std::string> name_at(std::optional<std::size_t> entry) const {
    if (!entry) {
      return std::nullopt;
    }
    return browser_.view->entries[*entry].name;
  }
  std::size_t index_of(std::string_view name) const {
    for (std::size_t i = 0; i < browser_.view->entries.size(); ++i) {
      if (browser_.view->entries[i].name == name) {
        return i;
      }
    }
    // A function that returns a value cannot use `ASSERT_*`, so this marks the test as failed and
    // goes on with index 0.
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }

  struct Request {
    std::string path;
    std::optional<std::string> select_name;
  };

  // Members are initialised in this order: `loader_` takes the executor of `io_` and the address
  // of `clock_`, and `browser_` starts from `clock_.now()`, so both must be declared ahead of
  // them.
  asio::io_context io_;
  base::ManualClock clock_;
  // Grows for the whole test, even when a case replaces `browser_`. The last element belongs to
  // the running load, as a new load takes the place of the one before.
  std::vector<Request> requests_;
  // The loads are never run: the io_context is not.
  FolderLoader loader_{ActionRunner{io_.get_executor(), {}},
                       [this](MachineTarget, std::string path, std::optional<std::string> select) {
                         requests_.push_back(Request{path, select});
                         return unanswered();
                       },
                       &clock_};
  FolderBrowser browser_;
};

TEST_F(FolderBrowserTest, TheHistoryKeepsOnlyFoldersThatLoadedAndForwardEndsAtANewStep) {
  struct Step {
    // `path` is read for `Go` and `Arrive` only; an empty one on `Arrive` stands for the folder
    // that was asked for.
    enum Kind { Go, Up, Back, Forward, Arrive, Fail } kind;
    std::string path = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string path;
    std::vector<std::string> back_stack;
    std::vector<std::string> forward_stack;
  };
  // The newest folder is last in a stack. In the failed case /a has loaded, so going to /gone
  // pushes it; /gone fails, so going on to /c pushes nothing and the back stack stays {"/a"}.
  const Case cases[] = {
      {"the first home folder is not a place to come back to",
       {{Step::Go, "/srv"}, {Step::Arrive}},
       "/srv",
       {},
       {}},
      {"the home folder once listed is",
       {{Step::Arrive, "/home/ana"}, {Step::Go, "/srv"}, {Step::Arrive}},
       "/srv",
       {"/home/ana"},
       {}},
      {"a folder that failed to load is dropped from the history",
       {{Step::Go, "/a"}, {Step::Arrive}, {Step::Go, "/gone"}, {Step::Fail}, {Step::Go, "/c"}},
       "/c",
       {"/a"},
       {}},
      {"back then forward returns to the same folder",
       {{Step::Go, "/a"},
        {Step::Arrive},
        {Step::Go, "/b"},
        {Step::Arrive},
        {Step::Back},
        {Step::Arrive},
        {Step::Forward},
        {Step::Arrive}},
       "/b",
       {"/a"},
       {}},
      {"a new step after going back empties forward",
       {{Step::Go, "/a"},
        {Step::Arrive},
        {Step::Go, "/b"},
        {Step::Arrive},
        {Step::Back},
        {Step::Arrive},
        {Step::Go, "/c"}},
       "/c",
       {"/a"},
       {}},
      {"going back from a failed folder still offers it forward",
       {{Step::Go, "/a"}, {Step::Arrive}, {Step::Go, "/gone"}, {Step::Fail}, {Step::Back}},
       "/a",
       {},
       {"/gone"}},
      {"the current folder again is a refresh and no step",
       {{Step::Go, "/a"}, {Step::Arrive}, {Step::Go, "/a"}, {Step::Arrive}},
       "/a",
       {},
       {}},
      {"up goes to the parent, and no further than the root",
       {{Step::Go, "/srv/data"},
        {Step::Arrive},
        {Step::Up},
        {Step::Arrive},
        {Step::Up},
        {Step::Arrive},
        {Step::Up}},
       "/",
       {"/srv/data", "/srv"},
       {}},
      {"with nothing behind or ahead, back and forward do nothing",
       {{Step::Go, "/a"}, {Step::Arrive}, {Step::Forward}, {Step::Back}},
       "/a",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = new_folder_browser(MachineTarget{"build-box", std::nullopt, {}}, clock_.now());
    // Starts the first load, whose folder is not known until it arrives. A script that begins with
    // `Go` replaces that load unanswered, so no home folder enters the history.
    reload();
    for (const Step& step : c.steps) {
      switch (step.kind) {
      case Step::Go:
        go(step.path);
        break;
      case Step::Up:
        up();
        break;
      case Step::Back:
        back();
        break;
      case Step::Forward:
        forward();
        break;
      case Step::Arrive:
        arrive({file("x")}, step.path.empty() ? std::nullopt : std::optional(step.path));
        break;
      case Step::Fail:
        fail();
        break;
      }
    }
    // Some scripts end with a load still running, such as the one to /c: path and stacks change
    // when the step is taken, not when its listing arrives.
    EXPECT_EQ(browser_.path, c.path);
    EXPECT_EQ(browser_.back_stack, c.back_stack);
    EXPECT_EQ(browser_.forward_stack, c.forward_stack);
  }
}

TEST_F(FolderBrowserTest, AFailedLoadKeepsTheRequestedPathAndDropsTheView) {
  reload();
  arrive({file("x")}, "/srv");
  go("/srv/gone");
  // The flag is set as the load starts and cleared by its outcome, whether that is a listing or an
  // error.
  EXPECT_TRUE(browser_.fresh_folder);
  // The old view stays until the outcome arrives.
  EXPECT_TRUE(browser_.view);
  fail();
  EXPECT_EQ(browser_.path, "/srv/gone");
  EXPECT_FALSE(browser_.view);
  EXPECT_EQ(browser_.load_error, gone_text());
  EXPECT_FALSE(browser_.fresh_folder);
  // A listing clears the error again.
  reload();
  EXPECT_TRUE(browser_.fresh_folder) << "a refresh with no view is a fresh folder";
  arrive({file("y")});
  EXPECT_FALSE(browser_.load_error);
}

TEST_F(FolderBrowserTest, ARefreshCarriesTheSelectionByNameAndANewFolderStartsClear) {
  reload();
  arrive({file("a"), file("b"), file("c")}, "/srv");
  select_all(browser_);
  // The cursor sits on an entry that survives the refresh and the anchor on one that does not, so
  // one is carried over and the other is lost.
  browser_.view->cursor = index_of("c");
  browser_.view->anchor = index_of("b");

  // The list has scrolled the fresh folder to its top.
  browser_.scroll_to_top = false;

  // b got another name elsewhere; a and c are still there, in another order.
  reload();
  EXPECT_FALSE(browser_.fresh_folder);
  // The order is reversed on purpose: c moves from index 2 to 0 and a from 0 to 2, so a selection
  // carried by index would end up on the wrong names.
  arrive({file("c"), file("b2"), file("a")});
  EXPECT_EQ(selected(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(name_at(browser_.view->cursor), "c");
  EXPECT_EQ(name_at(browser_.view->anchor), std::nullopt);
  EXPECT_EQ(browser_.view->selected_files, 2u);
  EXPECT_FALSE(browser_.scroll_to_top);

  // The same path typed again keeps the filter and is a refresh too.
  browser_.filter_text = "a";
  go("/srv");
  // c is still in the folder and was selected, but the filter hides it, so the refresh carries
  // only a.
  arrive({file("a"), file("c")});
  EXPECT_EQ(browser_.filter_text, "a");
  EXPECT_EQ(selected(), (std::vector<std::string>{"a"}));

  // Another folder and back again: a fresh folder inherits nothing and scrolls to its top.
  go("/tmp");
  // The filter is emptied by the navigation itself, before the new folder has arrived.
  EXPECT_EQ(browser_.filter_text, "");
  arrive({file("a")});
  back();
  // a was selected when /srv was left, yet coming back is a new visit and not a refresh, so
  // nothing is carried over.
  arrive({file("a"), file("c")});
  EXPECT_EQ(selected(), std::vector<std::string>{});
  EXPECT_TRUE(browser_.scroll_to_top);
}

TEST_F(FolderBrowserTest, GoingUpSelectsTheFolderOneCameFromUnlessItIsHidden) {
  struct Case {
    const char* name;
    std::string from;
    SortSetting sort;
    std::vector<std::string> selected;
  };
  const Case cases[] = {
      {"a folder on show", "/srv/data", BY_NAME, {"data"}},
      {"a hidden folder while hidden entries are not shown", "/srv/.git", BY_NAME, {}},
      {"a hidden folder while they are", "/srv/.git", {SortColumn::Name, false, true}, {".git"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = new_folder_browser(MachineTarget{"build-box", std::nullopt, {}}, clock_.now());
    go(c.from);
    arrive({file("inside")});
    // Going up from /srv/data asks for /srv with "data" as the name to select; `arrive` hands that
    // name back in the listing.
    up();
    EXPECT_EQ(browser_.path, "/srv");
    // Cleared here so that the check below sees only what applying the listing does to it.
    browser_.reveal_cursor = false;
    arrive({folder(".git"), folder("data"), folder("logs")}, std::nullopt, c.sort);
    EXPECT_EQ(selected(), c.selected);
    EXPECT_EQ(browser_.reveal_cursor, !c.selected.empty());
    if (!c.selected.empty()) {
      EXPECT_EQ(name_at(browser_.view->cursor), c.selected.front());
      EXPECT_EQ(name_at(browser_.view->anchor), c.selected.front());
      EXPECT_EQ(browser_.view->selected_folders, 1u);
    }
  }
}

TEST_F(FolderBrowserTest, TheCursorSaturatesAtBothEndsAndShiftExtendsFromTheAnchor) {
  // The extreme steps test the arithmetic too: from b in row 1, a plain 1 + `END` would overflow
  // the signed integer.
  constexpr std::int64_t HOME = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t END = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::string> cursor;
    std::optional<std::string> anchor;
    std::int64_t step;
    bool extend;
    std::vector<std::string> selected;
    std::optional<std::string> want_cursor;
    std::optional<std::string> want_anchor;
  };
  // Rows are a, b, c, d from 0 to 3. In the last case the cursor is on b and the step is 1, so it
  // lands on c; with no anchor the range starts at row 0 and covers a, b and c.
  const Case cases[] = {
      {"down from the last row stays on it", "d", "d", 1, false, {"d"}, "d", "d"},
      {"up with no cursor takes the last row", {}, {}, -1, false, {"d"}, "d", "d"},
      {"down with no cursor takes the first row", {}, {}, 1, false, {"a"}, "a", "a"},
      {"a page up past the top stops at the first row", "c", "c", -10, false, {"a"}, "a", "a"},
      {"Home and End reach the ends", "b", "b", END, false, {"d"}, "d", "d"},
      {"Home", "c", "c", HOME, false, {"a"}, "a", "a"},
      {"shift from an anchor selects the range", "b", "b", 2, true, {"b", "c", "d"}, "d", "b"},
      {"shift upwards selects the range below the anchor",
       "c",
       "c",
       -2,
       true,
       {"a", "b", "c"},
       "a",
       "c"},
      {"shift with no anchor starts at the first row, which becomes the anchor",
       "b",
       {},
       1,
       true,
       {"a", "b", "c"},
       "c",
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    browser_ = new_folder_browser(MachineTarget{"build-box", std::nullopt, {}}, clock_.now());
    reload();
    // Arrival order differs from display order, so rows and entry indexes cannot be mixed up
    // unnoticed: b is entry 3 but row 1, and two steps down lead to d, which is entry 2.
    arrive({file("c"), file("a"), file("d"), file("b")}, "/srv");
    if (c.cursor) {
      browser_.view->cursor = index_of(*c.cursor);
    }
    if (c.anchor) {
      browser_.view->anchor = index_of(*c.anchor);
    }
    // Cursor and anchor were set directly and nothing is selected yet, so the whole selection
    // checked below comes from this call.
    move_cursor(browser_, c.step, c.extend);
    EXPECT_EQ(selected(), c.selected);
    EXPECT_EQ(name_at(browser_.view->cursor), c.want_cursor);
    EXPECT_EQ(name_at(browser_.view->anchor), c.want_anchor);
    EXPECT_EQ(browser_.view->selected_files, c.selected.size());
  }
}

TEST_F(FolderBrowserTest, AnEmptyFolderIgnoresTheCursorKeys) {
  reload();
  // The view exists but has no rows, so there is no first or last row for a step to stop at.
  arrive({}, "/srv");
  move_cursor(browser_, 1, false);
  move_cursor(browser_, -1, true);
  select_all(browser_);
  EXPECT_FALSE(browser_.view->cursor);
  EXPECT_EQ(browser_.view->selected_files, 0u);
}

TEST_F(FolderBrowserTest, TheFilterSelectsItsFirstMatchAndCountsOnlyWhatItShows) {
  reload();
  arrive({file("MyDocs.txt", 100), file("doctor", 20), folder("docs"), file("notes", 7)}, "/srv");
  select_all(browser_);
  EXPECT_EQ(browser_.view->selected_files, 3u);
  // 100 + 20 + 7 from the three files; the folder's own size is left out.
  EXPECT_EQ(browser_.view->selected_bytes, 127u);
  EXPECT_EQ(browser_.view->selected_folders, 1u);

  // Surrounding spaces and case do not count, and a match may lie inside the name: this finds
  // docs, doctor and MyDocs.txt.
  browser_.filter_text = "  Doc ";
  apply_filter_change(browser_, BY_NAME);
  // Folders come first, so the folder is the first match.
  EXPECT_EQ(selected(), (std::vector<std::string>{"docs"}));
  EXPECT_EQ(name_at(browser_.view->cursor), "docs");
  EXPECT_TRUE(browser_.reveal_cursor);
  select_all(browser_);
  // notes is filtered out, so it is neither selected nor counted.
  EXPECT_EQ(browser_.view->selected_files, 2u);
  // 100 + 20, from MyDocs.txt and doctor.
  EXPECT_EQ(browser_.view->selected_bytes, 120u);

  // With no match there is no row to take the cursor, so cursor and selection are both dropped.
  browser_.filter_text = "zzz";
  apply_filter_change(browser_, BY_NAME);
  EXPECT_EQ(browser_.view->visible_order.size(), 0u);
  EXPECT_EQ(browser_.view->selected_files + browser_.view->selected_folders, 0u);
  EXPECT_FALSE(browser_.view->cursor);

  // Clearing the filter shows everything again and keeps the cleared selection.
  browser_.filter_text = "";
  apply_filter_change(browser_, BY_NAME);
  // The filter narrows `visible_order` while `entries` keeps all four, so they come back without
  // another load.
  EXPECT_EQ(browser_.view->visible_order.size(), 4u);
  EXPECT_EQ(selected(), std::vector<std::string>{});
  EXPECT_FALSE(browser_.view->cursor);
}

TEST_F(FolderBrowserTest, ANewLoadReplacesTheRunningOneAndTheClockTellsHowLongItRuns) {
  reload();
  // The manual clock moves only through `advance`, which lets the times be compared exactly.
  EXPECT_EQ(seconds_loading(browser_, clock_.now()), 0.0f);
  go("/a");
  // This copy of the shared pointer keeps the slot alive once the next load has replaced
  // `pending_load`, so the late outcome still has somewhere to go.
  std::shared_ptr<TypedActionSlot<ListingOutcome>> first = browser_.pending_load->slot;
  clock_.advance(std::chrono::milliseconds(2500));
  EXPECT_FLOAT_EQ(seconds_loading(browser_, clock_.now()), 2.5f);
  go("/b");
  // Time is counted from the start of the current load, so the 2.5 seconds of the replaced one are
  // not carried over.
  EXPECT_EQ(seconds_loading(browser_, clock_.now()), 0.0f);
  // The first load's outcome, should it still arrive, is never seen.
  first->put(ListingOutcome{Listing{"/a", {file("from-a")}, std::nullopt, false}});
  apply_finished_load(browser_, BY_NAME);
  EXPECT_FALSE(browser_.view);
  arrive({file("from-b")});
  EXPECT_EQ(browser_.path, "/b");
  EXPECT_EQ(browser_.view->entries.front().name, "from-b");
  EXPECT_EQ(seconds_loading(browser_, clock_.now()), 0.0f);
}

} // namespace
} // namespace quorvel::desktop::files
