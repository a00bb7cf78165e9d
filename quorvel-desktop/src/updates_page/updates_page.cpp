/*
 * Draws the updates page and drives its requests from the same frame loop. In each frame the
 * finished tasks are taken into the page first, then due requests are planned and started, then
 * the page is drawn and the clicks of that frame are started through the same function. `answers`
 * holds the device rows, and `pending` the keys of devices being updated, which decides whether
 * and how often they are asked again. Drawing only notes wishes in an `UpdatesAsked`;
 * `start_asked` turns them into tasks.
 */
#include "quorvel/desktop/updates_page/updates_page.h"

#include "quorvel/desktop/help/help_button.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/updates/update_dialog.h"
#include "quorvel/desktop/updates_page/updates_actions.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace {

constexpr kit::ButtonStyle PLAIN_HEADER_BUTTON{kit::SURFACE, kit::BORDER, kit::TEXT};

// Either query holds back a newly planned one and disables the button for looking again, so a full
// and a partial query do not run side by side.
bool query_runs(const UpdatesPage& page) {
  return page.query_all.has_value() || page.query_few.has_value();
}

std::string_view channel_name(kit::UpdateChannel channel) {
  switch (channel) {
  case kit::UpdateChannel::Dev:
    return "Dev";
  case kit::UpdateChannel::Stable:
    return "Stable";
  }
  return "Dev";
}

kit::UpdateChannel kit_channel(proto::UpdateChannel channel) {
  switch (channel) {
  case proto::UpdateChannel::Dev:
    return kit::UpdateChannel::Dev;
  case proto::UpdateChannel::Stable:
    return kit::UpdateChannel::Stable;
  }
  return kit::UpdateChannel::Dev;
}

// Goes by position in the status variant: alternatives 2 to 5 count as work under way. Adding or
// reordering alternatives there changes this answer without a compile error. A row without a
// status counts as not working.
bool is_working_on_update(const mesh::DeviceUpdateRow& row) {
  if (!row.status) {
    return false;
  }
  const std::size_t state = row.status->value.index();
  return state >= 2 && state <= 5;
}

// A pending device that gave no answer but can take the update is restarting into it: it stays
// pending until it answers again.
bool keeps_pending_without_answer(const mesh::DeviceUpdateRow& row, const UpdatesPage& page) {
  return !row.status && row.can_update && page.pending.contains(row.key);
}

// Brings `pending` in line with the rows last answered. A working device is added even if its
// update was not started from this page. A pending row with no status stays while `can_update` is
// true and is dropped once it is false. Keys that have no row are left as they are.
void keep_pending_current(UpdatesPage& page) {
  if (!page.answers) {
    return;
  }
  for (const mesh::DeviceUpdateRow& row : page.answers->rows) {
    if (is_working_on_update(row)) {
      page.pending.insert(row.key);
    } else if (!keeps_pending_without_answer(row, page)) {
      page.pending.erase(row.key);
    }
  }
}

// `update_request` must hold a value here. A single key is titled with its device's name; if its
// row is no longer among the answers, the title falls back to the count, as it does for several
// keys.
std::string update_request_title(const UpdatesPage& page) {
  const std::vector<std::string>& keys = *page.update_request;
  if (keys.size() == 1 && page.answers) {
    for (const mesh::DeviceUpdateRow& row : page.answers->rows) {
      if (row.key == keys.front()) {
        return fmt::format("Update {}?", row.name);
      }
    }
  }
  return fmt::format("Update {}?", kit::count_with_noun(keys.size(), "device", "devices"));
}

void show_device_update_row(const mesh::DeviceUpdateRow& row, bool pending) {
  const UpdateRowLook look = update_row_look(row, pending);
  ImGui::PushID(row.key.c_str());
  const kit::KitContext& kit = kit::kit_context();
  ImGui::PushFont(kit.fonts().find(kit::BODY_SEMIBOLD_FONT).font);
  ImGui::TextUnformatted(row.name.c_str());
  ImGui::PopFont();
  if (!row.version.empty()) {
    ImGui::SameLine();
    kit::add_muted_text(row.version);
  }
  ImGui::SameLine(0, 16);
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(look.colour));
  // Both ends are passed, so the label needs no terminating null.
  ImGui::TextUnformatted(look.label.data(), look.label.data() + look.label.size());
  ImGui::PopStyleColor();
  // Every row is two lines high, so that the clipper can skip the rows out of view.
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  ImGui::TextUnformatted(look.explanation.c_str());
  ImGui::PopStyleColor();
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::PopID();
}

