/*
 * Draws the dialogs that create, rename, move or delete entries in a remote folder, and sends the
 * changes they ask for. The four kinds share one ChangeDialog, whose kind variant picks what is
 * drawn. Each call of show_change_dialog first collects the outcome of a running batch, then
 * draws; a confirmed dialog turns its input into ChangeItems for send_changes. While in_flight is
 * set the dialog is busy, sends nothing more, and closing only hides it. Results reach the caller
 * through ChangeDialogAsked.
 */
#include "quorvel/desktop/files/dialogs/change_dialog.h"

#include "quorvel/desktop/files/changes/move_folder_list.h"
#include "quorvel/desktop/files/changes/name_dialog_body.h"
#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/sentences.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr float CHANGE_TITLE_GAP = 6.0f;
constexpr float CHANGE_NAMES_GAP = 4.0f;
constexpr float MOVE_LIST_HEIGHT = 240.0f;

void change_gap(float points) {
  // Dummy is followed by an ItemSpacing.y of its own, so that is subtracted: 6 points with a
  // spacing of 4 give an item 2 points high. A spacing above points clamps to zero instead of
  // going negative.
  ImGui::Dummy(ImVec2(0, std::max(points - ImGui::GetStyle().ItemSpacing.y, 0.0f)));
}

void show_change_error(const std::optional<files::FileErrorText>& error) {
  if (error) {
    kit::show_error_note(kit::ShownError{error->title, error->detail});
  }
}

std::string_view first_entry_name(std::span<const std::string> names) {
  // The view points into names and is valid only as long as they are. An empty list gives an empty
  // view, since front() needs an element.
  return names.empty() ? std::string_view() : std::string_view(names.front());
}

// The change batches keep their slot in a queue record; the dialog keeps it as its own fields.
void send_changes(ChangeDialog& dialog, const ChangeDialogContext& context,
                  std::vector<ChangeItem> items) {
  // The callers have checked that in_flight is empty, so no running batch is replaced. The slot
  // must be written back below, because take_outcome and the busy flags go by in_flight.
  ChangeQueue queue{std::move(dialog.in_flight), std::nullopt};
  start_change_batch(queue, context.runner,
                     ChangeBatch{dialog.machine.name, dialog.machine.admin_password,
                                 std::move(items), context.sender(dialog.machine)});
  dialog.in_flight = std::move(queue.running);
  dialog.error.reset();
}

std::optional<ChangeOutcome> take_outcome(ChangeDialog& dialog) {
  // The slot is lent to a temporary queue; what the call leaves in running goes back, so a batch
  // still under way is not lost with the queue.
  ChangeQueue queue{std::move(dialog.in_flight), std::nullopt};
  std::optional<ChangeOutcome> outcome = take_change_outcome(queue);
  dialog.in_flight = std::move(queue.running);
  return outcome;
}

// Closing a dialog whose change runs only hides it: the change goes on and its outcome still
// comes back.
void close_or_hide(ChangeDialog& dialog, ChangeDialogAsked& asked) {
  if (dialog.in_flight) {
    dialog.hidden = true;
  } else {
    asked.close = true;
  }
}

std::vector<std::string> changed_folders(const ChangeDialog& dialog) {
  std::vector<std::string> folders{dialog.folder};
  if (const auto* move = std::get_if<change_kind::Move>(&dialog.kind)) {
    if (move->browser.path != dialog.folder) {
      folders.push_back(move->browser.path);
    }
  }
  return folders;
}

// A folder cannot go into itself or into a folder inside it.
bool destination_forbidden(std::string_view folder, std::span<const std::string> names,
                           std::string_view destination) {
  // One match forbids the destination for the whole batch. Moving logs out of /srv gives the
  // source /srv/logs, so both /srv/logs and /srv/logs/old are refused.
  return std::ranges::any_of(names, [&](const std::string& name) {
    const std::string source = files::join_remote_path(folder, name);
    return source == destination || files::child_toward(source, destination).has_value();
  });
}

