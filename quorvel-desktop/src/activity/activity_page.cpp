/*
 * Draws the activity page and carries out what the person asks for there. Each frame, show_page
 * polls the loaders, advances the model's reads, collects finished tasks, and then draws. Drawing
 * edits the filter in place but reports other requests through ActivityAsked, which
 * apply_activity_asked turns into tasks, saved preferences or a pending question about how long to
 * keep activity. Network work runs in coroutines that share ActivityLinks, and their results are
 * picked up by a later show_page. network_left aborts that work and empties the page, and the
 * take_command overloads open the page with a preset filter.
 */
#include "quorvel/desktop/activity/activity_page.h"

#include "quorvel/desktop/activity/activity_actions.h"
#include "quorvel/desktop/activity/activity_details.h"
#include "quorvel/desktop/activity/activity_labels.h"
#include "quorvel/desktop/activity/activity_words.h"
#include "quorvel/desktop/app_state/page_loaders.h"
#include "quorvel/desktop/dialogs/activity_dialogs.h"
#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/choice_lists.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/notices.h"
#include "quorvel/desktop/kit/page_header.h"
#include "quorvel/desktop/kit/page_pieces.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/mesh/audit/reads/whole_log_read.h"
#include "quorvel/mesh/computers/network_lists.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view NO_NETWORK = "this device is in no network";

using kit::Colour;

// A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
// such a time becomes 0 instead.
std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The local date and time as "%Y%m%d-%H%M%S".
std::string local_stamp(std::uint64_t ms) {
  const LocalTime t = local_time_of(ms);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second);
}

ImU32 colour_u32(Colour colour) {
  return IM_COL32(colour.r, colour.g, colour.b, colour.a);
}

// Each channel scaled and rounded: the tinted fills of badges and problem rows.
Colour scaled(Colour colour, float by) {
  // Alpha is scaled along with the colours, so the result is also more transparent. A channel of
  // 255 scaled by 0.14 is 35.7 and becomes 36.
  const auto scale = [by](std::uint8_t channel) {
    return static_cast<std::uint8_t>(std::lround(static_cast<float>(channel) * by));
  };
  return {scale(colour.r), scale(colour.g), scale(colour.b), scale(colour.a)};
}

// The links are taken by value in these coroutines: the body runs after the caller has returned,
// and the coroutine's own shared_ptr keeps them alive until it ends. Having no asker is reported
// as NotFound.
asio::awaitable<base::Result<mesh::RulesAsker>> asker_of(std::shared_ptr<ActivityLinks> links) {
  if (!links->asker) {
    co_return std::unexpected(base::Error(std::string(NO_NETWORK), base::ErrorKind::NotFound));
  }
  co_return co_await links->asker();
}

// Shared first step of the three list reads and the export: it gets the asker, then ties the
// filter and the moment at_ms into one context. A failure to get the asker is passed on unchanged,
// and the read itself is not tried.
asio::awaitable<base::Result<ActivityReadContext>>
context_of(std::shared_ptr<ActivityLinks> links, ActivityFilter filter, std::uint64_t at_ms) {
  auto asking = asker_of(links);
  base::Result<mesh::RulesAsker> asker = co_await std::move(asking);
  if (!asker) {
    co_return std::unexpected(std::move(asker.error()));
  }
  co_return activity_read_context(*asker, filter, at_ms, links->blocking->get_executor());
}

asio::awaitable<base::Result<ActivityPageRead>>
first_read_with(std::shared_ptr<ActivityLinks> links, ActivityFilter filter) {
  // The clock is read when the coroutine starts running, not when app_reads creates it.
  auto making = context_of(links, filter, now_ms());
  auto context = co_await std::move(making);
  if (!context) {
    co_return std::unexpected(std::move(context.error()));
  }
  co_return co_await run_first_read(std::move(*context));
}

asio::awaitable<base::Result<ActivityPageRead>>
older_read_with(std::shared_ptr<ActivityLinks> links, ActivityFilter filter, std::uint64_t cursor,
                std::uint64_t count) {
  auto making = context_of(links, filter, now_ms());
  auto context = co_await std::move(making);
  if (!context) {
    co_return std::unexpected(std::move(context.error()));
  }
  co_return co_await run_older_read(std::move(*context), cursor, count);
}

asio::awaitable<base::Result<std::vector<ActivityItem>>>
newer_read_with(std::shared_ptr<ActivityLinks> links, ActivityFilter filter, std::uint64_t after) {
  auto making = context_of(links, filter, now_ms());
  auto context = co_await std::move(making);
  if (!context) {
    co_return std::unexpected(std::move(context.error()));
  }
  co_return co_await run_newer_read(std::move(*context), after);
}

// Uses the input's own now_ms instead of asking the clock again, so the read context and the
// export input agree on one moment.
asio::awaitable<base::Result<std::string>> export_with(std::shared_ptr<ActivityLinks> links,
                                                       ActivityExportInput input) {
  auto making = context_of(links, input.filter, input.now_ms);
  auto context = co_await std::move(making);
  if (!context) {
    co_return std::unexpected(std::move(context.error()));
  }
  // The context can be filled in this late because the input was only read until now; the next
  // line gives the whole input away.
  input.context = std::move(*context);
  co_return co_await run_activity_export(std::move(input));
}

asio::awaitable<base::Result<mesh::WholeLogResult>>
check_with(std::shared_ptr<ActivityLinks> links,
           std::map<mesh::AuditSourceId, mesh::ExpectedLink> heads,
           std::shared_ptr<mesh::LogCheckProgress> progress, RepaintRequest repaint) {
  auto asking = asker_of(links);
  base::Result<mesh::RulesAsker> asker = co_await std::move(asking);
  if (!asker) {
    co_return std::unexpected(std::move(asker.error()));
  }
  mesh::AuditCheck check;
  check.control_key = asker->control.id;
  check.read_removed_note = mesh::read_removed_note_heads;
  // These are the heads that the last finished check left in the page. The map is empty before the
  // first check and after leaving a network, and then there is nothing from earlier to compare
  // with.
  check.expected_links = std::move(heads);
  check.started_ms = now_ms();
  // The keeper may be absent or may not know a document yet. In both cases the check still runs,
  // with rules_machines left as it was constructed.
  if (asker->keeper) {
    if (const auto known = asker->keeper->known()) {
      check.rules_machines = mesh::rules_machine_ids(known->document.devices);
    }
  }
  mesh::ControlTarget target{asker->node, asker->control, ACTIVITY_CONNECT_LIMIT};
  auto checking =
      mesh::run_whole_log_check(mesh::control_audit_pages(std::move(target)), std::move(check),
                                std::move(progress), std::move(repaint));
  co_return co_await std::move(checking);
}

asio::awaitable<base::Result<std::vector<proto::User>>>
people_with(std::shared_ptr<ActivityLinks> links) {
  auto asking = asker_of(links);
  base::Result<mesh::RulesAsker> asker = co_await std::move(asking);
  if (!asker) {
    co_return std::unexpected(std::move(asker.error()));
  }
  co_return co_await mesh::list_network_people(std::move(*asker), ACTIVITY_CONNECT_LIMIT);
}