// Until a channel has been read there is nothing to choose from, so only the spinner or the error
// shows. Later a failed change leaves the last known channel in place with the error under it.
void show_update_channel_choice(UpdatesPage& page, UpdatesAsked& asked) {
  const bool running = page.channel_task.has_value();
  if (!page.channel) {
    if (running) {
      kit::add_spinner(16, kit::ACCENT);
    } else if (page.channel_error) {
      kit::add_colored_label(kit::make_sentence(*page.channel_error), kit::RED);
    }
    return;
  }
  kit::UpdateChannel picked = *page.channel;
  static const std::vector<kit::Choice<kit::UpdateChannel>> items = kit::update_channel_items();
  // `picked` is a copy: `page.channel` changes only when a request succeeds, so the old channel
  // stays selected until the answer comes. Picking the current channel again asks for nothing.
  if (kit::show_update_channel_choice(!running, picked, items) && picked != *page.channel) {
    asked.channel = picked == kit::UpdateChannel::Dev ? ChannelAsk::Dev : ChannelAsk::Stable;
  }
  if (running) {
    ImGui::SameLine();
    kit::add_spinner(16, kit::ACCENT);
  }
  if (page.channel_error) {
    kit::add_colored_label(kit::make_sentence(*page.channel_error), kit::RED);
  }
}

// While the control id is unknown, queries and channel requests are dropped without a message, and
// the first reads are simply planned again in later frames. An update request is used up all the
// same, and the person is told by a toast.
void start_asked(UpdatesPage& page, const UpdatesAsked& asked, PageContext& context,
                 std::chrono::steady_clock::time_point now) {
  AppState& state = context.state;
  const bool control_known = state.session.control_id.has_value();
  if ((asked.query_all || asked.query_few) && control_known) {
    page.query_started = now;
    // A partial answer can only be merged into rows already held, so without answers a full query
    // runs instead.
    if (asked.query_all || !page.answers) {
      replace_typed_action(page.query_all,
                           start_typed_action(state.runtime,
                                              run_version_query(page.links, std::nullopt),
                                              state.repaint));
    } else {
      // Noted at the start of the query, so the interval runs from one start to the next and not
      // from the answer.
      page.last_refresh = now;
      replace_typed_action(page.query_few,
                           start_typed_action(state.runtime,
                                              run_version_query(page.links, asked.query_few),
                                              state.repaint));
    }
  }
  if (asked.channel && control_known) {
    page.channel_error.reset();
    // Only a change is announced with a toast; the reads made on entering the page stay silent.
    page.announce = *asked.channel != ChannelAsk::Read;
    replace_typed_action(
        page.channel_task,
        start_typed_action(state.runtime,
                           run_update_channel_change(page.links.asker, *asked.channel),
                           state.repaint));
  }
  if (asked.update && page.update_request) {
    // The keys are moved out before the reset, which destroys the vector they came from.
    std::vector<std::string> keys = std::move(*page.update_request);
    page.update_request.reset();
    if (!control_known) {
      state.toasts.push_failure(std::string(kit::CONTROL_PLANE_NOT_KNOWN_YET));
      return;
    }
    // Both sets take copies, and must do so before the move below hands the keys to the coroutine.
    page.pending.insert(keys.begin(), keys.end());
    page.batch.insert(keys.begin(), keys.end());
    replace_typed_action(page.updating,
                         start_typed_action(state.runtime,
                                            run_update_devices(page.links, std::move(keys)),
                                            state.repaint));
  }
}

} // namespace