void show_name_dialog(ChangeDialog& dialog, const ChangeDialogContext& context, bool is_folder,
                      const std::string* old_name, ChangeDialogAsked& asked) {
  // Rebuilt on each call, so confirm, cancel and problem describe this frame only. What has to
  // last (the typed name, the focus flag, the error) lives in dialog. A null old_name means
  // creating, otherwise renaming.
  FileNameDialog row{.busy = dialog.in_flight.has_value(),
                     .label = old_name != nullptr ? RENAME : CREATE};
  std::string title;
  if (old_name != nullptr) {
    title = rename_title(*old_name);
  } else {
    title = is_folder ? NEW_FOLDER_TITLE : NEW_TEXT_FILE_TITLE;
  }
  std::vector<std::string> entry_names;
  entry_names.reserve(context.entries.size());
  for (const files::ListedEntry& entry : context.entries) {
    entry_names.push_back(entry.name);
  }
  std::optional<std::string_view> skipped;
  // The entry being renamed is left out of the clash check, or its own name would be reported as
  // taken.
  if (old_name != nullptr) {
    skipped = *old_name;
  }
  const NameFolder folder{is_folder, files::name_rules_of(dialog.folder), skipped, entry_names};
  const bool open = show_file_name_dialog(row, title, [&] {
    show_name_dialog_body(row, dialog.name, dialog.focused, dialog.error, folder);
  });
  // Tested before confirm: in a frame that reports both, closing wins and nothing is sent.
  if (!open || row.cancel) {
    close_or_hide(dialog, asked);
    return;
  }
  // Enter in the field confirms as the button would: only with a usable name and nothing sent.
  if (!row.confirm || row.problem || dialog.in_flight) {
    return;
  }
  const std::string new_path = files::join_remote_path(dialog.folder, dialog.name);
  FileChange change;
  if (old_name != nullptr) {
    const std::string old_path = files::join_remote_path(dialog.folder, *old_name);
    if (old_path == new_path) {
      asked.close = true;
      return;
    }
    change = FileChange{FileChange::Move{old_path, new_path}};
  } else if (is_folder) {
    change = FileChange{FileChange::NewFolder{new_path}};
  } else {
    // Without an expected hash the agent only creates: a file made meanwhile is not replaced.
    change = FileChange{FileChange::Save{new_path, {}, std::nullopt}};
  }
  std::vector<ChangeItem> items;
  items.push_back(ChangeItem{dialog.name, std::move(change)});
  send_changes(dialog, context, std::move(items));
}

FolderListing listing_of(const files::FolderBrowser& browser) {
  // A pending load wins over an older view or error. Neither view nor error means nothing has
  // arrived yet, which also counts as loading. With both present and no load pending, the error
  // decides.
  if (browser.pending_load || (!browser.view && !browser.load_error)) {
    return FolderListing::Loading;
  }
  return browser.load_error ? FolderListing::Failed : FolderListing::Listed;
}

void show_move_body(ChangeDialog& dialog, change_kind::Move& move,
                    const ChangeDialogContext& context) {
  files::FolderBrowser& browser = move.browser;
  change_gap(CHANGE_TITLE_GAP);
  const bool has_parent = files::parent_remote_path(browser.path).has_value();
  if (kit::add_enabled_icon_button(has_parent, kit::IconKind::ArrowUp, UP_ONE_FOLDER).clicked &&
      context.loader != nullptr) {
    files::go_up(browser, *context.loader);
  }
  ImGui::SameLine();
  // Until the field is being edited its text follows the browser, also after a step up or a choice
  // in the list.
  if (!move.editing) {
    move.destination_text = browser.path;
  }
  const kit::Response field = kit::add_text_field(move.destination_text, FOLDER_HINT);
  // Without this the next frame would overwrite the typed text with the browser's path.
  if (field.focused) {
    move.editing = true;
  }
  if (ImGui::IsItemDeactivated()) {
    // Leaving the field drops what was typed; Enter first takes the browser there.
    if (kit::enter_pressed() && context.loader != nullptr) {
      files::navigate_to(browser, *context.loader,
                         files::resolve_typed_path(browser.path, move.destination_text));
    }
    move.editing = false;
    move.destination_text = browser.path;
  }
  change_gap(CHANGE_TITLE_GAP);
  // The choice waits until the list is drawn: destination points into the browser's view and
  // error, which a navigation in the middle could replace.
  std::optional<std::string> next_folder;
  if (ImGui::BeginChild("folders", ImVec2(0, MOVE_LIST_HEIGHT), true)) {
    const MoveDestination destination{
        browser.path, browser.pending_load.has_value() || (!browser.view && !browser.load_error),
        browser.load_error ? &*browser.load_error : nullptr,
        browser.view ? std::span<const files::ListedEntry>(browser.view->entries)
                     : std::span<const files::ListedEntry>(),
        browser.view ? std::span<const std::size_t>(browser.view->visible_order)
                     : std::span<const std::size_t>()};
    choose_move_destination(destination, dialog.folder, move.names, next_folder);
  }
  // ImGui wants EndChild even when BeginChild returned false, so it stands outside the if.
  ImGui::EndChild();
  if (next_folder && context.loader != nullptr) {
    files::navigate_to(browser, *context.loader, std::move(*next_folder));
  }
  show_change_error(dialog.error);
}

