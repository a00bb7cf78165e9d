#pragma once
// The pages the App holds that other parts of the app draw: their states as far as this build
// has them, and the entry points that the command queue calls. A page whose drawing is not in
// this build draws one line that says so (`draw_page_not_in_build`) and queues nothing.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page.h"
#include "quorvel/desktop/ports/open_port_row.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// "{}" is the page's title.
inline constexpr std::string_view NOT_IN_BUILD_FORMAT = "{} is not in this build yet";
inline constexpr std::string_view WELCOME_NOT_IN_BUILD =
    "The welcome screen is not in this build yet";

// Draws the one line of a page whose drawing is not in this build.
void draw_page_not_in_build(Page page);
void draw_welcome_not_in_build();

struct TerminalTab {
  std::string title;
  crypto::EndpointId machine;
  std::optional<std::string> run_as;
  // The lowest number no open tab has, from 1.
  std::uint32_t number = 0;
};

inline constexpr float DEFAULT_TERMINAL_FONT_SIZE = 13.5f;
inline constexpr std::string_view TERMINALS_FILE = "terminals.toml";

struct TerminalsPage {
  // From terminals.toml.
  float font_size = DEFAULT_TERMINAL_FONT_SIZE;
  std::vector<TerminalTab> tabs;
};

// The font size of terminals.toml in `settings_folder`: its `font_size`, or the default when the
// file is missing or does not read (a repeated key among its faults).
float read_terminal_font_size(const std::filesystem::path& settings_folder);

// Adds a tab for `machine` titled `title`, shelled as `run_as` (none: the machine's choice).
void open_terminal_tab(TerminalsPage& page, std::string title, const crypto::EndpointId& machine,
                       std::optional<std::string> run_as);

struct ScreenView {
  std::string title;
  crypto::EndpointId machine;
  // The view of this very computer shows a notice instead of the screen.
  bool this_computer = false;
};

struct ScreensPage {
  std::optional<ScreenView> view;
};

void open_machine_screen_view(ScreensPage& page, AppState& state, std::string title,
                              const crypto::EndpointId& machine);

struct FilesMachine {
  std::string title;
  crypto::EndpointId machine;
};

struct FilesPage {
  std::optional<FilesMachine> machine;
};

void open_files_for_machine(FilesPage& page, std::string title, const crypto::EndpointId& machine);
// A fresh page in place of the old one.
void reset_files_page(FilesPage& page);

// The Ports page's form for a new forwarded port.
struct NewPortForm {
  std::string machine;
  std::string port;
  std::string host;
  std::string local;
  friend bool operator==(const NewPortForm&, const NewPortForm&) = default;
};

struct PortsPage {
  std::vector<ports::OpenPortEntry> entries;
  std::optional<NewPortForm> form;
};

// Opens the new-port form with `machine` (as its id text) and the other fields empty.
void begin_port_for_machine(PortsPage& page, const crypto::EndpointId& machine);

// The Activity page's filter: whose records, by whom, what text, how far back, which kind.
struct ActivityFilter {
  // The device whose records are the peer side; none: anyone.
  std::optional<std::string> peer;
  // The device that wrote the records; none: any.
  std::optional<std::string> source;
  std::string search;
  // Seconds back; 0: any time.
  std::uint64_t window_seconds = 0;
  // The first choice: all activity.
  std::uint8_t category = 0;
  friend bool operator==(const ActivityFilter&, const ActivityFilter&) = default;
};

struct ActivityPage {
  ActivityFilter filter;
  // The filter of the last load; none: load again.
  std::optional<ActivityFilter> loaded;
};

struct NetworkPage {
  // The This computer tab begins adding a machine and clears this when it does.
  bool add_machine_request = false;
};

struct DevicesPage {
  std::vector<std::string> devices;
  std::string serial_settings = "9600 8N1";
};

// The dialog that takes the network back with its recovery code.
struct RecoveryDialog {};

} // namespace quorvel::desktop