// Serves both reading and writing: without keep_days the change has no keep_activity_days set, and
// the reply is used as the current settings. The settings loader calls it that way, while
// keep_with passes a number of days.
asio::awaitable<base::Result<mesh::NetworkSettings>>
settings_with(std::shared_ptr<ActivityLinks> links, std::optional<std::uint32_t> keep_days) {
  auto asking = asker_of(links);
  base::Result<mesh::RulesAsker> asker = co_await std::move(asking);
  if (!asker) {
    co_return std::unexpected(std::move(asker.error()));
  }
  proto::SettingsChange change;
  change.keep_activity_days = keep_days;
  mesh::ControlTarget target{asker->node, asker->control, ACTIVITY_CONNECT_LIMIT};
  co_return co_await mesh::change_network_settings(std::move(target), std::move(change));
}

// Gives back the days that were asked for, not the settings from the reply. show_page needs the
// number for its message and has the settings loader fetch the settings again.
asio::awaitable<base::Result<std::uint32_t>> keep_with(std::shared_ptr<ActivityLinks> links,
                                                       std::uint32_t days) {
  auto changing = settings_with(std::move(links), days);
  base::Result<mesh::NetworkSettings> settings = co_await std::move(changing);
  if (!settings) {
    co_return std::unexpected(std::move(settings.error()));
  }
  co_return days;
}

ActivityReads app_reads(const std::shared_ptr<ActivityLinks>& links, const AppState& state) {
  const asio::any_io_executor executor = state.runtime;
  const RepaintRequest repaint = state.repaint;
  // The three functions are given by position, in the order first, older, newer. They capture the
  // links, executor and repaint request by value, so they do not depend on the arguments of this
  // call staying alive.
  return {
      [=](const ActivityFilter& filter) {
        return start_typed_action(executor, first_read_with(links, filter), repaint);
      },
      [=](const ActivityFilter& filter, std::uint64_t cursor, std::uint64_t count) {
        return start_typed_action(executor, older_read_with(links, filter, cursor, count), repaint);
      },
      [=](const ActivityFilter& filter, std::uint64_t after) {
        return start_typed_action(executor, newer_read_with(links, filter, after), repaint);
      },
  };
}

// ---- drawing ----------------------------------------------------------------------------

void show_header_actions(const ActivityPage& page, const ActivityView& view, ActivityAsked& asked) {
  // The verify button is disabled while a check runs. A finished or failed check keeps its panel
  // but leaves the button usable, so the log can be checked again.
  const bool checking = page.log_check && std::holds_alternative<LogCheckChecking>(*page.log_check);
  ImGui::BeginDisabled(checking);
  const kit::Response verify =
      kit::add_filled_button(kit::IconKind::Shield, VERIFY_LOG, kit::SECONDARY_BUTTON);
  ImGui::EndDisabled();
  if (verify.hovered) {
    // Tooltips take a printf format, so the text goes through "%s"; a percent sign inside a text
    // is then shown as it is.
    ImGui::SetTooltip("%s", "Downloads the whole log and checks every signature on this computer");
  }
  asked.verify = verify.clicked && view.has_own_id;
  ImGui::SameLine();
  const bool exporting = page.export_task.has_value();
  // There is nothing to export while the list holds no items, and a running export has to end
  // before another can be started from here.
  ImGui::BeginDisabled(page.model.items.empty() || exporting);
  const kit::Response exported =
      kit::add_filled_button(kit::IconKind::Download, EXPORT, kit::SECONDARY_BUTTON);
  ImGui::EndDisabled();
  if (exported.hovered) {
    ImGui::SetTooltip("%s",
                      "Saves everything that matches the filters as a CSV file in your downloads "
                      "folder");
  }
  asked.export_records = exported.clicked;
  if (exporting) {
    ImGui::SameLine();
    kit::add_spinner(16, kit::MUTED);
  }
  ImGui::SameLine();
  // The two buttons share one place: a list with a cleared mark offers to show everything again, a
  // list without one offers to clear it. One of the two flags is therefore left untouched in each
  // frame.
  if (page.model.filter.cleared_at != 0) {
    const kit::Response all =
        kit::add_filled_button(kit::IconKind::Eye, kit::SHOW_ALL_AGAIN, kit::SECONDARY_BUTTON);
    if (all.hovered) {
      ImGui::SetTooltip("%s",
                        fmt::format("The list was cleared at {}",
                                    day_month_time(local_time_of(page.model.filter.cleared_at)))
                            .c_str());
    }
    asked.show_all_again = all.clicked;
  } else {
    const kit::Response clear = kit::add_filled_button(kit::NO_ICON, CLEAR, kit::SECONDARY_BUTTON);
    if (clear.hovered) {
      ImGui::SetTooltip("%s",
                        "Empties this list on this computer. Nothing is removed from the log.");
    }
    asked.clear = clear.clicked;
  }
  ImGui::SameLine();
  const bool saving = page.keep_task.has_value();
  if (saving) {
    kit::add_spinner(16, kit::MUTED);
    ImGui::SameLine();
  }
  // Until the settings have loaded, 0 stands in as the current value. That value also means
  // forever, so the choice below stays disabled until the real one is known.
  const std::uint32_t current =
      page.settings_loader.value() ? page.settings_loader.value()->keep_activity_days : 0;
  const std::vector<kit::Choice<std::uint32_t>> choices = kit::activity_keep_items(current);
  std::uint32_t picked = current;
  if (kit::show_activity_keep_choice(!saving && page.settings_loader.value(), picked, choices)) {
    asked.keep_days = picked;
  }
  // The hint has to work while the choice is disabled too, which is the case during loading and
  // saving; by default ImGui reports no hover for disabled items.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", kit::ACTIVITY_KEEP_HINT.data());
  }
}

template <class V>
void show_picker(std::string_view id, std::string_view name, float width, V& current,
                 std::span<const kit::Choice<V>> choices) {
  kit::pick_with_search<V>(id, width, current, name, choices);
}

