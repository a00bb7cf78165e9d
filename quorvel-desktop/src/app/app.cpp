#include "quorvel/desktop/app/app.h"

#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/network_service/leave_network_service.h"
#include "quorvel/desktop/ports/ports_file.h"
#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/session/session_steps.h"

#include "quorvel/mesh/joining/join_network.h"

#include "quorvel/mesh/report/report_context.h"

#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <utility>

namespace quorvel::desktop {

namespace {

const base::log::Logger& app_logger() {
  static const base::log::Logger logger{"quorvel::app"};
  return logger;
}

const base::log::Logger& presence_logger() {
  static const base::log::Logger logger{"quorvel::app::presence"};
  return logger;
}

std::string_view trim_white_space(std::string_view text) {
  // Unicode white space as a person pastes it: ASCII, no-break and ideographic spaces.
  constexpr std::string_view MULTI_BYTE[] = {"\u00a0", "\u2000", "\u2001", "\u2002", "\u2003",
                                             "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                             "\u2009", "\u200a", "\u2028", "\u2029", "\u202f",
                                             "\u205f", "\u3000", "\u0085", "\u1680"};
  auto trim_front = [&](std::string_view& rest) {
    if (!rest.empty() &&
        std::string_view(" \t\r\n\v\f").find(rest.front()) != std::string_view::npos) {
      rest.remove_prefix(1);
      return true;
    }
    for (std::string_view space : MULTI_BYTE) {
      if (rest.starts_with(space)) {
        rest.remove_prefix(space.size());
        return true;
      }
    }
    return false;
  };
  auto trim_back = [&](std::string_view& rest) {
    if (!rest.empty() &&
        std::string_view(" \t\r\n\v\f").find(rest.back()) != std::string_view::npos) {
      rest.remove_suffix(1);
      return true;
    }
    for (std::string_view space : MULTI_BYTE) {
      if (rest.ends_with(space)) {
        rest.remove_suffix(space.size());
        return true;
      }
    }
    return false;
  };
  while (trim_front(text)) {
  }
  while (trim_back(text)) {
  }
  return text;
}

} // namespace

std::unique_ptr<App> App::create(AppLaunch launch, RepaintRequest repaint) {
  return std::unique_ptr<App>(new App(std::move(launch), std::move(repaint)));
}

App::App(AppLaunch launch, RepaintRequest repaint)
    : runtime_(launch.runtime), authorities_(std::move(launch.authorities)),
      steps_(std::move(launch.steps)), channel_(std::make_shared<AppChannel>(repaint)),
      session_(std::make_unique<NetworkSession>(launch.runtime,
                                                SessionContext{
                                                    .state_folder = launch.folders.state,
                                                    .node_handle = launch.node,
                                                    .state = nullptr,
                                                    .repaint = repaint,
                                                    .key = launch.key,
                                                    .keeper_files = launch.keeper_files,
                                                    .new_network_flag = nullptr,
                                                    .jitter = nullptr,
                                                })),
      state_{
          .runtime = launch.runtime,
          .repaint = repaint,
          .node = launch.node,
          .session = session_->snapshot(),
          .has_tray = false,
          .start_at_sign_in = false,
          .prefs = std::move(launch.prefs),
          .here = HereCache(device_name_and_version(), launch.here_places),
          .folders = launch.folders,
          .events = channel_,
          .commands = {},
          .toasts = {},
      },
      services_(std::make_unique<AppServices>(std::move(launch.services),
                                              AppServiceContext{
                                                  .folders = launch.folders,
                                                  .location = launch.location,
                                                  .key = launch.key,
                                                  .keeper_files = launch.keeper_files,
                                              },
                                              state_)) {
  if (base::Result<std::vector<Host>> hosts = read_hosts_file(state_.folders.settings); hosts) {
    saved_machines_ = std::move(*hosts);
  } else {
    state_.toasts.push_failure(
        fmt::format(fmt::runtime(SAVED_MACHINES_UNREADABLE_FORMAT), hosts.error().chain_text()));
  }
  ports::PortsRead ports = ports::read_ports_file(state_.folders.settings);
  ports_.entries = std::move(ports.entries);
  if (ports.problem) {
    state_.toasts.push_failure(std::move(*ports.problem));
  }
  terminals_.font_size = read_terminal_font_size(state_.folders.settings);
  for (const std::string& text : launch.open) {
    base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(text);
    if (!id) {
      state_.toasts.push_failure(id.error().chain_text());
      continue;
    }
    open_terminal_tab(terminals_, title_for_id_text(text), *id, std::nullopt);
  }
  if (launch.page) {
    page_ = *launch.page;
  } else if (!launch.open.empty()) {
    page_ = Page::Terminals;
  }
  pages_chosen_ = !launch.open.empty() || !saved_machines_.empty();
  welcome_ = new_welcome_state(session_->service_ticket().has_value(), launch.here_places());
  presence_.hidden = launch.hidden;
}

App::~App() {
  channel_->close();
  session_->abort_session_task();
}

std::string App::title_for_id_text(const std::string& text) const {
  for (const Host& host : saved_machines_) {
    if (host.endpoint == text) {
      return host.name;
    }
  }
  return kit::shorten_id_text(text);
}

bool App::welcome_shown() const {
  if (pages_chosen_) {
    return false;
  }
  const bool member_phase =
      std::holds_alternative<SessionPhase::Connecting>(state_.session.phase.value) ||
      std::holds_alternative<SessionPhase::Connected>(state_.session.phase.value) ||
      std::holds_alternative<SessionPhase::Reconnecting>(state_.session.phase.value);
  const bool has_access = !state_.session.this_device ||
                          state_.session.this_device->status == proto::DeviceStatus::Active;
  return !(member_phase && has_access);
}

void App::run_logic() {
  state_.session = session_->snapshot();
  state_.toasts.expire(std::chrono::steady_clock::now());
  for (AppEvent& event : channel_->take_all()) {
    handle_event(std::move(event));
  }
  handle_app_commands();
  if (reported_page_ != page_) {
    reported_page_ = page_;
    mesh::report::set_doing(std::string(page_title(page_)));
  }
  services_->run_logic(state_, presence_.hidden);
  if (steps_.logic) {
    steps_.logic(*this);
  }
}

void App::show_window() {
  if (presence_.hidden) {
    presence_logger().info("the window comes back");
  }
  presence_.hidden = false;
  presence_.show_requested = true;
}

void App::close_requested() {
  presence_.quitting = true;
}

void App::handle_event(AppEvent event) {
  std::visit(base::Overloaded{
                 [&](app_event::Show) { show_window(); },
                 [&](app_event::CommandLine) { show_window(); },
                 [&](app_event::ShowPage line) {
                   state_.commands.push_back(command::ShowPage{line.page});
                   show_window();
                 },
                 [&](app_event::Open& line) {
                   base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(line.text);
                   if (id) {
                     state_.commands.push_back(
                         command::OpenTerminal{title_for_id_text(line.text), std::nullopt, *id});
                   } else {
                     state_.toasts.push_failure(id.error().chain_text());
                   }
                   show_window();
                 },
                 [&](app_event::Quit) {
                   presence_.quitting = true;
                   if (state_.repaint) {
                     state_.repaint();
                   }
                 },
                 [&](app_event::Tray tray) {
                   // The other tray actions come with the tray.
                   if (tray.action == TRAY_SHOW_MACHINES) {
                     state_.commands.push_back(command::ShowPage{Page::Machines});
                     show_window();
                   }
                 },
             },
             event);
}

void App::handle_app_commands() {
  AppCommands commands = std::exchange(state_.commands, {});
  for (AppCommand& command : commands) {
    handle_command(std::move(command));
  }
}

void App::handle_command(AppCommand command) {
  // Whether this device is in its network and not expired, for the activity views.
  auto member_in_good_standing = [&] {
    return state_.session.this_device &&
           state_.session.this_device->status != proto::DeviceStatus::Expired;
  };
  auto show_activity = [&](ActivityFilter filter) {
    activity_.filter = std::move(filter);
    activity_.loaded.reset();
    page_ = Page::Activity;
  };
  std::visit(
      base::Overloaded{
          [&](command::ShowPage& c) {
            page_ = c.page;
            pages_chosen_ = true;
          },
          [&](command::ShowNetworkTab& c) {
            page_ = Page::Network;
            network_tab_ = c.tab;
            pages_chosen_ = true;
          },
          [&](command::OpenTerminal& c) {
            open_terminal_tab(terminals_, std::move(c.title), c.machine, std::move(c.run_as));
            page_ = Page::Terminals;
          },
          [&](command::OpenScreen& c) {
            open_machine_screen_view(screens_, state_, std::move(c.title), c.machine);
            page_ = Page::Screens;
          },
          [&](command::OpenFiles& c) {
            open_files_for_machine(files_, std::move(c.title), c.machine);
            page_ = Page::Files;
          },
          [&](command::AddPortFor& c) {
            begin_port_for_machine(ports_, c.machine);
            page_ = Page::Ports;
          },
          [&](command::ShowActivityFrom& c) {
            if (member_in_good_standing()) {
              show_activity(ActivityFilter{.source = std::move(c.device)});
            }
          },
          [&](command::ShowActivityWithPeer& c) {
            if (member_in_good_standing()) {
              show_activity(ActivityFilter{.peer = std::move(c.device)});
            }
          },
          [&](command::JoinWithTicket& c) { join_with_pasted_ticket(c.text); },
          [&](command::EmailSignIn& c) { start_email_sign_in(*session_, std::move(c.email)); },
          [&](command::EmailCode& c) { submit_email_code(*session_, std::move(c.code)); },
          [&](command::StartOver&) { start_over(*session_); },
          [&](command::AddMachine&) {
            page_ = Page::Network;
            network_tab_ = NetworkTab::ThisComputer;
            network_.add_machine_request = true;
          },
          [&](command::AdminsLost&) { recovery_.emplace(); },
          [&](command::LeaveNetwork&) { leave_network(); },
          [&](command::Quit&) {
            // The same road as a quit from another start.
            channel_->send(app_event::Quit{});
          },
      },
      command);
}

void App::join_with_pasted_ticket(const std::string& text) {
  const std::string_view trimmed = trim_white_space(text);
  const auto fail = [&](const base::Error& error) {
    session_->context().state->publish_phase(
        SessionPhase{SessionPhase::JoinFailed{error.chain_text()}});
  };
  if (trimmed.empty()) {
    fail(base::Error(std::string(PASTE_A_TICKET), base::ErrorKind::InvalidInput));
    return;
  }
  // A control plane id and a join key come as two words.
  std::optional<std::string_view> key;
  std::string_view first = trimmed;
  if (const std::size_t space = trimmed.find_first_of(" \t\r\n"); space != std::string_view::npos) {
    first = trimmed.substr(0, space);
    key = trim_white_space(trimmed.substr(space + 1));
  }
  base::Result<proto::JoinTicket> ticket = mesh::parse_join_key_text(first, key);
  if (!ticket) {
    fail(ticket.error());
    return;
  }
  start_join(*session_, std::move(*ticket));
}

void App::leave_network() {
  state_.prefs.private_network.reset();
  // Read before leaving forgets the network; the job runs on by itself.
  if (const std::optional<crypto::EndpointId> control = session_->snapshot().control_id) {
    boost::asio::co_spawn(runtime_, leave_network_service(*control), boost::asio::detached);
  }
  if (base::Result<void> left = leave_network_session(*session_, authorities_); !left) {
    state_.toasts.push_failure(left.error().chain_text());
  }
  const auto kept = collect_valid_endpoint_ids(saved_machines_);
  std::erase_if(ports_.entries, [&](const ports::OpenPortEntry& entry) {
    return std::none_of(kept.begin(), kept.end(), [&](const auto& saved) {
      return saved.first.to_string() == entry.endpoint;
    });
  });
  save_ports_file();
  devices_.devices.clear();
  reset_files_page(files_);
  pages_chosen_ = false;
  page_ = Page::Machines;
  app_logger().info("this device left its network");
}

void App::save_ports_file() {
  if (base::Result<void> saved = ports::write_ports_file(state_.folders.settings, ports_.entries);
      !saved) {
    state_.toasts.push_failure(
        fmt::format(fmt::runtime(ports::PORTS_UNSAVED_FORMAT), saved.error().chain_text()));
  }
}

void App::draw_frame() {
  if (welcome_shown()) {
    draw_welcome_not_in_build();
  } else {
    draw_page_not_in_build(page_);
  }
  std::vector<std::string> saved_names;
  saved_names.reserve(saved_machines_.size());
  for (const Host& host : saved_machines_) {
    saved_names.push_back(host.name);
  }
  services_->draw_dialogs(state_, saved_names);
  if (steps_.dialogs) {
    steps_.dialogs(*this);
  }
  handle_app_commands();
  draw_toasts();
}

void App::draw_toasts() {
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  float bottom = viewport.WorkPos.y + viewport.WorkSize.y - 18;
  ImDrawList& painter = *ImGui::GetForegroundDrawList();
  for (auto it = state_.toasts.shown().rbegin(); it != state_.toasts.shown().rend(); ++it) {
    const ImVec2 size = ImGui::CalcTextSize(it->text.c_str(), nullptr, false, 420);
    const ImVec2 max(viewport.WorkPos.x + viewport.WorkSize.x - 18, bottom);
    const ImVec2 min(max.x - size.x - 24, max.y - size.y - 16);
    painter.AddRectFilled(min, max, kit::to_imgui(kit::PANEL), 7);
    painter.AddRect(min, max, kit::to_imgui(it->colour), 7);
    painter.AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(min.x + 12, min.y + 8),
                    kit::to_imgui(it->colour), it->text.c_str(), nullptr, 420);
    bottom = min.y - 8;
  }
}

} // namespace quorvel::desktop
