/*
 * Ties the session, the pages, the tray and the window's presence together into one application
 * that advances frame by frame. run_logic does the work that must go on while the window is
 * hidden: it takes a fresh session snapshot, handles events from the channel, keeps the tray and
 * settles the pages. draw_frame draws from that state. Events come in through the channel, while
 * pages and tray actions queue commands in the shared state, which handle_app_commands carries out
 * after the logic and again after drawing. Quitting is a flag in the presence, not an immediate
 * exit.
 */
#include "quorvel/desktop/app/app.h"

#include "quorvel/desktop/app/help_window.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/network_page/network_page.h"
#include "quorvel/desktop/network_service/leave_network_service.h"
#include "quorvel/desktop/private_network/private_section.h"
#include "quorvel/desktop/rail/page_rail.h"
#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/session/join_failure.h"
#include "quorvel/desktop/session/session_steps.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/mesh/joining/join_network.h"

#include "quorvel/mesh/report/report_context.h"

#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/utf8_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <future>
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

// Leaving the network takes this computer's network service along when it is in the same one;
// nobody waits for it.
boost::asio::awaitable<base::Result<void>> leave_service_too(crypto::EndpointId control) {
  // A named place: GCC 12 frees the parts of a temporary made in a co_await expression twice
  // when the coroutine it is handed to ends.
  NetworkServicePlace place;
  co_await leave_network_service(control, std::move(place));
  co_return base::ok();
}

} // namespace

std::unique_ptr<App> App::create(AppLaunch launch, RepaintRequest repaint) {
  return std::unique_ptr<App>(new App(std::move(launch), std::move(repaint)));
}

App::App(AppLaunch launch, RepaintRequest repaint)
    : runtime_(launch.runtime), clock_(*launch.services.clock),
      desktop_loop_(launch.services.desktop_loop), tray_folder_(std::move(launch.tray_folder)),
      authorities_(std::move(launch.authorities)), steps_(std::move(launch.steps)),
      channel_(std::make_shared<AppChannel>(repaint)),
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
          .preferences = std::move(launch.preferences),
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
  // A file that cannot be read does not stop the start: the list of saved machines stays empty and
  // a toast says why.
  if (base::Result<std::vector<Host>> hosts = read_hosts_file(state_.folders.settings); hosts) {
    saved_machines_ = std::move(*hosts);
  } else {
    state_.toasts.push_failure(
        fmt::format(fmt::runtime(SAVED_MACHINES_UNREADABLE_FORMAT), hosts.error().chain_text()));
  }
  pages_.get<TerminalsPage>().start_shell =
      mesh_pane_shells(launch.runtime, launch.node, launch.key, repaint, clock_);
  // Without a node and a key the page is left without its forwarding; the askers below need the
  // keeper files as well.
  if (launch.node && launch.key) {
    pages_.get<PortsPage>().forwarding =
        ports::node_port_forwarding(launch.node, launch.key, launch.folders.state,
                                    launch.keeper_files, launch.background_tasks);
  }
  pages_.get<DevicesPage>().links = mesh_device_links(launch.node, launch.key);
  if (launch.node && launch.key && launch.keeper_files) {
    pages_.get<PeoplePage>().links->asker =
        membership_admin_asker(launch.node, launch.key, launch.folders.state, *launch.keeper_files);
    pages_.get<ActivityPage>().links->asker =
        membership_admin_asker(launch.node, launch.key, launch.folders.state, *launch.keeper_files);
    pages_.get<AccessPage>().links->asker =
        membership_admin_asker(launch.node, launch.key, launch.folders.state, *launch.keeper_files);
  }
  pages_.get<FilesPage>().links.key = launch.key;
  pages_.get<FilesPage>().links.clock = &clock_;
  pages_.get<FilesPage>().links.choosers = native_file_choosers(desktop_loop_);
  PageContext context = page_context();
  read_pages_files(pages_, context);
  // One bad id costs only itself: it raises a toast and the remaining ones still open. The saved
  // machines must have been read by now, since the titles come from them.
  for (const std::string& text : launch.open) {
    base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(text);
    if (!id) {
      state_.toasts.push_failure(id.error().chain_text());
      continue;
    }
    handle_command(command::OpenTerminal{title_for_id_text(text), std::nullopt, *id});
  }
  // A page named at launch wins over the terminals page that opened ids would otherwise bring up.
  if (launch.page) {
    pages_.shown.current = *launch.page;
  } else if (!launch.open.empty()) {
    pages_.shown.current = Page::Terminals;
  }
  pages_.shown.chosen = !launch.open.empty() || !saved_machines_.empty();
  pages_.welcome.state =
      new_welcome_state(session_->service_ticket().has_value(), launch.here_places());
  presence_.hidden = launch.hidden;
  presence_.recentre_on_show = launch.hidden;
  // The window is made off screen; the first frame makes it invisible as well.
  presence_.window_command_frames = launch.hidden ? 1 : 0;
}

