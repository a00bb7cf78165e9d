#include "quorvel/desktop/logs/log_viewer.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/mesh/agent_client/agent_request.h"

#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

constexpr kit::Colour LOG_TEXT_FILL = kit::BG;
constexpr kit::Colour ERROR_BOX_FILL{34, 27, 15, 36};
constexpr float LOG_TEXT_SIZE = 12.0f;

mesh::AgentTarget logs_target(const LogsReach& reach, const crypto::EndpointId& machine) {
  return mesh::AgentTarget{LOGS_CONNECT_LIMIT, reach.node->get(), *reach.key, machine};
}

// A failure as the viewer shows it: the message and its causes on one line.
template <class T> base::Result<T> on_one_line(base::Result<T> outcome) {
  if (!outcome) {
    return base::Error(outcome.error().chain_text(), outcome.error().kind());
  }
  return outcome;
}

void take_delivered_logs(LogViewer& viewer) {
  std::optional<base::Result<FetchedLogs>> fetched = take_typed_outcome(viewer.fetch);
  if (!fetched) {
    return;
  }
  if (!*fetched) {
    viewer.error = fetched->error().message();
    return;
  }
  viewer.files = std::move(**fetched);
  viewer.error.reset();
  viewer.lines.clear();
  for (const proto::LogFile& file : viewer.files) {
    viewer.lines.push_back(split_log_lines(file.text));
  }
}

void take_emptying(LogViewer& viewer, Toasts& toasts) {
  std::optional<base::Result<EmptiedLogs>> emptied = take_typed_outcome(viewer.clearing);
  if (!emptied) {
    return;
  }
  if (!*emptied) {
    toasts.push_failure(
        fmt::format(fmt::runtime(COULD_NOT_CLEAR_LOGS), emptied->error().message()));
    return;
  }
  if (!(*emptied)->failed.empty()) {
    toasts.push_failure(fmt::format(fmt::runtime(SOME_LOGS_NOT_CLEARED), viewer.title,
                                    fmt::join((*emptied)->failed, "; ")));
  } else {
    toasts.push_success(
        fmt::format(fmt::runtime(LOGS_CLEARED), (*emptied)->cleared.size(), viewer.title));
  }
  start_log_fetch(viewer);
}

void keep_selection(LogViewer& viewer) {
  const auto named = [&](const proto::LogFile& file) {
    return viewer.selected && file.name == *viewer.selected;
  };
  if (std::ranges::any_of(viewer.files, named)) {
    return;
  }
  viewer.selected =
      viewer.files.empty() ? std::nullopt : std::optional<std::string>(viewer.files.front().name);
}