void show_filter_bar(ActivityPage& page, const ActivityView& view) {
  ActivityFilter& filter = page.model.filter;
  const float width = activity_picker_width(ImGui::GetContentRegionAvail().x);
  // The person and machine lists are built from all items and devices, so they are kept between
  // frames. New records and newly loaded people both raise the generation, and a change of devices
  // is seen by its own version.
  if (!page.choices || page.choices->generation != page.model.generation ||
      page.choices->devices_version != view.devices_version) {
    page.choices =
        ActivityPage::Choices{page.model.generation, view.devices_version,
                              person_choices_of(page.model.people, page.model.items, view.devices),
                              machine_choices_of(page.model.items, view.devices)};
  }
  const auto& people = page.choices->people;
  const auto& machines = page.choices->machines;
  std::vector<kit::Choice<ActivityKind>> kinds;
  // The position of a label is cast to ActivityKind, so this order has to follow the enum exactly.
  // A new kind needs its label at the same position and a larger array.
  constexpr std::array<std::string_view, 9> KIND_LABELS{
      "All activity",        "Commands",        "Shells",           "Screens", "Files", "Ports",
      "Refused and revoked", "Network changes", "Failed log checks"};
  for (std::size_t i = 0; i < KIND_LABELS.size(); ++i) {
    kinds.push_back({static_cast<ActivityKind>(i), std::string(KIND_LABELS[i])});
  }
  // The values are seconds, for example 604800 = 7 * 86400. The 0 of the first entry means no time
  // limit.
  const std::vector<kit::Choice<std::uint64_t>> times{{0, "Any time"},
                                                      {3600, "Last hour"},
                                                      {86400, "Last 24 hours"},
                                                      {604800, "Last 7 days"},
                                                      {2592000, "Last 30 days"}};
  show_picker<ActivityBy>("activity-by", "Person", width, filter.by, people);
  ImGui::SameLine();
  show_picker<ActivityPlace>("activity-place", "Machine", width, filter.place, machines);
  ImGui::SameLine();
  show_picker<ActivityKind>("activity-kind", "Kind", width, filter.kind, kinds);
  ImGui::SameLine();
  show_picker<std::uint64_t>("activity-time", "Time", width, filter.time, times);
  ImGui::SameLine();
  // Decided before the field is drawn, so the space reserved for the cross and the cross itself
  // agree within a frame. After the first typed letter the cross appears one frame later.
  const bool clearable = !activity_filter_is_default(filter);
  // A child bounds the field, which takes the whole width of its layout, so that the cross
  // that clears the filters stays on the page beside it; Tab still walks into it.
  ImGui::BeginChild("activity-search",
                    ImVec2(ImGui::GetContentRegionAvail().x - (clearable ? 36.0f : 0.0f),
                           ImGui::GetTextLineHeight() + 14),
                    false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NavFlattened);
  kit::add_text_field(filter.search, "Search");
  ImGui::EndChild();
  if (clearable) {
    ImGui::SameLine();
    if (kit::add_icon_button(kit::IconKind::Close, kit::CLEAR_FILTERS).clicked) {
      // The cleared mark is carried over because it belongs to the "Clear" button, not to the
      // filters; this cross must not bring cleared records back.
      filter = cleared_filters(filter.cleared_at);
    }
  }
}

void show_cleared_note(std::uint64_t cleared_at, ActivityAsked& asked) {
  kit::add_muted_label(fmt::format("Only activity since you cleared the list on {}.",
                                   cleared_time_text(local_time_of(cleared_at))));
  ImGui::SameLine();
  if (kit::add_accent_text_button(kit::SHOW_ALL_AGAIN).clicked) {
    // Set to true but never to false here, because the button in the page header may already have
    // asked for the same thing in this frame.
    asked.show_all_again = true;
  }
}

// Must be called with page.log_check set; draw_activity tests that. One panel serves the running,
// failed and finished states, and the variant decides the colours, the text and what is drawn
// under the title.
void show_check_panel(ActivityPage& page, ActivityAsked& asked) {
  const LogCheck& check = *page.log_check;
  // Muted while the check runs, amber when it could not finish, red when it finished with problems
  // and green when it found none. A check that could not run is thus kept apart from a log with
  // problems.
  Colour colour = kit::MUTED;
  Colour border = kit::opaque(76, 81, 90);
  if (std::holds_alternative<LogCheckFailed>(check)) {
    colour = kit::AMBER;
    border = kit::opaque(120, 96, 54);
  } else if (const auto* done = std::get_if<LogCheckDone>(&check)) {
    const bool failed = !done->result.problems.empty();
    colour = failed ? kit::RED : kit::GREEN;
    border = failed ? kit::opaque(121, 63, 67) : kit::opaque(62, 108, 72);
  }
  // The frame is painted behind the content once its height is known.
  ImDrawList& frame = *ImGui::GetWindowDrawList();
  // Content goes to channel 1 and the frame to channel 0. The merge puts channel 0 first, so the
  // frame lies underneath although it is drawn last.
  frame.ChannelsSplit(2);
  frame.ChannelsSetCurrent(1);
  const ImVec2 frame_min = ImGui::GetCursorScreenPos();
  const float frame_width = ImGui::GetContentRegionAvail().x;
  ImGui::PushID("log-check");
  ImGui::Dummy(ImVec2(0, 12));
  ImGui::Indent(16);
  ImGui::PushItemWidth(frame_width - 32);
  ImGui::BeginGroup();
  const LogCheckTitle title = log_check_title(check);
  kit::add_icon(title.icon, 20, colour);
  ImGui::SameLine();
  kit::add_colored_label(title.text,
                         std::holds_alternative<LogCheckChecking>(check) ? kit::TEXT : colour);
  const auto* done = std::get_if<LogCheckDone>(&check);
  const bool problems = done != nullptr && !done->result.problems.empty();
  ImGui::SameLine();
  LogCheckAsked buttons;
  draw_log_check_buttons(log_check_notice(check), frame_min.x + frame_width - 16, buttons);
  // The filter is changed before draw_activity rebuilds the lines, so the list below already shows
  // the failed checks in this same frame.
  if (buttons.show) {
    page.model.filter = cleared_filters(page.model.filter.cleared_at);
    page.model.filter.kind = ActivityKind::FailedLogChecks;
  }
  // One flag covers two cases: for a running check it aborts the task, for a finished or failed
  // one it just removes the panel.
  asked.stop_check = buttons.close;
  if (const auto* checking = std::get_if<LogCheckChecking>(&check)) {
    // The progress object is shared with the running check, which updates it while this panel
    // reads it. The bar compares the last id read with the newest id this list knows.
    const std::uint64_t last = checking->progress->last_id_read.load();
    const float fraction = log_check_fraction(last, page.model.newest_id);
    const float width = frame_width - 32;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    draw.AddRectFilled(at, ImVec2(at.x + width, at.y + 6), colour_u32(kit::SURFACE), 3);
    draw.AddRectFilled(at, ImVec2(at.x + width * fraction, at.y + 6), colour_u32(kit::ACCENT), 3);
    ImGui::Dummy(ImVec2(width, 6));
    kit::add_muted_label(
        fmt::format("{} records checked", checking->progress->records_checked.load()));
  } else if (const auto* failed = std::get_if<LogCheckFailed>(&check)) {
    kit::add_muted_label(failed->text);
  } else if (done != nullptr) {
    kit::add_muted_text(log_check_summary(*done));
    std::string lines;
    // The line break goes in front of each line but the first, so "a" and "b" become "a\nb" with
    // no empty line at the end.
    for (const std::string& line : list_check_sources(done->result.sources)) {
      lines += (lines.empty() ? "" : "\n") + line;
    }
    kit::add_muted_label(lines);
    if (problems) {
      // The box grows with the problems up to 110 pixels and scrolls from there. With rows of 17
      // pixels, 4 problems need 72 pixels, while 10 would need 174 and are held to 110.
      const float row = ImGui::GetTextLineHeightWithSpacing();
      const auto count = static_cast<int>(done->result.problems.size());
      ImGui::BeginChild("problems", ImVec2(frame_width - 32,
                                           std::min(110.0f, row * static_cast<float>(count) + 4)));
      ImGuiListClipper clipper;
      // The clipper makes text just for the rows in view, which matters for a long list of
      // problems. It relies on each problem taking one row of the given height.
      clipper.Begin(count, row);
      while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
          ImGui::TextUnformatted(
              check_problem_text(done->result.problems[static_cast<std::size_t>(i)]).c_str());
        }
      }
      ImGui::EndChild();
    }
  }
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  ImGui::Unindent(16);
  // This spacer is also the last item before the frame is measured: its lower edge becomes the
  // bottom of the frame. An item added after it would move that edge.
  ImGui::Dummy(ImVec2(0, 12));
  ImGui::PopID();
  const ImVec2 frame_max(frame_min.x + frame_width, ImGui::GetItemRectMax().y);
  frame.ChannelsSetCurrent(0);
  frame.AddRectFilled(frame_min, frame_max, colour_u32(kit::PANEL), 10);
  frame.AddRect(frame_min, frame_max, IM_COL32(border.r, border.g, border.b, 128), 10);
  frame.ChannelsMerge();
}