// The channel closes first, so the tray's callback, which holds its own share of the channel,
// finds it closed rather than gone.
App::~App() {
  channel_->close();
  session_->abort_session_task();
}

// Gives the name of a saved machine whose endpoint text is exactly the same, or else a shortened
// form of the id.
std::string App::title_for_id_text(const std::string& text) const {
  for (const Host& host : saved_machines_) {
    if (host.endpoint == text) {
      return host.name;
    }
  }
  return kit::shorten_id_text(text);
}

bool App::welcome_shown() const {
  return desktop::welcome_shown(pages_.shown, state_.session);
}

// Built anew for each use, because it carries the number of the current frame. The session's
// context must hold a key by then, as its id is read here.
PageContext App::page_context() {
  return PageContext{
      .state = state_,
      .shown = pages_.shown,
      .saved_machines = saved_machines_,
      .device_id = session_->context().key->id(),
      .frame = frame_,
      .create_invite = services_->invite_maker(state_),
      .rules_asker = services_->rules_asker_maker(state_),
      .device_key = session_->context().key,
      .own_updates = services_->own_updates(),
  };
}

// The order matters: events come before the tray so that their effect reaches its menu, and the
// tray comes before the check for a hidden window, which relies on whether a tray is available.
void App::run_logic() {
  // Delays count for one pass only. Whoever still needs a wake-up asks again below.
  logic_repaint_after_.reset();
  ++frame_;
  state_.session = session_->snapshot();
  state_.toasts.expire(std::chrono::steady_clock::now());
  for (AppEvent& event : channel_->take_all()) {
    handle_event(std::move(event));
    // What the event changed shows in the menu of this frame, and a tray that failed is
    // tried once more.
    tray_facts_.reset();
  }
  // Taking the flag and clearing it in one go makes each request count once; while the application
  // is quitting it is dropped.
  if (std::exchange(close_asked_, false) && !presence_.quitting) {
    handle_close_request();
  }
  keep_tray_up();
  announce_machine_changes();
  bring_back_without_tray();
  send_window_commands();
  if (const auto shown = newly_shown_page(pages_)) {
    mesh::report::set_doing(std::string(page_title(*shown)));
  }
  services_->run_logic(state_, presence_.hidden);
  if (steps_.logic) {
    steps_.logic(*this);
  }
  // Runs after the services and the extra step, so commands they queued take effect before the
  // pages are settled.
  handle_app_commands();
  // Here rather than in the drawing: a hidden window draws nothing, and what the pages keep up
  // (the forwarded ports) runs on.
  PageContext context = page_context();
  settle_pages(pages_, context);
  if (take_pages_attention(pages_)) {
    show_window_now();
  }
  if (auto after = take_pages_repaint_after(pages_)) {
    repaint_after(*after);
  }
  // Without this a toast would stay on screen past its time whenever no input causes a new frame.
  if (auto expiry = state_.toasts.time_to_next_expiry(std::chrono::steady_clock::now())) {
    repaint_after(*expiry);
  }
}

// Keeps the shortest delay asked for in this pass: after 5 s and then 2 s it holds 2 s, and a
// later 3 s changes nothing.
void App::repaint_after(std::chrono::steady_clock::duration delay) {
  if (!logic_repaint_after_ || delay < *logic_repaint_after_) {
    logic_repaint_after_ = delay;
  }
}

void App::show_window_now() {
  show_window(presence_);
}

void App::close_requested() {
  // Only noted here; run_logic decides what the close means.
  close_asked_ = true;
}

void App::use_terminal_glyphs(TerminalGlyphs* glyphs) {
  pages_.get<TerminalsPage>().glyphs = glyphs;
}