// The shown log's lines in a scroll area that keeps to the end while the person stays there;
// only the lines in view are laid out.
void draw_log_text(const proto::LogFile& file, const std::vector<LogLine>& lines,
                   float text_height) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(LOG_TEXT_FILL));
  ImGui::PushStyleColor(ImGuiCol_Border, kit::to_imgui(kit::BORDER));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 7.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  const std::string id = fmt::format("log-text-{}", file.name);
  const float line_height = ImGui::GetTextLineHeightWithSpacing();
  const float content_height =
      std::clamp(line_height * static_cast<float>(std::max<std::size_t>(lines.size(), 1)) + 16,
                 64.0f, text_height);
  ImGui::BeginChild(id.c_str(), ImVec2(0, content_height), true,
                    ImGuiWindowFlags_HorizontalScrollbar);
  const bool at_end =
      ImGui::GetScrollMaxY() <= 0 || ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  {
    const kit::FontChoice font =
        kit::kit_context().fonts().find({kit::FontFamily::Monospace, LOG_TEXT_SIZE});
    ImGui::PushFont(font.font);
    ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::TEXT));
    if (file.text.empty()) {
      ImGui::TextUnformatted(EMPTY_LOG.data(), EMPTY_LOG.data() + EMPTY_LOG.size());
    } else {
      ImGuiListClipper clipper;
      clipper.Begin(static_cast<int>(lines.size()));
      while (clipper.Step()) {
        for (int at = clipper.DisplayStart; at < clipper.DisplayEnd; ++at) {
          const LogLine& line = lines[static_cast<std::size_t>(at)];
          const char* begin = file.text.data() + line.start;
          ImGui::TextUnformatted(begin, begin + line.length);
        }
      }
    }
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  if (at_end) {
    ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

// The failure in amber on a faint amber box behind it, laid out first and filled in after.
void draw_error_box(std::string_view error) {
  const ImVec2 PADDING{12, 8};
  ImDrawList& draw = *ImGui::GetWindowDrawList();
  // A splitter of its own: the dialog around it may have split the list already.
  ImDrawListSplitter layers;
  layers.Split(&draw, 2);
  layers.SetCurrentChannel(&draw, 1);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  const float right = top.x + ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(top.x + PADDING.x, top.y + PADDING.y));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + (right - top.x) - 2 * PADDING.x);
  kit::add_colored_label(fmt::format(fmt::runtime(COULD_NOT_READ_LOGS), error), kit::AMBER);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + PADDING.y;
  layers.SetCurrentChannel(&draw, 0);
  draw.AddRectFilled(top, ImVec2(right, bottom), kit::to_imgui(ERROR_BOX_FILL), 7.0f);
  layers.Merge(&draw);
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(right - top.x, bottom - top.y));
}

// The row under the log; true when "Close" was pressed.
bool draw_log_viewer_buttons(LogViewer& viewer, const proto::LogFile* shown) {
  if (kit::add_enabled_button(!viewer.fetch.has_value(), kit::IconKind::Refresh, LOAD_LOGS_AGAIN,
                              kit::SECONDARY_BUTTON)
          .clicked) {
    start_log_fetch(viewer);
  }
  if (shown != nullptr) {
    ImGui::SameLine();
    if (kit::add_filled_button(kit::IconKind::Copy, COPY_LOG, kit::SECONDARY_BUTTON).clicked) {
      ImGui::SetClipboardText(
          fmt::format("{} ({})\n{}", shown->name, shown->path, shown->text).c_str());
    }
  }
  ImGui::SameLine();
  const bool closed =
      kit::add_filled_button(kit::NO_ICON, CLOSE_LOGS, kit::SECONDARY_BUTTON).clicked;
  if (viewer.may_clear) {
    ImGui::SameLine();
    if (!viewer.confirming) {
      viewer.confirming =
          kit::add_enabled_button(!viewer.clearing.has_value(), kit::IconKind::Trash, CLEAR_LOGS,
                                  kit::SECONDARY_BUTTON)
              .clicked;
    } else if (kit::add_filled_button(kit::IconKind::Trash, CONFIRM_CLEAR_LOGS, kit::DANGER_BUTTON)
                   .clicked) {
      viewer.confirming = false;
      start_log_clear(viewer);
    }
  }
  return closed;
}

} // namespace

LogViewer::LogViewer(LogViewer&& other) noexcept
    : title(std::move(other.title)), files(std::move(other.files)), lines(std::move(other.lines)),
      error(std::move(other.error)), selected(std::move(other.selected)),
      source(std::move(other.source)), fetch(std::exchange(other.fetch, std::nullopt)),
      clearing(std::exchange(other.clearing, std::nullopt)), may_clear(other.may_clear),
      confirming(other.confirming), reach(std::move(other.reach)) {}

LogViewer& LogViewer::operator=(LogViewer&& other) noexcept {
  if (this != &other) {
    if (fetch) {
      fetch->task.abort();
    }
    if (clearing) {
      clearing->task.abort();
    }
    title = std::move(other.title);
    files = std::move(other.files);
    lines = std::move(other.lines);
    error = std::move(other.error);
    selected = std::move(other.selected);
    source = std::move(other.source);
    fetch = std::exchange(other.fetch, std::nullopt);
    clearing = std::exchange(other.clearing, std::nullopt);
    may_clear = other.may_clear;
    confirming = other.confirming;
    reach = std::move(other.reach);
  }
  return *this;
}