// Used under the list and on the empty page. A frame draws one of the two, so the plain assignment
// to load_older does not overwrite an earlier answer.
void show_load_older_block(const ActivityModel& model, ActivityAsked& asked) {
  ImGui::Dummy(ImVec2(0, 10));
  OlderActivityList list = older_activity_list(model.older_read.has_value(), model.cursor,
                                               model.items.size(), model.matching);
  draw_older_activity_footer(list);
  asked.load_older = list.asked.has_value();
  ImGui::Dummy(ImVec2(0, 10));
}

// Paints straight into the draw list without adding an ImGui item. The caller moves on by the
// height of the line, so a heading takes its space even though ImGui knows nothing of it.
void show_day_heading(const DayHeading& heading, const ActivityView& view, float left, float right,
                      float top) {
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const float centre = top + 25;
  const kit::TextRect title = kit::paint_text_job(draw, left + 10, centre, right - left,
                                                  day_heading_text(heading.date, view.today),
                                                  {kit::FontFamily::Semibold, 13}, kit::TEXT);
  // The count starts where the painted title ended, and the rule starts where the count ended, so
  // both move along with the length of the date.
  const kit::TextRect count =
      kit::paint_text_job(draw, title.max.x + 10, centre, right - left, records_text(heading.count),
                          kit::SMALL_FONT, kit::MUTED);
  draw.AddLine(ImVec2(count.max.x + 12, centre), ImVec2(right, centre), colour_u32(kit::BORDER));
}

