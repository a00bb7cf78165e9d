#include "quorvel/desktop/terminals/terminal_tabs.h"

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/term/shell_agent.h"
#include "quorvel/desktop/term/shell_session.h"
#include "quorvel/desktop/terminals/terminals_page.h"

#include <algorithm>
#include <set>

namespace quorvel::desktop {

namespace {

TerminalTab* tab_with_pane(TerminalsPage& page, std::uint64_t pane) {
  for (TerminalTab& tab : page.tabs) {
    if (std::any_of(tab.panes.begin(), tab.panes.end(),
                    [&](const TerminalPane& p) { return p.id == pane; })) {
      return &tab;
    }
  }
  return nullptr;
}

TerminalPane* pane_in(TerminalTab& tab, std::uint64_t pane) {
  for (TerminalPane& p : tab.panes) {
    if (p.id == pane) {
      return &p;
    }
  }
  return nullptr;
}

// A new pane with its terminal (24 x 80, 5000 lines kept) and its shell started.
TerminalPane new_pane(TerminalsPage& page, std::string machine_name,
                      const crypto::EndpointId& endpoint, std::optional<std::string> account) {
  page.next_id += 1;
  TerminalHandle handle{std::nullopt, std::make_shared<TerminalShared>(),
                        std::make_shared<ShellInputQueue>()};
  if (page.start_shell) {
    page.start_shell(endpoint, account, handle.shared, handle.input);
  }
  return TerminalPane{std::move(machine_name),
                      std::move(account),
                      PaneTerminal(std::move(handle)),
                      page.next_id,
                      endpoint,
                      PaneViewState{}};
}

// After tab `index` of `count` tabs left.
void tab_removed(TerminalsPage& page, std::size_t index, std::size_t count) {
  if (index < page.active) {
    page.active -= 1;
  }
  page.active = count <= 1 ? 0 : std::min(page.active, count - 2);
  page.reveal_active_tab = true;
  page.focus_frames = FOCUS_FRAMES_AFTER_CHANGE;
}

void show_tab(TerminalsPage& page, std::size_t index) {
  page.active = std::min(index, page.tabs.size() - 1);
  page.reveal_active_tab = true;
  page.focus_frames = FOCUS_FRAMES_AFTER_CHANGE;
}

} // namespace

StartPaneShell mesh_pane_shells(boost::asio::any_io_executor runtime,
                                std::shared_ptr<NodeSlot> node,
                                std::shared_ptr<const mesh::DeviceKey> key, RepaintRequest repaint,
                                base::Clock& clock) {
  return [runtime = std::move(runtime), node = std::move(node), key = std::move(key),
          repaint = std::move(repaint), &clock](
             const crypto::EndpointId& machine, const std::optional<std::string>& account,
             std::shared_ptr<TerminalShared> terminal, std::shared_ptr<ShellInputQueue> input) {
    spawn_shell_session(runtime,
                        ShellSessionSetup{account, mesh_shell_agent(node->get(), *key, machine),
                                          std::move(terminal), std::move(input), repaint},
                        clock);
  };
}

bool tab_matches_machine(std::string_view machine_name, const std::optional<std::string>& account,
                         const TerminalTab& tab) {
  if (tab.panes.empty()) {
    return false;
  }
  return std::all_of(tab.panes.begin(), tab.panes.end(), [&](const TerminalPane& pane) {
    return pane.machine_name == machine_name && pane.account == account;
  });
}

void open_terminal_tab(TerminalsPage& page, std::string machine_name,
                       const crypto::EndpointId& endpoint, std::optional<std::string> account) {
  std::set<std::uint64_t> taken;
  for (const TerminalTab& tab : page.tabs) {
    if (tab_matches_machine(machine_name, account, tab)) {
      taken.insert(tab.number);
    }
  }
  TerminalPane pane = new_pane(page, std::move(machine_name), endpoint, std::move(account));
  const std::uint64_t pane_id = pane.id;
  page.next_id += 1;
  std::uint64_t number = 1;
  while (taken.contains(number)) {
    ++number;
  }
  TerminalTab tab{{},    std::nullopt, PaneTree::leaf(pane_id), page.next_id, number, pane_id,
                  false, false};
  tab.panes.push_back(std::move(pane));
  page.tabs.push_back(std::move(tab));
  page.active = page.tabs.size() - 1;
  page.reveal_active_tab = true;
  page.focus_frames = FOCUS_FRAMES_AFTER_CHANGE;
}

void split_current_pane(TerminalsPage& page, AppState& state, const CellMetrics& cell,
                        SplitDirection direction, const std::optional<ChosenMachine>& chosen) {
  if (page.active >= page.tabs.size()) {
    return;
  }
  TerminalTab& tab = page.tabs[page.active];
  TerminalPane* current = pane_in(tab, tab.current);
  if (current == nullptr) {
    return;
  }
  const TerminalSize size = current->terminal.handle().shared->applied_size();
  float width = static_cast<float>(size.cols) * cell.cell_width;
  float height = static_cast<float>(size.rows) * cell.cell_height;
  if (direction == SplitDirection::Right) {
    width /= 2;
  } else {
    height /= 2;
  }
  if (width < SPLIT_MIN_WIDTH || height < SPLIT_MIN_HEIGHT) {
    state.toasts.push_failure(std::string(PANE_TOO_SMALL_TEXT));
    return;
  }
  TerminalPane pane =
      chosen ? new_pane(page, chosen->name, chosen->id, std::nullopt)
             : new_pane(page, current->machine_name, current->endpoint, current->account);
  if (split_pane_leaf(tab.tree, tab.current, direction, pane.id)) {
    tab.current = pane.id;
    tab.zoomed = false;
    tab.panes.push_back(std::move(pane));
    page.focus_frames = FOCUS_FRAMES_AFTER_CHANGE;
  }
}

void close_pane(TerminalsPage& page, std::uint64_t pane) {
  const auto found = std::find_if(page.tabs.begin(), page.tabs.end(), [&](const TerminalTab& tab) {
    return std::any_of(tab.panes.begin(), tab.panes.end(),
                       [&](const TerminalPane& p) { return p.id == pane; });
  });
  if (found == page.tabs.end()) {
    return;
  }
  TerminalTab& tab = *found;
  const PaneLayout old = layout_pane_tree(tab.tree, CLOSING_LAYOUT_AREA);
  std::optional<PaneTree> left = remove_pane_leaf(std::move(tab.tree), pane);
  if (!left) {
    const std::size_t count = page.tabs.size();
    const auto index = static_cast<std::size_t>(found - page.tabs.begin());
    page.tabs.erase(found);
    tab_removed(page, index, count);
    return;
  }
  tab.tree = std::move(*left);
  std::erase_if(tab.panes, [&](const TerminalPane& p) { return p.id == pane; });
  if (tab.current == pane) {
    std::optional<std::uint64_t> next;
    for (const PaneDirection direction :
         {PaneDirection::Left, PaneDirection::Up, PaneDirection::Right, PaneDirection::Down}) {
      next = find_neighbour_pane(old.panes, pane, direction);
      if (next) {
        break;
      }
    }
    tab.current = next.value_or(tab.panes.front().id);
  }
  page.focus_frames = FOCUS_FRAMES_AFTER_CHANGE;
}

void close_tab(TerminalsPage& page, std::uint64_t tab) {
  const auto found = std::find_if(page.tabs.begin(), page.tabs.end(),
                                  [&](const TerminalTab& t) { return t.id == tab; });
  if (found == page.tabs.end()) {
    return;
  }
  const std::size_t count = page.tabs.size();
  const auto index = static_cast<std::size_t>(found - page.tabs.begin());
  page.tabs.erase(found);
  tab_removed(page, index, count);
}

void select_tab(TerminalsPage& page, std::size_t index) {
  if (page.tabs.empty()) {
    return;
  }
  show_tab(page, index);
}

void move_tab(TerminalsPage& page, std::size_t from, std::size_t to) {
  if (from >= page.tabs.size()) {
    return;
  }
  to = std::min(to, page.tabs.size() - 1);
  if (from != to) {
    TerminalTab moved = std::move(page.tabs[from]);
    page.tabs.erase(page.tabs.begin() + static_cast<std::ptrdiff_t>(from));
    page.tabs.insert(page.tabs.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved));
  }
  page.active = to;
}