void App::use_screen_window(ScreenWindow* window) {
  pages_.get<ScreensPage>().window = window;
}

// Blocks the calling thread until the endpoint has closed or the limit has passed. The closing
// itself runs on the runtime, which must therefore still be working, and the state must hold a
// node.
void App::close_network_on_exit() {
  std::future<void> closed = boost::asio::co_spawn(
      runtime_, mesh::close_mesh_endpoint(state_.node->get().endpoint, clock_),
      boost::asio::use_future);
  if (closed.wait_for(EXIT_CLOSE_LIMIT) == std::future_status::ready) {
    app_logger().info("closed the connections to the network");
  } else {
    app_logger().warn("the connections to the network did not close within {} s; quitting anyway",
                      EXIT_CLOSE_LIMIT.count());
  }
}

// Raises the flag and asks for a frame, since with a hidden window there may be no input to cause
// one.
void App::quit() {
  presence_.quitting = true;
  if (state_.repaint) {
    state_.repaint();
  }
}

std::optional<std::string> App::work_that_would_stop() const {
  const FilesPage& files = pages_.get<FilesPage>();
  return describe_work_that_would_stop(
      RunningWork{.unsaved_file = unsaved_edit(files),
                  .shell_machines = running_shell_machines(pages_.get<TerminalsPage>()),
                  .transfers = transfers_not_ended(files)});
}

// Turns the window's close into hiding, a question or quitting, by the preferences, the tray and
// the work still running. Both questions bring the window up, as a hidden one could not show them.
void App::handle_close_request() {
  const std::optional<std::string> work = work_that_would_stop();
  switch (
      decide_close(state_.preferences.prefs, state_.preferences.tray_available, work.has_value())) {
  case CloseDecision::HideToTray:
    hide_window(presence_);
    return;
  case CloseDecision::AskKeepRunning:
    presence_.question = LeaveQuestion::KeepRunning;
    show_window_now();
    return;
  case CloseDecision::ConfirmQuit:
    presence_.question = LeaveQuestion::ConfirmQuit;
    show_window_now();
    return;
  case CloseDecision::Quit:
    presence_.quitting = true;
    return;
  }
}

void App::write_preferences() {
  if (base::Result<void> written =
          write_preferences_file(state_.preferences.prefs, state_.preferences.folder);
      !written) {
    state_.toasts.push_failure(
        std::move(written).error().context("{}", SETTINGS_NOT_SAVED).chain_text());
    // A toast is drawn inside the window, so a hidden window has to come up for the failure to be
    // seen.
    show_window_now();
  }
}

void App::zoom_text(ZoomKey key) {
  Prefs& prefs = state_.preferences.prefs;
  const std::uint16_t size = zoomed_text_size(prefs.text_size, key);
  // A key press that leaves the size as it was does not write the file.
  if (size != prefs.text_size) {
    prefs.text_size = size;
    write_preferences();
  }
}

// Gathers what the menu is built from into one value that can be compared with the last one.
// Something the menu shows but this leaves out would not refresh the menu when it changes.
TrayMenuFacts App::tray_facts() const {
  const SessionState& session = state_.session;
  std::vector<TrayHost> hosts;
  for (auto& [id, name] : collect_valid_endpoint_ids(saved_machines_)) {
    hosts.push_back(TrayHost{id, name});
  }
  const std::optional<ip::ExitReport>& exit =
      pages_.get<NetworkPage>().this_computer.private_network.exit_state;
  return TrayMenuFacts{
      .phase = session.phase,
      .network_name = session.network_name,
      .device_name = session.device_name,
      .machines = tray_machines(session, state_.own_id()),
      .hosts = std::move(hosts),
      .exit_choices = exit ? build_exit_choices(*exit) : std::vector<ExitChoice>{},
      .exit_in_use = exit ? exit->choice : std::string(),
      .start_at_sign_in = state_.preferences.start_at_sign_in,
      .tray_available = state_.preferences.tray_available,
      .keep_running = state_.preferences.prefs.keep_running,
      .notify = state_.preferences.prefs.notify,
  };
}

