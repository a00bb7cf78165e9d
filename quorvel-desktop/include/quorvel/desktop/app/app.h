#pragma once
// The one App of the desktop program: built once the window exists, it owns the network
// session, the state every page gets, the list of pages (`Pages`; it names no page) and the
// command queue. The window loop calls `run_logic` before drawing and `draw_frame` to draw,
// once per frame, on the window thread.
//
//     run_logic    session snapshot -> events of the channel and the tray -> the close request
//                  -> the tray's menu -> machine notices -> a window hidden without a tray
//                  -> window commands -> the updater's step -> the frame's own logic step
//                  -> commands -> the pages settle (the forwarded ports kept up)
//     draw_frame   nothing while hidden; the page (or the welcome screen) -> the leave
//                  question -> update, consent and report dialogs -> the help window -> the
//                  frame's own dialogs step -> commands again -> toasts

#include "quorvel/desktop/app/app_services.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/notify/machine_notices.h"
#include "quorvel/desktop/pages/pages.h"
#include "quorvel/desktop/presence/window_presence.h"
#include "quorvel/desktop/saved_machines/hosts_file.h"
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/settings_page/text_size.h"
#include "quorvel/desktop/tray/tray_icon.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/sys/machine_authorities.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// "{}" is the error with its causes.
inline constexpr std::string_view SAVED_MACHINES_UNREADABLE_FORMAT =
    "Could not read saved machines: {}";
inline constexpr std::string_view PASTE_A_TICKET = "paste a join ticket";
// How long the exit waits for the network's connections to close before it goes on.
inline constexpr std::chrono::seconds EXIT_CLOSE_LIMIT{5};

class App;

// What the app's services do in each frame, at their places in it; each may be empty.
struct FrameSteps {
  // At the end of the frame's logic, after its events and commands (the updater's step).
  std::function<void(App&)> logic;
  // After the page, before the commands run again (after the update, consent and report
  // dialogs and the help window).
  std::function<void(App&)> dialogs;
};

// What the process main found at start and hands to the App.
struct AppLaunch {
  AppFolders folders;
  // Where the program runs from and its `--state-dir`; none when the program file was not found.
  std::optional<AppLocation> location;
  // The multi-threaded runtime that background work runs on.
  boost::asio::any_io_executor runtime;
  std::shared_ptr<const mesh::DeviceKey> key;
  // The node that the start bound with the key, in the slot the session rebinds it in.
  std::shared_ptr<NodeSlot> node;
  // The rules keepers' file work; lives as long as the process.
  boost::asio::thread_pool* keeper_files = nullptr;
  // Background work that outlives the App, such as the rules' catch-up with a machine whose
  // port is opened; none: that work is not started.
  base::StopSource* background_tasks = nullptr;
  // preferences.toml as read at start, with the autostart entry's state.
  PreferencesStore preferences;
  // Where the tray's pictures are written; none: no tray.
  std::optional<std::filesystem::path> tray_folder;
  // `--open` texts in command-line order, `--hidden`, `--page`.
  std::vector<std::string> open;
  bool hidden = false;
  std::optional<Page> page;
  // Where leaving the network takes the network's HTTPS authorities out.
  sys::AuthorityFolder authorities = sys::AuthorityFolder::machine();
  // Where the App looks for this computer's agent.
  std::function<HerePlaces()> here_places = desktop::here_places;
  FrameSteps steps;
  AppServiceSetup services;
};

class App {
public:
  // Builds the App (create_app): starts the session, reads hosts.toml, ports and terminal
  // settings, opens the `--open` tabs and chooses the first page. Never fails: a file that does
  // not read is a red toast. `repaint` asks the window for a frame from any thread.
  static std::unique_ptr<App> create(AppLaunch launch, RepaintRequest repaint);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The per-frame logic, before drawing.
  void run_logic();
  // Draws the frame into the current ImGui window.
  void draw_frame();
  // The window's terminal glyphs, which the Terminals page paints with; they must outlive the
  // App's frames.
  void use_terminal_glyphs(TerminalGlyphs* glyphs);
  // The window's textures, full screen and pointer for the Screens page; it must outlive the
  // App's frames.
  void use_screen_window(ScreenWindow* window);
  // After the last frame: closes the node's connections so that peers see them end, waiting
  // at most EXIT_CLOSE_LIMIT.
  void close_network_on_exit();
  // Carries out the queued commands in order; the ones they queue wait for the next call.
  void handle_app_commands();