LogViewer::~LogViewer() {
  if (fetch) {
    fetch->task.abort();
  }
  if (clearing) {
    clearing->task.abort();
  }
}

LogViewer open_app_log_viewer(LogsReach reach, std::filesystem::path current_log) {
  LogViewer viewer;
  viewer.title = std::string(THIS_COMPUTER_LOGS);
  viewer.source = ThisAppLogs{std::move(current_log)};
  viewer.may_clear = true;
  viewer.reach = std::move(reach);
  start_log_fetch(viewer);
  return viewer;
}

LogViewer open_machine_log_viewer(LogsReach reach, std::string name, crypto::EndpointId machine,
                                  bool may_clear) {
  LogViewer viewer;
  viewer.title = std::move(name);
  viewer.source = RemoteMachineLogs{machine};
  viewer.may_clear = may_clear;
  viewer.reach = std::move(reach);
  start_log_fetch(viewer);
  return viewer;
}

void start_log_fetch(LogViewer& viewer) {
  const auto* app = std::get_if<ThisAppLogs>(&viewer.source);
  asio::awaitable<base::Result<FetchedLogs>> action =
      app != nullptr ? read_app_logs(viewer.reach.blocking, list_app_log_files(app->current_log))
                     : fetch_machine_logs(logs_target(
                           viewer.reach, std::get<RemoteMachineLogs>(viewer.source).machine));
  replace_typed_action(viewer.fetch, start_typed_action(viewer.reach.runtime, std::move(action),
                                                        viewer.reach.repaint));
}

void start_log_clear(LogViewer& viewer) {
  const auto* app = std::get_if<ThisAppLogs>(&viewer.source);
  asio::awaitable<base::Result<EmptiedLogs>> action =
      app != nullptr ? clear_app_logs(viewer.reach.blocking, list_app_log_files(app->current_log))
                     : clear_machine_logs(logs_target(
                           viewer.reach, std::get<RemoteMachineLogs>(viewer.source).machine));
  replace_typed_action(viewer.clearing, start_typed_action(viewer.reach.runtime, std::move(action),
                                                           viewer.reach.repaint));
}

bool show_machine_logs_panel(LogViewer& viewer, Toasts& toasts) {
  take_delivered_logs(viewer);
  take_emptying(viewer, toasts);
  keep_selection(viewer);
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  const float text_height = std::max(screen.y - 330, 160.0f);
  const float width = std::min(std::max(screen.x - 120, 480.0f), 1100.0f);
  bool closed = false;
  const bool open = kit::show_modal_dialog(
      "machine-logs", fmt::format(fmt::runtime(LOGS_TITLE), viewer.title), width,
      [&] { closed = draw_log_viewer_contents(viewer, width, text_height); });
  return open && !closed;
}