// Makes the tray, refreshes its menu when the facts change and lets go of a tray that failed.
// Empty tray_facts_ means that a tray may be tried; once they are stored, a missing tray is not
// tried again until an event clears them.
void App::keep_tray_up() {
  if (tray_) {
    if (std::optional<std::string> failure = tray_->failure()) {
      presence_logger().info("no tray icon: {}", *failure);
      tray_.reset();
    }
  }
  // Two different answers: has_tray asks the tray itself, while tray_available below also counts
  // one that is still starting or about to be tried.
  state_.has_tray = tray_ && tray_->has_tray();
  // A tray counts as there until it failed: a close hides while the item is still starting.
  state_.preferences.tray_available = tray_ != nullptr || !tray_facts_;
  TrayMenuFacts facts = tray_facts();
  // In most frames nothing has changed, and the menu is neither built nor sent again.
  if (tray_facts_ && *tray_facts_ == facts) {
    return;
  }
  TrayMenu menu = build_tray_menu(facts);
  if (tray_) {
    tray_->update(menu);
  } else if (!tray_facts_) {
    base::Result<std::unique_ptr<TrayIcon>> created =
        desktop_loop_ && tray_folder_ ? TrayIcon::create(
                                            desktop_loop_, *tray_folder_, menu,
                                            [events = channel_](TrayAction action) {
                                              events->send(app_event::Tray{std::move(action)});
                                            },
                                            state_.repaint)
                                      : base::Result<std::unique_ptr<TrayIcon>>(
                                            base::Error("the desktop's loop did not start"));
    if (created) {
      tray_ = std::move(*created);
    } else {
      presence_logger().info("no tray icon: {}", created.error().chain_text());
      state_.preferences.tray_available = false;
      // Corrected in the facts as well, so the stored ones equal those of the next frame.
      // Otherwise that frame would see a difference and build the menu again.
      facts.tray_available = false;
      menu = build_tray_menu(facts);
    }
  }
  tray_facts_ = std::move(facts);
  tray_menu_ = std::move(menu);
}

void App::announce_machine_changes() {
  if (!state_.preferences.prefs.notify) {
    // Forgets what was known, so that turning notices on later does not announce changes against
    // an old picture.
    machine_memory_.clear();
    return;
  }
  if (!state_.session.phase.is_connected()) {
    // While disconnected the memory is kept as it is and nothing is compared.
    return;
  }
  const std::vector<MachineStatus> machines = machine_statuses(state_.session, state_.own_id());
  // Called even when there is no notifier, which keeps the memory current.
  MachineNotices notices = check_machine_status_changes(machine_memory_, clock_.now(), machines);
  if (DesktopNotifier* notifier = services_->notifier()) {
    for (DesktopNotice& notice : notices.notices) {
      notifier->notify_desktop(std::move(notice));
    }
  }
  if (notices.look_again) {
    repaint_after(*notices.look_again);
  }
}

// Keeps a hidden window from being out of reach when no tray can bring it back. The time is noted
// in the first such frame, and the window returns once the limit has passed; a tray that becomes
// available before that clears the time.
void App::bring_back_without_tray() {
  if (!presence_.hidden || state_.preferences.tray_available) {
    presence_.hidden_since.reset();
    return;
  }
  const auto now = clock_.now();
  if (!presence_.hidden_since) {
    presence_.hidden_since = now;
  }
  const auto shown_at = *presence_.hidden_since + HIDDEN_WITHOUT_TRAY_LIMIT;
  if (now >= shown_at) {
    presence_.hidden_since.reset();
    show_window_now();
  } else {
    // Asks for a frame at the moment the limit ends, as a hidden window may get no other.
    repaint_after(shown_at - now);
  }
}

// Sends the command in several frames in a row, counted down one by one: a count of 2 sends it in
// this frame and the next, then stops. Whether it hides or focuses is read afresh each time, so a
// change of mind in between takes effect at once.
void App::send_window_commands() {
  presence_.command.reset();
  if (presence_.window_command_frames > 0) {
    --presence_.window_command_frames;
    presence_.command = presence_.hidden ? WindowCommand::Hide : WindowCommand::Focus;
    repaint_after(WINDOW_COMMAND_GAP);
  }
}