  // The window's close button, handled by the next `run_logic`: hidden to the tray, a question,
  // or the App quits.
  void close_requested();
  // Ctrl with +, − or 0: the text size changed and stored; the window applies it before the
  // next frame.
  void zoom_text(ZoomKey key);
  // When the logic wants the next frame without input; none: only on input or a wake.
  std::optional<std::chrono::steady_clock::duration> logic_repaint_after() const {
    return logic_repaint_after_;
  }
  // What would end if the App quit now.
  std::optional<std::string> work_that_would_stop() const;

  AppState& state() { return state_; }
  const std::shared_ptr<AppChannel>& channel() const { return channel_; }
  WindowPresence& presence() { return presence_; }
  NetworkSession& session() { return *session_; }
  AppServices& services() { return *services_; }

  Page page() const { return pages_.shown.current; }
  bool pages_chosen() const { return pages_.shown.chosen; }
  const std::vector<Host>& saved_machines() const { return saved_machines_; }
  Pages& pages() { return pages_; }
  // The tray's menu as last built; none before the first frame and after an event.
  const std::optional<TrayMenu>& tray_menu() const { return tray_menu_; }
  // Whether the welcome screen stands in front of the pages this frame.
  bool welcome_shown() const;

private:
  App(AppLaunch launch, RepaintRequest repaint);
  void handle_event(AppEvent event);
  void handle_tray_action(const TrayAction& action);
  void handle_close_request();
  void keep_tray_up();
  TrayMenuFacts tray_facts() const;
  void announce_machine_changes();
  void bring_back_without_tray();
  void send_window_commands();
  void repaint_after(std::chrono::steady_clock::duration delay);
  void draw_leave_question();
  // "Could not save your settings" with the chain, when the write fails.
  void write_preferences();
  void quit();
  void handle_command(AppCommand command);
  // What the pages are given now.
  PageContext page_context();
  // The App's own commands, those that no page owns.
  void handle_own_command(command::JoinWithTicket& command);
  void handle_own_command(command::EmailSignIn& command);
  void handle_own_command(command::EmailCode& command);
  void handle_own_command(command::StartOver& command);
  void handle_own_command(command::LeaveNetwork& command);
  void handle_own_command(command::Quit& command);
  void show_window_now();
  // The title of a terminal opened by id text: the saved machine's name, else the shortened id.
  std::string title_for_id_text(const std::string& text) const;
  void join_with_pasted_ticket(const std::string& text);
  void leave_network();
  void draw_toasts();

  boost::asio::any_io_executor runtime_;
  base::Clock& clock_;
  std::shared_ptr<sys::DesktopLoop> desktop_loop_;
  std::optional<std::filesystem::path> tray_folder_;
  sys::AuthorityFolder authorities_;
  FrameSteps steps_;
  std::shared_ptr<AppChannel> channel_;
  std::unique_ptr<NetworkSession> session_;
  AppState state_;
  std::unique_ptr<AppServices> services_;
  std::vector<Host> saved_machines_;
  Pages pages_;
  WindowPresence presence_;
  bool close_asked_ = false;
  // What the tray shows: built from these facts, none after an event (built again then).
  std::optional<TrayMenuFacts> tray_facts_;
  std::optional<TrayMenu> tray_menu_;
  std::unique_ptr<TrayIcon> tray_;
  MachineStatusMemory machine_memory_;
  std::uint64_t frame_ = 0;
  std::optional<std::chrono::steady_clock::duration> logic_repaint_after_;
};

} // namespace quorvel::desktop