// The page counts as entered on its first frame and whenever at least one frame passed without it.
// With a last frame of 10, frame 11 is a continuation, while frame 12 is a new entry.
bool enter_updates_frame(UpdatesPage& page, std::uint64_t frame) {
  const bool entered = !page.last_frame || frame > *page.last_frame + 1;
  page.last_frame = frame;
  return entered;
}

// Each outcome has two layers: the outer optional tells whether a task has finished, the inner
// result whether it succeeded. A full answer replaces all the rows and clears the query error; a
// partial one overwrites only the rows whose keys match.
void take_updates_outcomes(UpdatesPage& page, Toasts& toasts) {
  if (std::optional<base::Result<mesh::UpdatePlan>> all = take_typed_outcome(page.query_all)) {
    if (*all) {
      page.answers = std::move(**all);
      page.query_error.reset();
    } else {
      page.query_error = all->error().chain_text();
    }
  }
  if (std::optional<base::Result<mesh::UpdatePlan>> few = take_typed_outcome(page.query_few)) {
    if (!*few) {
      page.query_error = few->error().chain_text();
    } else if (page.answers) {
      for (mesh::DeviceUpdateRow& fresh : (*few)->rows) {
        for (mesh::DeviceUpdateRow& row : page.answers->rows) {
          if (row.key == fresh.key) {
            // The search ends at the first match, because `fresh` has been moved from and its key
            // can no longer be compared.
            row = std::move(fresh);
            break;
          }
        }
      }
    }
  }
  // Comes after both queries are merged, so the refresh interval planned later in this frame
  // follows the newest rows.
  keep_pending_current(page);
  if (std::optional<base::Result<mesh::UpdateOutcome>> updated =
          take_typed_outcome(page.updating)) {
    if (!*updated) {
      toasts.push_failure(kit::make_sentence(updated->error().chain_text()));
    } else {
      if (!(*updated)->summary.empty()) {
        toasts.push_success((*updated)->summary);
      }
      for (const std::string& line : (*updated)->lines) {
        toasts.push_failure(line);
      }
    }
    // The rows are asked for again at once.
    if (page.query_few) {
      // A partial query begun before the update finished may carry older rows, and while it ran it
      // would hold back the next one.
      page.query_few->task.abort();
      page.query_few.reset();
    }
    // Without a last refresh the planner takes a partial query as due, provided `pending` still
    // holds a key.
    page.last_refresh.reset();
  }
  if (std::optional<base::Result<proto::UpdateChannel>> channel =
          take_typed_outcome(page.channel_task)) {
    if (*channel) {
      page.channel = kit_channel(**channel);
      if (page.announce) {
        toasts.push_success(fmt::format(fmt::runtime(CHANNEL_NOW), channel_name(*page.channel)));
      }
    } else {
      page.channel_error = channel->error().chain_text();
    }
    page.announce = false;
  }
}

// Nothing pending means no interval, which ends the polling. One pending device that is
// downloading sets the pace for the whole set: with a and b pending and only b downloading, both
// are asked at the downloading interval.
std::optional<std::chrono::seconds> updates_refresh_interval(const UpdatesPage& page) {
  if (page.pending.empty()) {
    return std::nullopt;
  }
  if (page.answers) {
    for (const mesh::DeviceUpdateRow& row : page.answers->rows) {
      if (page.pending.contains(row.key) && row.status &&
          std::holds_alternative<proto::UpdateStatus::Downloading>(row.status->value)) {
        return REFRESH_WHILE_DOWNLOADING;
      }
    }
  }
  return REFRESH_WHILE_UPDATING;
}