// Carries out a choice from the tray menu; an Open event with a valid id comes through here too.
// Opening a page or a terminal is queued as a command, which the same run_logic pass carries out
// later on.
void App::handle_tray_action(const TrayAction& action) {
  std::visit(base::Overloaded{
                 [&](const tray_action::OpenWindow&) { show_window_now(); },
                 [&](const tray_action::OpenSettings&) {
                   state_.commands.push_back(command::ShowPage{Page::Settings});
                   show_window_now();
                 },
                 [&](const tray_action::QuitApp&) {
                   // Quitting from the tray asks first only when work would be lost; otherwise it
                   // goes ahead with no window.
                   if (work_that_would_stop()) {
                     presence_.question = LeaveQuestion::ConfirmQuit;
                     show_window_now();
                   } else {
                     quit();
                   }
                 },
                 [&](const tray_action::CopyDeviceId&) {
                   ImGui::SetClipboardText(session_->context().key->id().to_string().c_str());
                   state_.toasts.push_success("Device ID copied");
                 },
                 [&](const tray_action::ShowAllMachines&) {
                   state_.commands.push_back(command::ShowPage{Page::Machines});
                   show_window_now();
                 },
                 [&](const tray_action::OpenMachine& machine) {
                   // The name of a saved machine, or the shortened id, stands in only until the
                   // session knows the machine; a matching row's name replaces it.
                   std::string title = title_for_id_text(machine.id.to_string());
                   for (const TrayMachine& row : tray_machines(state_.session, state_.own_id())) {
                     if (row.id == machine.id) {
                       title = row.name;
                       break;
                     }
                   }
                   state_.commands.push_back(
                       command::OpenTerminal{std::move(title), std::nullopt, machine.id});
                   show_window_now();
                 },
                 [&](const tray_action::StartAtSignIn&) {
                   if (base::Result<void> set = set_start_at_sign_in(
                           state_.preferences, !state_.preferences.start_at_sign_in);
                       !set) {
                     state_.toasts.push_failure(set.error().chain_text());
                     show_window_now();
                   }
                 },
                 [&](const tray_action::KeepRunning&) {
                   state_.preferences.prefs.keep_running = !state_.preferences.prefs.keep_running;
                   state_.preferences.prefs.keep_running_chosen = true;
                   write_preferences();
                 },
                 [&](const tray_action::Notify&) {
                   state_.preferences.prefs.notify = !state_.preferences.prefs.notify;
                   write_preferences();
                 },
                 // The private network's upkeep asks the service once no exit change runs.
                 [&](const tray_action::InternetThrough& choice) {
                   PrivateSection& section =
                       pages_.get<NetworkPage>().this_computer.private_network;
                   if (!section.exit_state) {
                     return;
                   }
                   // The index was chosen from a menu that may be older than the present report.
                   // The list is built again as for the menu, and an index beyond its end is
                   // ignored.
                   const std::vector<ExitChoice> choices = build_exit_choices(*section.exit_state);
                   if (choice.index < choices.size()) {
                     section.pending_exit_choice = choices[choice.index].value;
                   }
                 },
             },
             action);
}

void App::handle_event(AppEvent event) {
  std::visit(base::Overloaded{
                 [&](app_event::Show) { show_window_now(); },
                 [&](app_event::CommandLine) { show_window_now(); },
                 [&](app_event::ShowPage line) {
                   state_.commands.push_back(command::ShowPage{line.page});
                   show_window_now();
                 },
                 [&](app_event::Open& line) {
                   // Text that is no valid id ends in a toast, with the window brought up to show
                   // it.
                   base::Result<crypto::EndpointId> id = mesh::parse_endpoint_id(line.text);
                   if (id) {
                     handle_tray_action(tray_action::OpenMachine{*id});
                   } else {
                     state_.toasts.push_failure(id.error().chain_text());
                     show_window_now();
                   }
                 },
                 [&](app_event::Quit) { quit(); },
                 [&](app_event::Tray& tray) { handle_tray_action(tray.action); },
             },
             event);
}

void App::handle_app_commands() {
  // The list is taken out before the loop, so a handler can queue further commands without
  // disturbing it; those wait for the next call.
  AppCommands commands = std::exchange(state_.commands, {});
  // What a command changes shows in the next frame, whether or not more input comes.
  if (!commands.empty() && state_.repaint) {
    state_.repaint();
  }
  for (AppCommand& command : commands) {
    handle_command(std::move(command));
  }
}

