#include "quorvel/desktop/files/browser/folder_browser.h"

#include "quorvel/desktop/files/paths/remote_path.h"

#include "quorvel/base/utf8_text.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

namespace quorvel::desktop::files {

namespace {

// Up to this many visible entries are put in order by insertion; the order is total, so the
// algorithm does not change the result.
constexpr std::size_t INSERTION_SORT_LIMIT = 20;

std::optional<std::size_t> position_in(const std::vector<std::size_t>& order, std::size_t entry) {
  const auto found = std::find(order.begin(), order.end(), entry);
  if (found == order.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(found - order.begin());
}

void select_alone(FolderView& view, std::size_t entry) {
  std::fill(view.selected.begin(), view.selected.end(), false);
  view.selected[entry] = true;
  view.cursor = entry;
  view.anchor = entry;
  recount_selection(view);
}

void order_visible(FolderView& view, std::string_view filter_text, const SortSetting& sort) {
  const std::string filter = prepare_filter(filter_text);
  view.visible_order.clear();
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    if (entry_is_visible(view.entries[i], sort.show_hidden, filter)) {
      view.visible_order.push_back(i);
    }
  }
  const auto before = [&view, &sort](std::size_t a, std::size_t b) {
    return compare_entries(view.entries[a], view.entries[b], sort.column, sort.descending) < 0;
  };
  if (view.visible_order.size() <= INSERTION_SORT_LIMIT) {
    for (auto at = view.visible_order.begin(); at != view.visible_order.end(); ++at) {
      std::rotate(std::upper_bound(view.visible_order.begin(), at, *at, before), at, std::next(at));
    }
  } else {
    sort_entries(view.entries, view.visible_order, sort.column, sort.descending);
  }
  std::vector<bool> kept(view.entries.size(), false);
  for (std::size_t entry : view.visible_order) {
    kept[entry] = view.selected[entry];
  }
  view.selected = std::move(kept);
  if (view.cursor && !position_in(view.visible_order, *view.cursor)) {
    view.cursor.reset();
  }
  if (view.anchor && !position_in(view.visible_order, *view.anchor)) {
    view.anchor.reset();
  }
  recount_selection(view);
}

std::optional<std::size_t> first_named(const std::vector<ListedEntry>& entries,
                                       std::string_view name) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) {
      return i;
    }
  }
  return std::nullopt;
}

// The same index's entry by name in the new listing, for a cursor or an anchor.
std::optional<std::size_t> carried(const FolderView& old_view, std::optional<std::size_t> index,
                                   const std::vector<ListedEntry>& entries) {
  if (!index) {
    return std::nullopt;
  }
  return first_named(entries, old_view.entries[*index].name);
}

// A refresh of the same folder keeps what was selected, by name: one pass over each listing.
void carry_selection(const FolderView& old_view, FolderView& view) {
  std::unordered_set<std::string_view> names;
  for (std::size_t i = 0; i < old_view.entries.size(); ++i) {
    if (old_view.selected[i]) {
      names.insert(old_view.entries[i].name);
    }
  }
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    view.selected[i] = names.contains(view.entries[i].name);
  }
  view.cursor = carried(old_view, old_view.cursor, view.entries);
  view.anchor = carried(old_view, old_view.anchor, view.entries);
}

void show_listing(FolderBrowser& browser, Listing listing, bool was_fresh,
                  const SortSetting& sort) {
  browser.load_error.reset();
  browser.path = std::move(listing.path);
  FolderView view;
  view.entries = std::move(listing.entries);
  view.selected.assign(view.entries.size(), false);
  view.truncated = listing.truncated;
  if (!was_fresh && browser.view) {
    carry_selection(*browser.view, view);
  }
  order_visible(view, browser.filter_text, sort);
  if (was_fresh) {
    browser.scroll_to_top = true;
  }
  if (listing.select_name) {
    const std::optional<std::size_t> named = first_named(view.entries, *listing.select_name);
    if (named && position_in(view.visible_order, *named)) {
      select_alone(view, *named);
      browser.reveal_cursor = true;
    }
  }
  browser.view = std::move(view);
}

} // namespace