// Draws one record with its top at the given position. The first ACTIVITY_LINE_HEIGHT pixels form
// the clickable row; an open record uses the rest of height for its details. The layers are
// painted from back to front: open, hovered, problem, focus, then icons and text.
void show_record_row(ActivityPage& page, std::size_t index, float left, float right, float top,
                     float height) {
  ActivityModel& model = page.model;
  const ActivityItem& item = model.items[index];
  const std::uint64_t id = item.entry.id;
  // Remembered before the click is handled, so the whole row is drawn in the state that its height
  // was computed for.
  const bool open = model.open_ids.contains(id);
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  const float centre = top + ACTIVITY_LINE_HEIGHT / 2;
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  // The ImGui id comes from the record and not from its position, so keyboard focus stays with the
  // record when new ones push it down.
  ImGui::PushID(static_cast<int>(id));
  ImGui::PushID("record");
  const bool clicked = ImGui::InvisibleButton("row", ImVec2(right - left, ACTIVITY_LINE_HEIGHT));
  const bool hovered = ImGui::IsItemHovered();
  const bool focused = ImGui::IsItemFocused();
  ImGui::PopID();
  const std::string who = record_who_text(item, model.people);
  const RowDescription row = describe_activity_row(item, model.people, who);
  const std::optional<RecordProblem> problem = record_problem(item, model.failures);
  if (open) {
    draw.AddRectFilled(ImVec2(left, top + 1), ImVec2(right, top + height - 1),
                       colour_u32(kit::opaque(18, 21, 28)), 7);
  }
  if (hovered) {
    draw.AddRectFilled(ImVec2(left, top + 1), ImVec2(right, top + ACTIVITY_LINE_HEIGHT - 1),
                       colour_u32(kit::opaque(24, 28, 37)), 7);
  }
  if (problem) {
    // Scaling twice makes a faint tint that lets the hover or open colour show through: an alpha
    // of 255 becomes 36 and then 25.
    const Colour tint = scaled(scaled(problem->signature ? kit::RED : kit::AMBER, 0.14f), 0.7f);
    draw.AddRectFilled(ImVec2(left, top + 1), ImVec2(right, top + ACTIVITY_LINE_HEIGHT - 1),
                       colour_u32(tint), 7);
  }
  if (focused) {
    draw.AddRect(ImVec2(left, top + 1), ImVec2(right, top + ACTIVITY_LINE_HEIGHT - 1),
                 colour_u32(kit::ACCENT), 7);
  }
  const LocalTime& t = item.local_time;
  const kit::TextRect time = kit::paint_text_job(
      draw, left + 10, centre, 80, fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second),
      {kit::FontFamily::Monospace, 12.5f}, kit::MUTED);
  draw.AddCircleFilled(ImVec2(left + 98, centre), 13, colour_u32(scaled(row.colour, 0.14f)));
  kit::paint_icon(draw, ImVec2(left + 98 - 7.5f, centre - 7.5f),
                  ImVec2(left + 98 + 7.5f, centre + 7.5f), row.icon, row.colour);
  if (open) {
    kit::paint_icon(draw, ImVec2(right - 23, centre - 7), ImVec2(right - 9, centre + 7),
                    kit::IconKind::ChevronDown, kit::MUTED);
  } else if (hovered || focused) {
    kit::paint_icon(draw, ImVec2(right - 23, centre - 7), ImVec2(right - 9, centre + 7),
                    kit::IconKind::ChevronRight, kit::MUTED);
  }
  if (problem) {
    kit::paint_icon(draw, ImVec2(right - 48, centre - 8), ImVec2(right - 32, centre + 8),
                    kit::IconKind::Warning, item.signature_ok ? kit::AMBER : kit::RED);
  }
  // Keeps the text clear of the icons at the right edge. The warning icon begins 48 pixels from
  // the edge and the chevron 23, so the text stops 8 or 9 pixels before whichever comes first.
  float text_end = right - (problem ? 56.0f : 32.0f);
  // The note is laid out before the sentence and set against the right end, because its real width
  // decides how much is left. It gets at most 30% of the row, which is 240 pixels of 800, plus a
  // gap of 16.
  if (!row.note.empty()) {
    const kit::LaidOutText note =
        kit::layout_elided_text(first_line(row.note), {kit::FontFamily::Proportional, 13},
                                row.note_colour, 0.3f * (right - left));
    kit::paint_text(draw, ImVec2(text_end - note.size.x, centre - note.size.y / 2), note);
    text_end -= note.size.x + 16;
  }
  // For a row from 0 to 800 with a problem and no note, the text ends at 744 and the sentence gets
  // 622 pixels. In a very narrow row it still gets 40.
  const float sentence_width = std::max(40.0f, text_end - (left + 122));
  std::string object = flatten_line_breaks(row.object);
  // Code can be very long, so it is first cut by a number of characters derived from the free
  // width. Layout then has less to measure, and its cut still applies.
  if (row.object_is_code) {
    const std::size_t budget = object_budget(text_end - (left + 122));
    object = cut_to_characters(object, budget);
  }
  const kit::FontKey strong{kit::FontFamily::Semibold, 14};
  const kit::FontKey plain{kit::FontFamily::Proportional, 14};
  const std::vector<kit::TextSection> sections{
      {flatten_line_breaks(row.who), strong, kit::TEXT},
      {" " + flatten_line_breaks(row.verb) + " ", plain, kit::MUTED},
      {object, row.object_is_code ? kit::MONOSPACE_FONT : strong, kit::TEXT},
      {row.rest, plain, kit::MUTED}};
  // One row, cut with "…" where it does not fit: laid out section by section up to the width.
  float x = left + 122;
  // Each section gets the width that the ones before it left over. Once that is used up, the
  // remaining sections are not painted at all.
  for (const kit::TextSection& section : sections) {
    if (x >= left + 122 + sentence_width) {
      break;
    }
    const kit::TextRect painted =
        kit::paint_text_job(draw, x, centre, left + 122 + sentence_width - x, section.text,
                            section.font, section.colour);
    // x never moves left, so a section that paints nothing, such as an empty rest, cannot pull the
    // next one over earlier text.
    x = painted.max.x > x ? painted.max.x : x;
  }
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 mouse = ImGui::GetMousePos();
    // Over the time, with a margin of 8 pixels, the exact UTC time is shown; elsewhere on the row
    // the problem is explained. The time is tested first, so it stays reachable on rows with a
    // problem.
    if (mouse.x >= time.min.x - 8 && mouse.x <= time.max.x + 8 && mouse.y >= time.min.y - 8 &&
        mouse.y <= time.max.y + 8) {
      ImGui::SetTooltip("%s", exact_utc_time(item.record().time_ms).c_str());
    } else if (problem) {
      ImGui::SetTooltip("%s", problem->text.c_str());
    }
  }
  // The change shows from the next frame on, when the list computes the height of the line again.
  if (clicked) {
    if (open) {
      model.open_ids.erase(id);
    } else {
      model.open_ids.insert(id);
    }
  }
  if (open) {
    ImGui::SetCursorScreenPos(ImVec2(left + 122, top + ACTIVITY_LINE_HEIGHT));
    ImGui::PushID("detail");
    ImGui::PushItemWidth(right - 16 - (left + 122));
    ImGui::BeginGroup();
    show_activity_detail(item, model.people, problem);
    ImGui::EndGroup();
    ImGui::PopItemWidth();
    const float measured = ImGui::GetItemRectSize().y + 14;
    ImGui::PopID();
    const auto stored = model.detail_heights.find(id);
    // The height of the details is known after they are drawn, so it is stored for later layout
    // and another frame is requested at once. The half pixel of tolerance keeps tiny rounding
    // differences from requesting frames forever.
    if (stored == model.detail_heights.end() || std::abs(stored->second - measured) > 0.5f) {
      model.detail_heights[id] = measured;
      kit::kit_context().requests().repaint_now = true;
    }
  }
  ImGui::PopID();
}

// The list's visible lines; gives the anchor: the first record whose top is in view.
std::optional<ListAnchor> show_records(ActivityPage& page, const ActivityView& view,
                                       ActivityAsked& asked) {
  ActivityModel& model = page.model;
  const float scroll = ImGui::GetScrollY();
  const float visible = ImGui::GetWindowHeight();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float left = origin.x;
  const float right = origin.x + ImGui::GetContentRegionAvail().x;
  // Counts from the top of the list, regardless of scrolling. The cursor position in origin
  // already includes the scroll, so adding offset to it gives the place on screen.
  float offset = 0;
  std::optional<ListAnchor> anchor;
  for (const ActivityLine& line : model.lines) {
    const float height = activity_line_height(line, model);
    // Lines outside the view are skipped but their heights still count. At scroll 500, a line from
    // 450 to 494 is skipped, while one from 480 to 524 is drawn.
    const bool drawn = offset + height >= scroll && offset <= scroll + visible;
    if (drawn) {
      const float top = origin.y + offset;
      if (const auto* heading = std::get_if<DayHeading>(&line)) {
        show_day_heading(*heading, view, left, right, top);
      } else {
        const std::size_t index = std::get<RecordLine>(line).index;
        // A record cut off by the upper edge does not qualify. At scroll 500, a record starting at
        // 480 is passed over and the next one, at 524, becomes the anchor.
        if (!anchor && offset >= scroll) {
          anchor = ListAnchor{model.items[index].entry.id, offset};
        }
        show_record_row(page, index, left, right, top, height);
      }
    }
    offset += height;
  }
  // Skipped lines and headings add no items, so the cursor is moved past all lines and an empty
  // item is placed there. This gives the child its full scroll height and puts the footer below
  // the last record.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + offset));
  ImGui::Dummy(ImVec2(right - left, 0));
  show_load_older_block(model, asked);
  return anchor;
}

// The list keeps its place: at the top after a new filter, on the record first in view when
// records arrived for the same filter, else wherever the person scrolled it.
void show_list(ActivityPage& page, const ActivityView& view, bool rebuilt,
               bool rebuilt_for_new_filter, ActivityAsked& asked) {
  ActivityModel& model = page.model;
  std::optional<float> scroll_to;
  if (rebuilt_for_new_filter) {
    scroll_to = 0;
  } else if (rebuilt && model.anchor) {
    // Adds up the new heights above the anchor record and restores its old distance from the view.
    // If the record no longer matches, scroll_to stays empty and the scroll position is left
    // alone.
    float above = 0;
    for (const ActivityLine& line : model.lines) {
      const auto* record = std::get_if<RecordLine>(&line);
      if (record != nullptr && model.items[record->index].entry.id == model.anchor->id) {
        scroll_to = above + model.anchor->offset;
        break;
      }
      above += activity_line_height(line, model);
    }
  }
  ImGui::BeginChild("activity");
  // ImGui applies a new scroll position when the window begins again, so this frame is still drawn
  // at the old one and another is requested right away.
  if (scroll_to && std::abs(ImGui::GetScrollY() - *scroll_to) > 0.5f) {
    ImGui::SetScrollY(*scroll_to);
    kit::kit_context().requests().repaint_now = true;
  }
  const std::optional<ListAnchor> anchor = show_records(page, view, asked);
  const float offset = std::clamp(ImGui::GetScrollY(), 0.0f, ImGui::GetScrollMaxY());
  // At the very top no anchor is kept, so records that arrive there appear in view instead of
  // being added above it.
  if (anchor && offset > 1.0f) {
    // The stored offset is the scroll minus the top of the record, unlike the one from
    // show_records, which is the top itself. With scroll 500 and a top at 520 it is -20; if 132
    // pixels of new records arrive above, the top is 652 and the list scrolls to 632.
    model.anchor = ListAnchor{anchor->id, ImGui::GetScrollY() - anchor->offset};
  } else {
    model.anchor.reset();
  }
  ImGui::EndChild();
}