void App::handle_command(AppCommand command) {
  PageContext context = page_context();
  std::visit(
      [&]<class Command>(Command& each) {
        // Settled at compile time for each kind of command: page commands go to the pages, and any
        // other kind needs a handle_own_command overload or the build fails.
        if constexpr (PageCommand<Command>) {
          take_page_command(pages_, each, context);
        } else {
          handle_own_command(each);
        }
      },
      command);
}

void App::handle_own_command(command::JoinWithTicket& command) {
  join_with_pasted_ticket(command.text);
}

void App::handle_own_command(command::EmailSignIn& command) {
  start_email_sign_in(*session_, std::move(command.email));
}

void App::handle_own_command(command::EmailCode& command) {
  submit_email_code(*session_, std::move(command.code));
}

void App::handle_own_command(command::StartOver&) {
  start_over(*session_);
}

void App::handle_own_command(command::LeaveNetwork&) {
  leave_network();
}

void App::handle_own_command(command::Quit&) {
  // The same road as a quit from another start.
  channel_->send(app_event::Quit{});
}

// Reads a ticket, or an id and a key, out of the pasted text and starts the join. A failure is
// published as a session phase rather than a toast, so it becomes part of the session's state.
void App::join_with_pasted_ticket(const std::string& text) {
  const std::string_view trimmed = base::trim_white_space(text);
  const auto fail = [&](std::string failure) {
    session_->context().state->publish_phase(
        SessionPhase{SessionPhase::JoinFailed{std::move(failure)}});
  };
  if (trimmed.empty()) {
    fail(std::string(PASTE_A_TICKET));
    return;
  }
  // A control plane id and a join key come as two words.
  std::optional<std::string_view> key;
  std::string_view first = trimmed;
  // Splits at the first white space and trims the rest: "abc   k1" gives "abc" and "k1". A single
  // word leaves the key empty, which is different from an empty key text. Both parts point into
  // the given text, which must outlive the parsing.
  if (const std::size_t space = trimmed.find_first_of(" \t\r\n"); space != std::string_view::npos) {
    first = trimmed.substr(0, space);
    key = base::trim_white_space(trimmed.substr(space + 1));
  }
  base::Result<proto::JoinTicket> ticket = mesh::parse_join_key_text(first, key);
  if (!ticket) {
    fail(join_failure_text(ticket.error(), JoinFailureAt::ReadingTicket));
    return;
  }
  start_join(*session_, std::move(*ticket));
}

// Leaves step by step, and a step that fails raises a toast without stopping the ones after it.
// The pages are reset last, when the session has already been told to leave.
void App::leave_network() {
  if (base::Result<void> saved = save_private_network_choice(state_.preferences, std::nullopt);
      !saved) {
    state_.toasts.push_failure(saved.error().chain_text());
  }
  // Read before leaving forgets the network; the job runs on by itself.
  if (const std::optional<crypto::EndpointId> control = session_->snapshot().control_id) {
    base::spawn(runtime_, "leave with the network service", leave_service_too(*control),
                [](base::Result<void>) {});
  }
  if (base::Result<void> left = leave_network_session(*session_, authorities_); !left) {
    state_.toasts.push_failure(left.error().chain_text());
  }
  PageContext context = page_context();
  pages_after_leaving(pages_, context);
  app_logger().info("this device left its network");
}

namespace {

constexpr kit::Colour RAIL_FILL = kit::opaque(18, 21, 28);
constexpr kit::Colour PAGE_FILL = kit::opaque(13, 15, 20);

// A child area of the frame with its own fill and inner margin.
void draw_region(const char* id, ImVec2 size, kit::Colour fill, ImVec2 margin,
                 const std::function<void()>& body) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, kit::to_imgui(fill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.0f);
  // A child without a border would ignore the margin but for this flag.
  ImGui::BeginChild(id, size, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // Undone as soon as the child has begun, so that windows and children inside the body do not
  // inherit its fill and margin.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor();
  body();
  // ImGui requires this after every BeginChild, whatever that returned.
  ImGui::EndChild();
}

} // namespace