bool draw_log_viewer_contents(LogViewer& viewer, float width, float text_height) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  kit::add_muted_text(std::holds_alternative<ThisAppLogs>(viewer.source) ? APP_LOGS_NOTE
                                                                         : MACHINE_LOGS_NOTE);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(ImVec2(0, 6));
  if (viewer.error) {
    draw_error_box(*viewer.error);
  }
  if (viewer.files.empty()) {
    kit::add_muted_text(viewer.fetch ? ASKING_FOR_LOGS : NO_LOGS_YET);
  }
  const proto::LogFile* shown = nullptr;
  const std::vector<LogLine>* shown_lines = nullptr;
  for (std::size_t at = 0; at < viewer.files.size(); ++at) {
    const proto::LogFile& file = viewer.files[at];
    const bool is_selected = viewer.selected && *viewer.selected == file.name;
    if (at > 0) {
      ImGui::SameLine();
    }
    const ImGuiID id = ImGui::GetID(file.name.c_str());
    ImGui::PushID(static_cast<int>(id));
    const ImVec2 size = ImGui::CalcTextSize(file.name.c_str());
    if (ImGui::Selectable(file.name.c_str(), is_selected, ImGuiSelectableFlags_DontClosePopups,
                          size)) {
      viewer.selected = file.name;
    }
    ImGui::PopID();
    if (is_selected) {
      shown = &file;
      shown_lines = &viewer.lines[at];
    }
  }
  if (shown != nullptr) {
    ImGui::Dummy(ImVec2(0, 4));
    kit::add_muted_text(describe_log_file(*shown));
    draw_log_text(*shown, *shown_lines, text_height);
  }
  ImGui::Dummy(ImVec2(0, 8));
  const bool closed = draw_log_viewer_buttons(viewer, shown);
  if (viewer.confirming) {
    kit::add_colored_label(fmt::format(fmt::runtime(CLEAR_LOGS_QUESTION), viewer.title),
                           kit::AMBER);
  }
  return closed;
}

asio::awaitable<base::Result<FetchedLogs>> fetch_machine_logs(mesh::AgentTarget target) {
  base::Result<proto::AgentReply> reply = co_await mesh::ask_agent_once(
      std::move(target), proto::AgentCommand{proto::AgentCommand::Logs{LOG_LINES_SHOWN}});
  if (!reply) {
    co_return on_one_line(base::Result<FetchedLogs>(std::move(reply.error())));
  }
  if (auto* logs = std::get_if<proto::AgentReply::Logs>(&reply->value)) {
    co_return std::move(logs->files);
  }
  if (auto* error = std::get_if<proto::AgentReply::Error>(&reply->value)) {
    co_return on_one_line(base::Result<FetchedLogs>(error->to_error()));
  }
  co_return on_one_line(base::Result<FetchedLogs>(mesh::unexpected_agent_response(*reply)));
}

asio::awaitable<base::Result<EmptiedLogs>> clear_machine_logs(mesh::AgentTarget target) {
  base::Result<proto::AgentReply> reply = co_await mesh::ask_agent_once(
      std::move(target), proto::AgentCommand{proto::AgentCommand::ClearLogs{}});
  std::optional<base::Error> failure;
  if (!reply) {
    failure = std::move(reply.error());
  } else if (auto* cleared = std::get_if<proto::AgentReply::LogsCleared>(&reply->value)) {
    co_return EmptiedLogs{std::move(cleared->cleared), std::move(cleared->failed)};
  } else if (auto* error = std::get_if<proto::AgentReply::Error>(&reply->value)) {
    failure = error->to_error();
  } else {
    failure = mesh::unexpected_agent_response(*reply);
  }
  if (failure->message() == mesh::AGENT_TOO_OLD_TEXT) {
    co_return base::Error(std::string(AGENT_TOO_OLD_TO_CLEAR), failure->kind());
  }
  co_return on_one_line(base::Result<EmptiedLogs>(std::move(*failure)));
}

asio::awaitable<base::Result<FetchedLogs>> read_app_logs(asio::any_io_executor blocking,
                                                         std::vector<sys::LogFile> logs) {
  auto read = [logs = std::move(logs)] {
    return read_log_entries(logs, LOG_LINES_SHOWN);
  };
  co_return co_await base::run_blocking(std::move(blocking), std::move(read));
}

asio::awaitable<base::Result<EmptiedLogs>> clear_app_logs(asio::any_io_executor blocking,
                                                          std::vector<sys::LogFile> logs) {
  auto empty = [logs = std::move(logs)] {
    return sys::empty_files(logs);
  };
  co_return co_await base::run_blocking(std::move(blocking), std::move(empty));
}

} // namespace quorvel::desktop