UpdatesAsked plan_updates_requests(UpdatesPage& page, bool entered,
                                   std::chrono::steady_clock::time_point now) {
  UpdatesAsked asked;
  // A channel error stops the automatic reads until the page is entered again; otherwise a failing
  // read would be repeated frame after frame.
  if (!page.channel_task && (entered || (!page.channel && !page.channel_error))) {
    asked.channel = ChannelAsk::Read;
  }
  // Returns with the channel request kept, since that one has its own task slot and does not wait
  // for the device queries.
  if (query_runs(page)) {
    return asked;
  }
  if (!page.answers) {
    // The same brake as for the channel: after a failed full query, only entering the page or the
    // button for looking again starts another.
    asked.query_all = entered || !page.query_error;
  } else if (entered) {
    asked.query_all = true;
  } else if (const std::optional<std::chrono::seconds> interval = updates_refresh_interval(page);
             interval && (!page.last_refresh || now - *page.last_refresh >= *interval)) {
    // `pending` cannot be empty here, as an empty set gives no interval.
    asked.query_few = std::vector<std::string>(page.pending.begin(), page.pending.end());
  }
  return asked;
}

void show_updates_actions(UpdatesPage& page, UpdatesAsked& asked) {
  std::vector<std::string> updatable;
  if (page.answers) {
    updatable = list_updatable_devices(page.answers->rows);
  }
  if (kit::add_enabled_button(!updatable.empty(), kit::NO_ICON, UPDATE_ALL, kit::PRIMARY_BUTTON)
          .clicked) {
    page.update_request = std::move(updatable);
  }
  ImGui::SameLine();
  if (kit::add_enabled_button(!query_runs(page), kit::NO_ICON, LOOK_AGAIN, PLAIN_HEADER_BUTTON)
          .clicked) {
    // Dropping the answers replaces the body with the spinner. The query is asked for outright
    // because the planner would hold back after an error.
    page.answers.reset();
    asked.query_all = true;
  }
  ImGui::SameLine();
  if (kit::add_filled_button(kit::NO_ICON, WHATS_NEW, PLAIN_HEADER_BUTTON).clicked) {
    open_whats_new_window();
  }
}

void show_updates_body(UpdatesPage& page, UpdatesAsked& asked) {
  const float width = std::min(ImGui::GetContentRegionAvail().x, UPDATES_BODY_MOST_WIDTH);
  // The body's own scroll area, so that its cards take its width and not the page's.
  ImGui::BeginChild("updates-body", ImVec2(width, 0), false, ImGuiWindowFlags_NoBackground);
  kit::show_section_card(UPDATE_CHANNEL_TITLE, UPDATE_CHANNEL_DESCRIPTION, std::nullopt,
                         [&] { show_update_channel_choice(page, asked); });
  ImGui::Dummy(ImVec2(0, 10 + 14));
  const std::span<const mesh::DeviceUpdateRow> rows =
      page.answers ? std::span<const mesh::DeviceUpdateRow>(page.answers->rows)
                   : std::span<const mesh::DeviceUpdateRow>();
  if (const std::optional<BatchProgress> progress =
          batch_progress(rows, page.pending, page.batch)) {
    kit::add_muted_label(batch_progress_text(*progress));
    // Dividing by a double keeps the fraction: 3 arrived of 4 gives 0.75.
    kit::add_progress_bar(
        width, static_cast<float>(progress->arrived / static_cast<double>(progress->total)),
        ALL_UPDATES);
    ImGui::Dummy(ImVec2(0, 14));
  }
  kit::show_section_card(MACHINES_AND_APPS, GETS_SIGNED_NEWEST, std::nullopt, [&] {
    if (rows.empty()) {
      kit::add_muted_label(NO_MACHINE_NO_APP);
      return;
    }
    // The rows out of view are stepped over at the height the first row took: every row is
    // as high, and a card's layout takes no list clipper.
    float row_height = 0;
    for (const mesh::DeviceUpdateRow& row : rows) {
      // The first row finds a height of 0, so it is drawn and measured whether or not it is in
      // view.
      if (row_height > 0 && !ImGui::IsRectVisible(ImVec2(1, row_height))) {
        // The measured height runs from cursor to cursor and so includes the item spacing, which
        // ImGui adds again after the dummy. A row of 60 with a spacing of 4 needs a dummy of 56.
        ImGui::Dummy(ImVec2(1, row_height - ImGui::GetStyle().ItemSpacing.y));
        continue;
      }
      const float top = ImGui::GetCursorPosY();
      show_device_update_row(row, page.pending.contains(row.key));
      if (row_height == 0) {
        row_height = ImGui::GetCursorPosY() - top;
      }
    }
  });
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::EndChild();
}