void App::draw_frame() {
  // The frame that hides the window is still drawn; the ones after it draw nothing.
  const bool hidden_before = presence_.hidden_last_frame;
  presence_.hidden_last_frame = presence_.hidden;
  if (presence_.hidden && hidden_before) {
    return;
  }
  PageContext context = page_context();
  // The welcome page takes the whole window; there is no rail beside it and no other page is
  // drawn.
  if (welcome_shown()) {
    draw_region("welcome", ImVec2(0, 0), PAGE_FILL, ImVec2(24, 24),
                [&] { show_welcome(pages_.welcome, context); });
  } else {
    if (!shown_page_hides_rail(pages_)) {
      draw_region("rail", ImVec2(RAIL_WIDTH, 0), RAIL_FILL, ImVec2(10, 10), [&] {
        // The button opens the update prompt, which shows the offer or the running update.
        if (draw_rail(pages_, context, rail_update_text(services_->updater()))) {
          services_->updater().set_show_dialog(true);
        }
      });
      ImGui::SameLine(0, 0);
    }
    draw_region("page", ImVec2(0, 0), PAGE_FILL,
                shown_page_fills_area(pages_) ? ImVec2(0, 0) : ImVec2(26, 22),
                [&] { draw_shown_page(pages_, context); });
  }
  draw_leave_question();
  std::vector<std::string> saved_names;
  saved_names.reserve(saved_machines_.size());
  for (const Host& host : saved_machines_) {
    saved_names.push_back(host.name);
  }
  services_->draw_dialogs(state_, saved_names, work_that_would_stop());
  show_help_window();
  if (steps_.dialogs) {
    steps_.dialogs(*this);
  }
  // Commands queued by clicks in this frame run now instead of waiting for the next logic pass.
  // Toasts are drawn after that, so one raised by such a command shows at once.
  handle_app_commands();
  draw_toasts();
}

// Shows the pending question and acts on the answer. For the question about keeping running,
// either answer is saved as the preference: keeping hides the window, quitting quits. For the
// question about quitting, keeping merely closes the dialog and saves nothing.
void App::draw_leave_question() {
  if (!presence_.question) {
    return;
  }
  // Copied, because the pending question is cleared below before its kind is asked for again.
  const LeaveQuestion question = *presence_.question;
  const std::optional<std::string> work = work_that_would_stop();
  LeaveAnswer answer;
  const bool open = kit::show_modal_dialog(
      "leave", question == LeaveQuestion::KeepRunning ? KEEP_RUNNING_TITLE : QUIT_TITLE,
      LEAVE_DIALOG_WIDTH, [&] { answer = show_leave_dialog_body(question, work); });
  if (question == LeaveQuestion::KeepRunning && (answer.keep || answer.quit)) {
    state_.preferences.prefs.keep_running = answer.keep;
    state_.preferences.prefs.keep_running_chosen = true;
    write_preferences();
  }
  if (answer.quit) {
    presence_.question.reset();
    quit();
  } else if (answer.keep) {
    presence_.question.reset();
    if (question == LeaveQuestion::KeepRunning) {
      hide_window(presence_);
    }
  } else if (!open) {
    // Dismissed without an answer: nothing is saved, so the question can come again at the next
    // close.
    presence_.question.reset();
  }
}

// Stacks the toasts upward from the lower right corner, with the last in the list at the bottom.
// In a work area of 1000 by 800 at the origin, a text of 200 by 20 gets a box from (758, 746) to
// (982, 782), and the next box ends at 738.
void App::draw_toasts() {
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  float bottom = viewport.WorkPos.y + viewport.WorkSize.y - 18;
  ImDrawList& painter = *ImGui::GetForegroundDrawList();
  for (auto it = state_.toasts.shown().rbegin(); it != state_.toasts.shown().rend(); ++it) {
    // Measured with the same wrap width of 420 that the text is drawn with; a different width
    // would make the box too large or too small.
    const ImVec2 size = ImGui::CalcTextSize(it->text.c_str(), nullptr, false, 420);
    const ImVec2 max(viewport.WorkPos.x + viewport.WorkSize.x - 18, bottom);
    const ImVec2 min(max.x - size.x - 24, max.y - size.y - 16);
    painter.AddRectFilled(min, max, kit::to_imgui(kit::PANEL), 7);
    painter.AddRect(min, max, kit::to_imgui(it->colour), 7);
    // The offsets are half of the 24 and 16 added to the box, which centres the text in it.
    painter.AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(min.x + 12, min.y + 8),
                    kit::to_imgui(it->colour), it->text.c_str(), nullptr, 420);
    bottom = min.y - 8;
  }
}

} // namespace quorvel::desktop
