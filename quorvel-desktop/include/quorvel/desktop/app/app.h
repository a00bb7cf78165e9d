#pragma once
// The one App of the desktop program: built once the window exists, it owns the network
// session, the state every page gets, the pages' states and the command queue. The window loop
// calls `run_logic` before drawing and `draw_frame` to draw, once per frame, on the window
// thread.
//
//     run_logic    session snapshot -> events of the channel -> commands -> the updater's step
//                  -> the frame's own logic step
//     draw_frame   the page (or the welcome screen) -> consent, update and report dialogs
//                  -> the frame's own dialogs step -> commands again -> toasts

#include "quorvel/desktop/app/app_services.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/here/welcome_state.h"
#include "quorvel/desktop/pages/page_states.h"
#include "quorvel/desktop/saved_machines/hosts_file.h"
#include "quorvel/desktop/session/network_session.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/sys/machine_authorities.h"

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

class App;

// What the app's services do in each frame, at their places in it; each may be empty.
struct FrameSteps {
  // At the end of the frame's logic, after its events and commands (the updater's step).
  std::function<void(App&)> logic;
  // After the page, before the commands run again (the consent, update and report dialogs).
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
  Prefs prefs;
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

// Whether the window is shown, hidden or about to close.
struct WindowPresence {
  bool hidden = false;
  // Bring the window up (visible, not minimised) at the next chance.
  bool show_requested = false;
  bool quitting = false;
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
  // Carries out the queued commands in order; the ones they queue wait for the next call.
  void handle_app_commands();

  // The window's close button: the App quits (the keep-running question is not in this build).
  void close_requested();

  AppState& state() { return state_; }
  const std::shared_ptr<AppChannel>& channel() const { return channel_; }
  WindowPresence& presence() { return presence_; }
  NetworkSession& session() { return *session_; }
  AppServices& services() { return *services_; }

  Page page() const { return page_; }
  NetworkTab network_tab() const { return network_tab_; }
  bool pages_chosen() const { return pages_chosen_; }
  const std::vector<Host>& saved_machines() const { return saved_machines_; }
  const WelcomeState& welcome() const { return welcome_; }
  TerminalsPage& terminals() { return terminals_; }
  ScreensPage& screens() { return screens_; }
  FilesPage& files() { return files_; }
  PortsPage& ports() { return ports_; }
  ActivityPage& activity() { return activity_; }
  NetworkPage& network() { return network_; }
  DevicesPage& devices() { return devices_; }
  const std::optional<RecoveryDialog>& recovery() const { return recovery_; }
  // Whether the welcome screen stands in front of the pages this frame.
  bool welcome_shown() const;

private:
  App(AppLaunch launch, RepaintRequest repaint);
  void handle_event(AppEvent event);
  void handle_command(AppCommand command);
  void show_window();
  // The title of a terminal opened by id text: the saved machine's name, else the shortened id.
  std::string title_for_id_text(const std::string& text) const;
  void join_with_pasted_ticket(const std::string& text);
  void leave_network();
  // Writes ports.toml; a failure is a red toast.
  void save_ports_file();
  void draw_toasts();

  boost::asio::any_io_executor runtime_;
  sys::AuthorityFolder authorities_;
  FrameSteps steps_;
  std::shared_ptr<AppChannel> channel_;
  std::unique_ptr<NetworkSession> session_;
  AppState state_;
  std::unique_ptr<AppServices> services_;
  std::vector<Host> saved_machines_;
  TerminalsPage terminals_;
  ScreensPage screens_;
  FilesPage files_;
  PortsPage ports_;
  ActivityPage activity_;
  NetworkPage network_;
  DevicesPage devices_;
  std::optional<RecoveryDialog> recovery_;
  WelcomeState welcome_;
  WindowPresence presence_;
  Page page_ = Page::Machines;
  // The page that problem reports were last told of.
  std::optional<Page> reported_page_;
  NetworkTab network_tab_ = NetworkTab::ThisComputer;
  bool pages_chosen_ = false;
};

} // namespace quorvel::desktop