void show_move_dialog(ChangeDialog& dialog, change_kind::Move& move,
                      const ChangeDialogContext& context, ChangeDialogAsked& asked) {
  // Done before the row is filled, so that the listing, the shown path and the forbidden test
  // describe the same state of the browser.
  files::apply_finished_load(move.browser, context.sort);
  FileMoveDialog row{.source_folder = dialog.folder,
                     .shown_folder = move.browser.path,
                     .listing = listing_of(move.browser),
                     .destination_forbidden =
                         destination_forbidden(dialog.folder, move.names, move.browser.path),
                     .busy = dialog.in_flight.has_value()};
  const bool open =
      show_file_move_dialog(row, file_move_title(move.names.size(), first_entry_name(move.names)),
                            [&] { show_move_body(dialog, move, context); });
  if (!open || row.cancel) {
    close_or_hide(dialog, asked);
    return;
  }
  if (!row.confirm || dialog.in_flight) {
    return;
  }
  std::vector<ChangeItem> items;
  items.reserve(move.names.size());
  // One Move per name, each keeping its name: report.txt from /a with the browser at /b goes from
  // /a/report.txt to /b/report.txt.
  for (const std::string& name : move.names) {
    items.push_back(ChangeItem{
        name, FileChange{FileChange::Move{files::join_remote_path(dialog.folder, name),
                                          files::join_remote_path(move.browser.path, name)}}});
  }
  send_changes(dialog, context, std::move(items));
}

void show_delete_dialog(ChangeDialog& dialog, change_kind::Delete& del,
                        const ChangeDialogContext& context, ChangeDialogAsked& asked) {
  // Unlike the rows of the other dialogs, this one is kept between frames. Both button flags are
  // cleared first, or a click from an earlier frame could count again.
  del.row.busy = dialog.in_flight.has_value();
  del.row.remove = false;
  del.row.second = false;
  const bool open = show_file_delete_dialog(
      del.row, file_delete_title(del.names.size(), first_entry_name(del.names)), [&] {
        kit::add_muted_label(
            deleted_for_good_text(dialog.machine.name, del.names.size(), del.folder_count));
        if (del.names.size() >= 2) {
          change_gap(CHANGE_NAMES_GAP);
          kit::add_muted_label(listed_names_text(del.names));
        }
        show_change_error(dialog.error);
      });
  if (!open || del.row.second) {
    close_or_hide(dialog, asked);
    return;
  }
  if (!del.row.remove || dialog.in_flight) {
    return;
  }
  std::vector<ChangeItem> items;
  items.reserve(del.names.size());
  for (const std::string& name : del.names) {
    items.push_back(ChangeItem{
        name, FileChange{FileChange::Delete{files::join_remote_path(dialog.folder, name)}}});
  }
  send_changes(dialog, context, std::move(items));
}

} // namespace

ChangeDialog new_entry_dialog(files::MachineTarget machine, std::string folder, bool is_folder) {
  return ChangeDialog{change_kind::NewEntry{is_folder}, std::move(machine), std::move(folder),
                      std::string(is_folder ? NEW_FOLDER_NAME : NEW_TEXT_FILE_NAME)};
}

ChangeDialog rename_dialog(files::MachineTarget machine, std::string folder, std::string old_name,
                           bool is_folder) {
  // Copied before old_name is moved from: the field starts with the old name, and kind keeps its
  // own for the comparison on confirming.
  std::string name = old_name;
  return ChangeDialog{change_kind::Rename{std::move(old_name), is_folder}, std::move(machine),
                      std::move(folder), std::move(name)};
}