UpdatesAsked draw_updates(UpdatesPage& page) {
  UpdatesAsked asked;
  // The header goes first: a click that drops the answers there is seen by the check below, so the
  // spinner shows in the same frame.
  show_page_header_with_help(UPDATES_TITLE, UPDATES_SUBTITLE,
                             [&] { show_updates_actions(page, asked); });
  if (page.query_error) {
    kit::show_tinted_note(
        std::string(COULD_NOT_ASK_DEVICES) + kit::make_sentence(*page.query_error), kit::AMBER);
    ImGui::Dummy(ImVec2(0, 8));
  }
  if (!page.answers) {
    ImGui::Dummy(ImVec2(0, 24));
    kit::add_spinner(20, kit::ACCENT);
  } else {
    if (page.answers->release_error) {
      kit::show_tinted_note(std::string(NEWEST_NOT_KNOWN) +
                                kit::make_sentence(*page.answers->release_error),
                            kit::AMBER);
      ImGui::Dummy(ImVec2(0, 8));
    }
    show_updates_body(page, asked);
  }
  if (page.update_request) {
    // Built anew in each frame, so `confirm` and `cancel` only tell of clicks made in this one.
    UpdateDevicesDialog dialog{.count = page.update_request->size()};
    const std::string title = update_request_title(page);
    const bool open =
        kit::show_modal_dialog(UPDATE_DEVICES_DIALOG_ID, title, UPDATE_DEVICES_DIALOG_WIDTH, [&] {
          draw_update_devices_body(dialog, page.updating.has_value());
        });
    if (dialog.confirm) {
      // The request is kept on confirming, because `start_asked` still has to take the keys out of
      // it.
      asked.update = true;
    } else if (!open || dialog.cancel) {
      page.update_request.reset();
    }
  }
  return asked;
}

// The order matters: links are refreshed before anything can start with them, and outcomes are
// taken before planning, so the plan sees the newest rows and task slots.
void show_page(UpdatesPage& page, PageContext& context) {
  const auto now = std::chrono::steady_clock::now();
  if (context.rules_asker) {
    page.links.asker = *context.rules_asker;
  }
  page.links.own = context.own_updates;
  page.drawn = true;
  const bool entered = enter_updates_frame(page, context.frame);
  take_updates_outcomes(page, context.state.toasts);
  const UpdatesAsked planned = plan_updates_requests(page, entered, now);
  // The coroutines call the asker first of all, so nothing is started while it is empty.
  if (page.links.asker) {
    start_asked(page, planned, context, now);
  }
  const UpdatesAsked asked = draw_updates(page);
  if (page.links.asker) {
    start_asked(page, asked, context, now);
  }
}

// Reading the flag also clears it, so a drawn frame yields at most one wake-up and `show_page`
// must run again before the next.
std::optional<std::chrono::steady_clock::duration> take_repaint_after(UpdatesPage& page) {
  // Only while the page is drawn: a hidden page asks nothing.
  if (!std::exchange(page.drawn, false)) {
    return std::nullopt;
  }
  return updates_refresh_interval(page);
}

// Aborts whatever runs and resets the page to its defaults, so no rows, pending keys or errors
// carry over. The links survive through a copy, but get a new version cache, so clients cached for
// the network just left are not used again. A coroutine still unwinding holds the old cache
// through its own copy of the links.
void network_left(UpdatesPage& page, PageContext&) {
  for (auto* running : {&page.query_all, &page.query_few}) {
    if (*running) {
      (*running)->task.abort();
      running->reset();
    }
  }
  if (page.updating) {
    page.updating->task.abort();
  }
  if (page.channel_task) {
    page.channel_task->task.abort();
  }
  const UpdatesLinks links = page.links;
  page = UpdatesPage{};
  page.links = links;
  page.links.versions = std::make_shared<UpdatesVersionClients>();
}

} // namespace quorvel::desktop