// Separates three reasons for an empty page: the list was cleared, nothing has been logged, or the
// filters hide everything. The first and last also offer older records, since a match may lie
// further back than what is loaded.
void show_empty(ActivityPage& page, const ActivityView& view, ActivityAsked& asked) {
  const ActivityFilter& filter = page.model.filter;
  // The gap is 22% of the free height within 24 to 160 pixels, rounded to 1/32 pixel. A height of
  // 500 gives 110; a height of 100 would give 22 and is raised to 24.
  const float space =
      std::round(std::clamp(ImGui::GetContentRegionAvail().y * 0.22f, 24.0f, 160.0f) * 32.0f) /
      32.0f;
  ImGui::Dummy(ImVec2(0, space));
  if (activity_filter_is_default(filter) && filter.cleared_at != 0) {
    kit::show_empty_state(kit::IconKind::Activity, "Nothing new since you cleared the list",
                          "New activity appears here. Nothing was removed from the log.",
                          [&] { kit::show_all_again_action(asked.show_all_again); });
    show_load_older_block(page.model, asked);
  } else if (activity_filter_is_default(filter)) {
    kit::show_empty_state(kit::IconKind::Activity, "Nothing has happened yet",
                          "Commands, shells, file transfers and changes to the network appear "
                          "here.",
                          [] {});
  } else {
    kit::show_empty_state(
        kit::IconKind::Search, "Nothing matches these filters",
        "Try a longer time or fewer filters.",
        [&] { kit::show_clear_filters_action(page.model.filter, &ActivityFilter::cleared_at); });
    show_load_older_block(page.model, asked);
  }
  (void)view;
}

// Drawn again in each frame while the request is pending, so the dialog object needs no life
// beyond this call. The answer travels back through the two flags in asked.
void show_keep_confirm(std::uint32_t days, ActivityAsked& asked) {
  ConfirmKeepDialog dialog;
  const bool shown = show_confirm_keep_dialog(dialog, days_text(days), [&] {
    kit::add_muted_text(fmt::format(
        "The control plane removes activity older than {} now, and every hour from then on, for "
        "everyone in the network. It cannot be brought back.",
        days_text(days)));
    kit::add_colored_label("The log records that you changed this and what was removed. Verify "
                           "log still checks what is left.",
                           kit::MUTED);
    ImGui::Dummy(ImVec2(0, 6));
  });
  asked.keep_confirmed = dialog.remove;
  // Any way out of the dialog ends the request: confirming, cancelling, or the dialog no longer
  // being shown. keep_confirmed tells the first case from the others.
  asked.keep_dropped = dialog.remove || dialog.cancel || !shown;
}

// Whether this device is in its network and not expired, for the activity views.
bool member_in_good_standing(const SessionState& session) {
  return session.this_device && session.this_device->status != proto::DeviceStatus::Expired;
}

// The cleared mark is stored per control id. Saving and looking it up both use this function, so
// that the two keys match.
std::string cleared_key(const crypto::EndpointId& control) {
  return control.to_string();
}

} // namespace

// The loaders copy the links pointer while they are constructed, so links has to be initialised
// before them. They ignore the arguments they are called with and reach the network through those
// links.
ActivityPage::ActivityPage()
    : links(std::make_shared<ActivityLinks>()),
      people_loader([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return people_with(links);
      }),
      settings_loader([links = links](std::shared_ptr<NodeSlot>, crypto::EndpointId) {
        return settings_with(links, std::nullopt);
      }) {}

// For 800 pixels this gives 768 * 0.185, about 142. At 500 the result of about 87 is raised to
// 108, and at 1200 the 216 is lowered to 180.
float activity_picker_width(float available) {
  return std::clamp((available - 32.0f) * 0.185f, 108.0f, 180.0f);
}

// Everyone comes first, then the people sorted by label, then the client devices that have no
// user. The email is the key of a person, and the label is the name, or the email where the name
// is blank.
std::vector<kit::Choice<ActivityBy>> person_choices_of(std::span<const proto::User> people,
                                                       std::span<const ActivityItem> items,
                                                       std::span<const proto::Device> devices) {
  std::vector<kit::Choice<ActivityBy>> choices{{{ActivityBy::Everyone{}}, "Everyone"}};
  // Pairs of label and key, so two people with the same name stay two choices. The set also does
  // the sorting.
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> keys;
  for (const proto::User& person : people) {
    const std::string_view name = base::trim_white_space(person.name);
    pairs.emplace(name.empty() ? person.email : std::string(name), person.email);
    keys.insert(person.email);
  }
  for (const ActivityItem& item : items) {
    // A person who appears in records but not in the loaded list is offered under the key itself.
    // This also keeps the choice filled while the names have not loaded; adding the key to keys
    // skips later records of the same person.
    if (item.person_key && !keys.contains(*item.person_key)) {
      pairs.emplace(*item.person_key, *item.person_key);
      keys.insert(*item.person_key);
    }
  }
  for (const auto& [label, key] : pairs) {
    choices.push_back({{ActivityBy::Person{key}}, label});
  }
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Client && !device.user) {
      choices.push_back(
          {{ActivityBy::Device{device.name}}, fmt::format("{} (device)", device.name)});
    }
  }
  return choices;
}

// Starts with the two fixed choices. The machine names come from the agent devices and from the
// sources of loaded records, so a machine missing from the device list can still be picked while
// its records are here.
std::vector<kit::Choice<ActivityPlace>> machine_choices_of(std::span<const ActivityItem> items,
                                                           std::span<const proto::Device> devices) {
  std::vector<kit::Choice<ActivityPlace>> choices{
      {{ActivityPlace::AllMachines{}}, "All machines"},
      {{ActivityPlace::NetworkChanges{}}, "Network changes"}};
  std::set<std::string> names;
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Agent) {
      names.insert(device.name);
    }
  }
  for (const ActivityItem& item : items) {
    if (item.entry.source) {
      names.insert(*item.entry.source);
    }
  }
  for (const std::string& name : names) {
    choices.push_back({{ActivityPlace::Machine{name}}, name});
  }
  return choices;
}