void next_tab(TerminalsPage& page) {
  if (page.tabs.empty()) {
    return;
  }
  show_tab(page, (page.active + 1) % page.tabs.size());
}

void previous_tab(TerminalsPage& page) {
  if (page.tabs.empty()) {
    return;
  }
  const std::size_t count = page.tabs.size();
  show_tab(page, (count + page.active - 1) % count);
}

void focus_pane(TerminalsPage& page, const std::vector<PaneRect>& rects, PaneDirection direction) {
  if (page.active >= page.tabs.size()) {
    return;
  }
  TerminalTab& tab = page.tabs[page.active];
  if (const std::optional<std::uint64_t> next =
          find_neighbour_pane(rects, tab.current, direction)) {
    tab.current = *next;
    page.focus_frames = FOCUS_FRAMES_AFTER_FOCUS;
  }
}

TerminalPane* current_pane(TerminalTab& tab) {
  return pane_in(tab, tab.current);
}

TerminalPane* current_pane(TerminalsPage& page) {
  return page.active < page.tabs.size() ? current_pane(page.tabs[page.active]) : nullptr;
}

void handle_pane_action(TerminalsPage& page, AppState& state, const CellMetrics& cell,
                        std::uint64_t pane, PaneAction action) {
  TerminalTab* tab = tab_with_pane(page, pane);
  if (tab == nullptr) {
    return;
  }
  switch (action) {
  case PaneAction::SplitRight:
  case PaneAction::SplitDown: {
    tab->current = pane;
    // The split may point the tab list elsewhere; the current tab is the pane's own.
    const auto index = static_cast<std::size_t>(tab - page.tabs.data());
    page.active = index;
    split_current_pane(page, state, cell,
                       action == PaneAction::SplitRight ? SplitDirection::Right
                                                        : SplitDirection::Down,
                       std::nullopt);
    return;
  }
  case PaneAction::Focus:
    tab->current = pane;
    break;
  case PaneAction::CloseAndStop:
    close_pane(page, pane);
    return;
  case PaneAction::NewShell: {
    tab->current = pane;
    TerminalPane& shown = *pane_in(*tab, pane);
    KeepScreenVisible keep = KeepScreenVisible::Yes;
    for (const proto::Device& device : state.session.devices) {
      if (device.id == shown.endpoint) {
        keep = device.info.os == WINDOWS_OS ? KeepScreenVisible::No : KeepScreenVisible::Yes;
        break;
      }
    }
    start_shell_in_pane(
        shown.terminal.handle(), keep,
        [&](std::shared_ptr<TerminalShared> shared, std::shared_ptr<ShellInputQueue> input) {
          if (page.start_shell) {
            page.start_shell(shown.endpoint, shown.account, std::move(shared), std::move(input));
          }
        });
    break;
  }
  case PaneAction::ToggleFill:
    tab->current = pane;
    tab->zoomed = tab->zoomed ? false : tab->panes.size() >= 2;
    break;
  }
  page.focus_frames = FOCUS_FRAMES_AFTER_FOCUS;
}

} // namespace quorvel::desktop