ChangeDialog move_dialog(files::MachineTarget machine, std::string folder,
                         std::vector<std::string> names, const files::FolderLoader& loader,
                         base::Clock::time_point now) {
  change_kind::Move move{std::move(names), files::new_folder_browser(machine, now), {}, false};
  // The browser starts at the source folder. Both folder and machine are read up to here, so they
  // are moved from only in the return.
  files::navigate_to(move.browser, loader, folder);
  return ChangeDialog{std::move(move), std::move(machine), std::move(folder)};
}

ChangeDialog delete_dialog(files::MachineTarget machine, std::string folder,
                           std::vector<std::string> names, std::uint64_t folder_count) {
  return ChangeDialog{change_kind::Delete{std::move(names), folder_count, {}}, std::move(machine),
                      std::move(folder)};
}

std::string deleted_for_good_text(std::string_view machine_name, std::size_t names,
                                  std::uint64_t folder_count) {
  // Stays empty when no folder is involved. One name with a folder count of 1 gets the singular
  // warning; three names with a count of 1 get the one for a selection.
  std::string_view warning;
  if (folder_count > 0) {
    warning = names == 1 ? ONE_FOLDER_DELETED_TOO : SELECTED_FOLDERS_DELETED_TOO;
  }
  return fmt::format(fmt::runtime(DELETED_FOR_GOOD), machine_name, warning);
}

std::string listed_names_text(std::span<const std::string> names) {
  if (names.size() <= DELETE_NAMES_LISTED) {
    return kit::join_with_and(names);
  }
  // Names past the limit shrink to one closing entry with their number: two names over the limit
  // give MORE_NAMES the value 2.
  std::vector<std::string> listed(names.begin(), names.begin() + DELETE_NAMES_LISTED);
  listed.push_back(fmt::format(fmt::runtime(MORE_NAMES), names.size() - DELETE_NAMES_LISTED));
  return kit::join_with_and(listed);
}

ChangeDialogAsked show_change_dialog(ChangeDialog& dialog, const ChangeDialogContext& context) {
  ChangeDialogAsked asked;
  if (dialog.in_flight) {
    // Polling comes before the hidden test below, since a hidden dialog still has to deliver its
    // outcome.
    if (std::optional<ChangeOutcome> outcome = take_outcome(dialog)) {
      // Part of a batch may be done before a failure: the folders reload either way.
      asked.changed_folders = changed_folders(dialog);
      if (outcome->first_failure) {
        // A hidden dialog has no place for the failure, so it goes out as a toast and the dialog
        // ends. A visible one keeps it in dialog.error and is drawn again in this same call, ready
        // for another try.
        if (dialog.hidden) {
          asked.failure_toast = kit::sentence_with_detail(outcome->first_failure->title,
                                                          outcome->first_failure->detail);
          asked.close = true;
        } else {
          dialog.error = outcome->first_failure;
        }
      } else {
        asked.close = true;
        if (const auto* entry = std::get_if<change_kind::NewEntry>(&dialog.kind);
            entry != nullptr && !entry->is_folder) {
          asked.open_text_file = files::join_remote_path(dialog.folder, dialog.name);
        }
      }
      asked.outcome = std::move(outcome);
      if (asked.close) {
        return asked;
      }
    }
  }
  if (dialog.hidden) {
    return asked;
  }
  std::visit(
      [&](auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, change_kind::NewEntry>) {
          show_name_dialog(dialog, context, kind.is_folder, nullptr, asked);
        } else if constexpr (std::is_same_v<Kind, change_kind::Rename>) {
          show_name_dialog(dialog, context, kind.is_folder, &kind.old_name, asked);
        } else if constexpr (std::is_same_v<Kind, change_kind::Move>) {
          show_move_dialog(dialog, kind, context, asked);
        } else {
          // A kind added to the variant without a branch stops the build here instead of being
          // drawn as a delete.
          static_assert(std::is_same_v<Kind, change_kind::Delete>);
          show_delete_dialog(dialog, kind, context, asked);
        }
      },
      dialog.kind);
  return asked;
}

} // namespace quorvel::desktop