// Draws the page from top to bottom and gathers the requests without acting on them. The controls
// that edit the filter come before the rebuild, so the list matches the filter shown above it.
ActivityAsked draw_activity(ActivityPage& page, const ActivityView& view) {
  ActivityAsked asked;
  ActivityModel& model = page.model;
  kit::show_page_header(ACTIVITY_TITLE, ACTIVITY_SUBTITLE,
                        [&] { show_header_actions(page, view, asked); });
  ImGui::Dummy(ImVec2(0, 14));
  // This is the filter that the current lines were built for. It has to be read before the rebuild
  // overwrites it, or a new filter could not be told from new records.
  const std::optional<ActivityFilter> filter_before = model.view_filter;
  show_filter_bar(page, view);
  ImGui::Dummy(ImVec2(0, 4));
  if (model.filter.cleared_at != 0) {
    show_cleared_note(model.filter.cleared_at, asked);
    ImGui::Dummy(ImVec2(0, 4));
  }
  // When the log itself cannot be read, that notice takes precedence and the one about names is
  // held back.
  if (page.people_loader.error() && !model.read_error) {
    const kit::LoadAttempt attempt{page.people_loader.value().has_value(),
                                   page.people_loader.error()};
    if (kit::show_stale_notice("people's names", attempt, asked.retry_people)) {
      ImGui::Dummy(ImVec2(0, 6));
    }
  }
  if (page.log_check) {
    show_check_panel(page, asked);
    ImGui::Dummy(ImVec2(0, 6));
  }
  const bool rebuilt = rebuild_activity_lines(model, view.now_ms);
  // No earlier filter counts as a new one. The commands that open this page reset view_filter, so
  // the list then starts at the top.
  const bool new_filter = rebuilt && (!filter_before || *filter_before != model.filter);
  if (model.read_error) {
    kit::show_notice_with_retry(
        fmt::format("Could not read the activity log.{}",
                    model.items.empty() ? "" : " Trying again; what you see may be out of date."),
        *model.read_error, asked.retry_reads);
    // With nothing to show, the notice stands alone; an empty page below it would wrongly say that
    // nothing has happened.
    if (model.items.empty()) {
      return asked;
    }
  }
  if (model.matching != 0) {
    // Without a match, the page shows progress as long as a read may still bring one. A cursor of
    // 0 without an error counts as reading too, so the empty page does not flash up before the
    // first read has started.
    show_list(page, view, rebuilt, new_filter, asked);
  } else if (model.first_read || model.older_read || (model.cursor == 0 && !model.read_error)) {
    ImGui::Dummy(ImVec2(0, 40));
    draw_search_progress(model.items.size(), model.older_read.has_value());
  } else {
    show_empty(page, view, asked);
  }
  if (page.keep_request) {
    const std::uint32_t current =
        page.settings_loader.value() ? page.settings_loader.value()->keep_activity_days : 0;
    // A request is set after drawing, so the dialog opens one frame after the pick. Requests that
    // need no question are settled in apply_activity_asked before they get here.
    if (decide_keep_change(*page.keep_request, current) == KeepDecision::Confirm) {
      show_keep_confirm(*page.keep_request, asked);
    }
  }
  return asked;
}

// Runs after drawing, in each frame, even when nothing was asked for. The steps are ordered: a
// retry clears the error before the automatic reading looks at it, and an older read that was
// asked for starts before the automatic one.
void apply_activity_asked(ActivityPage& page, const ActivityAsked& asked, PageContext& context) {
  AppState& state = context.state;
  ActivityModel& model = page.model;
  const ActivityReads reads = app_reads(page.links, state);
  if (asked.retry_reads) {
    retry_activity_reads(model);
  }
  if (asked.retry_people) {
    page.people_loader.mark_due();
  }
  if (asked.load_older) {
    // start_older_read refuses while an older read is running, so starting this one first lets the
    // requested count win over the automatic one.
    start_older_read(model, reads, READ_BACK_ASKED);
  }
  read_back_by_itself(model, reads);
  if (asked.stop_check) {
    if (page.check_task) {
      page.check_task->task.abort();
      page.check_task.reset();
    }
    // Outside the test for a task, since closing the panel of a finished check has no task left to
    // abort.
    page.log_check.reset();
  }
  // The panel and the coroutine share one progress object, which is how the bar moves while the
  // check runs. An existing task blocks a second check.
  if (asked.verify && !page.check_task) {
    auto progress = std::make_shared<mesh::LogCheckProgress>();
    page.log_check = LogCheckChecking{progress};
    page.check_task = start_typed_action(
        state.runtime, check_with(page.links, page.heads, progress, state.repaint), state.repaint);
  }
  // The export gets the newest id known at the click along with the filter, and both the file
  // stamp and the read moment are taken here rather than inside the task.
  if (asked.export_records && state.session.control_id) {
    ActivityExportInput input{.filter = model.filter,
                              .people = model.people,
                              .failures = model.failures,
                              .newest_id = model.newest_id,
                              .folder = activity_export_folder(),
                              .stamp = local_stamp(now_ms()),
                              .now_ms = now_ms()};
    replace_action(
        page.export_task,
        start_action(state.runtime, export_with(page.links, std::move(input)), state.repaint));
  }
  if (asked.keep_days) {
    page.keep_request = asked.keep_days;
  }
  // A request to go from 30 to 90 days starts and ends in this call. One from 90 to 30 stays
  // pending for the dialog; confirming then starts the change and ends the request, while
  // cancelling just ends it.
  if (page.keep_request) {
    const std::uint32_t current =
        page.settings_loader.value() ? page.settings_loader.value()->keep_activity_days : 0;
    const KeepDecision decision = decide_keep_change(*page.keep_request, current);
    const bool start = decision == KeepDecision::Change || asked.keep_confirmed;
    if (start) {
      replace_typed_action(page.keep_task,
                           start_typed_action(state.runtime,
                                              keep_with(page.links, *page.keep_request),
                                              state.repaint));
    }
    if (decision != KeepDecision::Confirm || asked.keep_dropped || asked.keep_confirmed) {
      page.keep_request.reset();
    }
  }
  // The outer optional says whether the mark changes at all; the inner one holds the new time, or
  // nothing to remove the mark.
  std::optional<std::optional<std::uint64_t>> cleared;
  if (asked.clear) {
    cleared = now_ms();
  }
  if (asked.show_all_again || model.show_all_again) {
    model.show_all_again = false;
    // Has to be an empty inner value: assigning std::nullopt would empty the outer optional, and
    // the mark would stay as it is. Coming after the clear, this wins if both were asked for.
    cleared = std::optional<std::uint64_t>();
  }
  // The mark is stored under the control id, so without a network there is nowhere to put it. If
  // saving fails, the error is shown as a toast.
  if (cleared && state.session.control_id) {
    if (base::Result<void> saved = set_activity_cleared(
            state.preferences, cleared_key(*state.session.control_id), *cleared);
        !saved) {
      state.toasts.push_failure(saved.error().chain_text());
    }
    // show_page reads the mark at the start of a frame, so another frame is needed before the list
    // reflects it.
    state.repaint();
  }
}