FolderLoader folder_loader(ActionRunner runner, FileAgentAccess access, const base::Clock& clock) {
  ListFolder list = [access = std::move(access)](MachineTarget target, std::string path,
                                                 std::optional<std::string> select_name) {
    return list_folder_action(access, std::move(target), std::move(path), std::move(select_name));
  };
  return FolderLoader{std::move(runner), std::move(list), &clock};
}

FolderBrowser new_folder_browser(MachineTarget target, base::Clock::time_point now) {
  FolderBrowser browser;
  browser.target = std::move(target);
  browser.load_started = now;
  return browser;
}

void navigate_to(FolderBrowser& browser, const FolderLoader& loader, std::string path) {
  if (path == browser.path) {
    refresh(browser, loader);
    return;
  }
  navigate(browser, loader, std::move(path), HistoryMove::New);
}

void go_up(FolderBrowser& browser, const FolderLoader& loader) {
  std::optional<std::string> parent = parent_remote_path(browser.path);
  if (parent) {
    navigate_to(browser, loader, std::move(*parent));
  }
}

void go_back(FolderBrowser& browser, const FolderLoader& loader) {
  if (browser.back_stack.empty()) {
    return;
  }
  std::string path = std::move(browser.back_stack.back());
  browser.back_stack.pop_back();
  navigate(browser, loader, std::move(path), HistoryMove::Back);
}

void go_forward(FolderBrowser& browser, const FolderLoader& loader) {
  if (browser.forward_stack.empty()) {
    return;
  }
  std::string path = std::move(browser.forward_stack.back());
  browser.forward_stack.pop_back();
  navigate(browser, loader, std::move(path), HistoryMove::Forward);
}

void refresh(FolderBrowser& browser, const FolderLoader& loader) {
  if (!browser.view) {
    browser.fresh_folder = true;
  }
  start_load(browser, loader, std::nullopt);
}

void navigate(FolderBrowser& browser, const FolderLoader& loader, std::string path,
              HistoryMove move) {
  std::optional<std::string> select_name = child_toward(path, browser.path);
  std::string old_path = std::exchange(browser.path, std::move(path));
  switch (move) {
  case HistoryMove::Back:
    browser.forward_stack.push_back(std::move(old_path));
    break;
  case HistoryMove::New:
  case HistoryMove::Forward:
    // A folder that failed to load, and the home folder before its first listing, are not
    // places to come back to.
    if (!browser.load_error && old_path != HOME_FOLDER_PATH) {
      browser.back_stack.push_back(std::move(old_path));
    }
    if (move == HistoryMove::New) {
      browser.forward_stack.clear();
    }
    break;
  }
  browser.filter_text.clear();
  browser.fresh_folder = true;
  start_load(browser, loader, std::move(select_name));
}

void start_load(FolderBrowser& browser, const FolderLoader& loader,
                std::optional<std::string> select_name) {
  browser.load_started = loader.clock->now();
  StartedTypedAction<ListingOutcome> started = start_typed_action(
      loader.runner.executor, loader.list(browser.target, browser.path, std::move(select_name)),
      loader.runner.repaint);
  replace_typed_action(browser.pending_load, std::move(started));
}

void apply_finished_load(FolderBrowser& browser, const SortSetting& sort) {
  std::optional<base::Result<ListingOutcome>> outcome = take_typed_outcome(browser.pending_load);
  if (!outcome) {
    return;
  }
  const bool was_fresh = std::exchange(browser.fresh_folder, false);
  if (!*outcome) {
    // Only an action that broke ends without a value; it still reads as a failed load.
    browser.load_error = explain_file_error(outcome->error(), FileOperation::Browse,
                                            browser.target.name, browser.path);
    browser.view.reset();
    return;
  }
  std::visit(
      [&](auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, Listing>) {
          show_listing(browser, std::move(value), was_fresh, sort);
        } else {
          browser.load_error = std::move(value);
          browser.view.reset();
        }
      },
      **outcome);
}