// Runs one frame of the page. The order matters: the filter gets its cleared mark before the reads
// look at it, finished tasks are collected before the view is built, and requests are carried out
// after drawing.
void show_page(ActivityPage& page, PageContext& context) {
  AppState& state = context.state;
  ActivityModel& model = page.model;
  const auto steady = std::chrono::steady_clock::now();
  const LoaderView loader_frame = page_loader_view(state, context.frame, steady);
  const LoaderRuntime runtime = page_loader_runtime(state);
  // Names appear in rows, search and pickers, so new people raise the generation to have lines and
  // choices rebuilt. If the loader has no value, the list of people becomes empty.
  if (page.people_loader.poll(loader_frame, runtime)) {
    model.people = page.people_loader.value().value_or(std::vector<proto::User>{});
    ++model.generation;
  }
  page.settings_loader.poll(loader_frame, runtime);
  const bool member = state.session.control_id.has_value();
  // Taken from the preferences in each frame, which makes them the source of this value. It starts
  // from 0, so a network without a mark does not inherit the mark of another.
  model.filter.cleared_at = 0;
  if (member) {
    const auto& marks = state.preferences.prefs.activity_cleared;
    if (const auto mark = marks.find(cleared_key(*state.session.control_id)); mark != marks.end()) {
      model.filter.cleared_at = mark->second;
    }
  }
  const std::uint64_t now = now_ms();
  const ActivityFrame frame{.member = member,
                            .frame = context.frame,
                            .focused = kit::kit_context().window_focused(),
                            .now = steady,
                            .now_ms = now};
  // Asks for a frame when the next refresh is due, since the reads advance from within this
  // function and an idle window might not draw by itself.
  if (const auto wait = advance_activity_reads(model, frame, app_reads(page.links, state))) {
    kit::kit_context().requests().repaint_after(ImGui::GetTime(),
                                                std::chrono::duration<double>(*wait).count());
  }
  if (auto kept = take_typed_outcome(page.keep_task)) {
    if (*kept) {
      state.toasts.push_success(**kept == 0 ? std::string("Activity is kept forever")
                                            : "Activity is kept for " + days_text(**kept));
      page.settings_loader.mark_due();
      // A shorter limit removes records from the log, so the list is read afresh. The reads have
      // already advanced in this frame, so the new first read starts with the next one.
      model.read_key.reset();
    } else {
      state.toasts.push_failure("Could not change how long activity is kept. " +
                                kept->error().chain_text());
    }
  }
  if (auto checked = take_typed_outcome(page.check_task)) {
    if (*checked) {
      // The failures and heads are taken out before the result is moved into the panel below. An
      // unfinished check reaches neither line, so what the last finished one found stays in use.
      model.failures = check_failures_of(**checked);
      page.heads = (*checked)->heads;
      // Failures take part in the matching of records, so the lines must be rebuilt even though no
      // record arrived.
      ++model.generation;
      if (!model.failures.empty()) {
        model.read_key.reset();
      }
      page.log_check = LogCheckDone{std::move(**checked), local_time_of(now)};
    } else {
      page.log_check = LogCheckFailed{checked->error().chain_text()};
    }
  }
  if (page.export_task) {
    // An export that is still running matches neither case and stays in place; the task is
    // released once its message has been shown.
    const ActionSlot::Outcome outcome = page.export_task->slot->outcome();
    if (const auto* done = std::get_if<ActionSlot::Done>(&outcome)) {
      state.toasts.push_success(done->text);
      page.export_task.reset();
    } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
      state.toasts.push_failure("Could not export. " + failed->text);
      page.export_task.reset();
    }
  }
  const ActivityView view{.devices = state.session.devices,
                          .devices_version = state.session.devices_version,
                          .member = member,
                          .has_own_id = state.own_id().has_value(),
                          .now_ms = now,
                          .today = local_time_of(now),
                          .height = ImGui::GetContentRegionAvail().y};
  // The page is drawn while the argument is evaluated, so the requests are applied once the
  // drawing is complete and the model does not start or stop reads halfway through it.
  apply_activity_asked(page, draw_activity(page, view), context);
}

// Stops everything tied to the network that was left. The saved cleared mark and the shared links
// are not touched here.
void network_left(ActivityPage& page, PageContext&) {
  page.people_loader.reset();
  page.settings_loader.reset();
  if (page.export_task) {
    page.export_task->task.abort();
  }
  const auto abort = [](auto& started) {
    if (started) {
      started->task.abort();
    }
  };
  // The aborts come before the model is replaced, because the replacement destroys the handles
  // that they go through.
  abort(page.check_task);
  abort(page.keep_task);
  abort(page.model.first_read);
  abort(page.model.older_read);
  abort(page.model.newer_read);
  page.model = ActivityModel{};
  page.export_task.reset();
  page.check_task.reset();
  page.keep_task.reset();
  page.log_check.reset();
  // The heads describe the log of the old network. Kept, they would be passed as expected links to
  // a check in the next one.
  page.heads.clear();
  page.keep_request.reset();
}

// Opens the page on one machine's records. If this device is not in its network or has expired,
// the command has no effect and the current page and filter stay.
void take_command(ActivityPage& page, command::ShowActivityFrom& command, PageContext& context) {
  if (member_in_good_standing(context.state.session)) {
    show_machine_activity(page.model, std::move(command.device));
    context.shown.current = ActivityPage::PAGE;
  }
}

// Takes the same path as above but filters by who acted, not by where it happened.
void take_command(ActivityPage& page, command::ShowActivityWithPeer& command,
                  PageContext& context) {
  if (member_in_good_standing(context.state.session)) {
    show_device_activity(page.model, std::move(command.device));
    context.shown.current = ActivityPage::PAGE;
  }
}

// Sets the same filter as ShowActivityFrom, but asks for the admin role of this device. For other
// roles nothing changes.
void take_command(ActivityPage& page, command::ShowMachineLogs& command, PageContext& context) {
  if (context.state.session.this_device &&
      context.state.session.this_device->role == proto::MemberRole::Admin) {
    show_machine_activity(page.model, std::move(command.device));
    context.shown.current = ActivityPage::PAGE;
  }
}

// The admin counterpart of ShowActivityWithPeer: the filter is set first, so the page already has
// it when it is next drawn.
void take_command(ActivityPage& page, command::ShowDeviceLogs& command, PageContext& context) {
  if (context.state.session.this_device &&
      context.state.session.this_device->role == proto::MemberRole::Admin) {
    show_device_activity(page.model, std::move(command.device));
    context.shown.current = ActivityPage::PAGE;
  }
}

} // namespace quorvel::desktop