void rebuild_visible_order(FolderBrowser& browser, const SortSetting& sort) {
  if (browser.view) {
    order_visible(*browser.view, browser.filter_text, sort);
  }
}

void apply_filter_change(FolderBrowser& browser, const SortSetting& sort) {
  if (browser.view) {
    FolderView& view = *browser.view;
    order_visible(view, browser.filter_text, sort);
    if (!base::trim_white_space(browser.filter_text).empty()) {
      if (view.visible_order.empty()) {
        std::fill(view.selected.begin(), view.selected.end(), false);
        recount_selection(view);
      } else {
        select_alone(view, view.visible_order.front());
      }
    }
  }
  browser.reveal_cursor = true;
}

void select_all(FolderBrowser& browser) {
  if (!browser.view) {
    return;
  }
  for (std::size_t entry : browser.view->visible_order) {
    browser.view->selected[entry] = true;
  }
  recount_selection(*browser.view);
}

void clear_selection(FolderBrowser& browser) {
  if (!browser.view) {
    return;
  }
  std::fill(browser.view->selected.begin(), browser.view->selected.end(), false);
  recount_selection(*browser.view);
}

void move_cursor(FolderBrowser& browser, std::int64_t step, bool extend) {
  if (!browser.view || browser.view->visible_order.empty()) {
    return;
  }
  FolderView& view = *browser.view;
  const std::size_t last = view.visible_order.size() - 1;
  const std::optional<std::size_t> at =
      view.cursor ? position_in(view.visible_order, *view.cursor) : std::nullopt;
  std::size_t target = 0;
  if (!at) {
    target = step < 0 ? last : 0;
  } else if (step < 0) {
    // The magnitude of the most negative step does not fit in a signed value.
    const std::uint64_t back = static_cast<std::uint64_t>(-(step + 1)) + 1;
    target = back > *at ? 0 : *at - back;
  } else {
    const std::uint64_t ahead = static_cast<std::uint64_t>(step);
    target = ahead > last - *at ? last : *at + ahead;
  }
  if (extend) {
    select_range_to(browser, view.visible_order[target]);
    return;
  }
  select_alone(view, view.visible_order[target]);
}

void select_range_to(FolderBrowser& browser, std::size_t entry) {
  if (!browser.view) {
    return;
  }
  FolderView& view = *browser.view;
  const std::optional<std::size_t> to = position_in(view.visible_order, entry);
  if (!to) {
    return;
  }
  const std::size_t from =
      (view.anchor ? position_in(view.visible_order, *view.anchor) : std::nullopt).value_or(0);
  std::fill(view.selected.begin(), view.selected.end(), false);
  for (std::size_t p = std::min(from, *to); p <= std::max(from, *to); ++p) {
    view.selected[view.visible_order[p]] = true;
  }
  view.anchor = view.visible_order[from];
  view.cursor = entry;
  recount_selection(view);
}

void recount_selection(FolderView& view) {
  view.selected_files = 0;
  view.selected_bytes = 0;
  view.selected_folders = 0;
  // Callers that set bits themselves may leave the two lengths apart; count only what both hold.
  const std::size_t counted = std::min(view.entries.size(), view.selected.size());
  for (std::size_t i = 0; i < counted; ++i) {
    if (!view.selected[i]) {
      continue;
    }
    if (view.entries[i].kind == proto::FileKind::Dir) {
      ++view.selected_folders;
    } else {
      ++view.selected_files;
      view.selected_bytes += view.entries[i].size;
    }
  }
}

float seconds_loading(const FolderBrowser& browser, base::Clock::time_point now) {
  if (!browser.pending_load) {
    return 0;
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - browser.load_started);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<float>(whole.count()) + static_cast<float>((elapsed - whole).count()) / 1e9f;
}

} // namespace quorvel::desktop::files
