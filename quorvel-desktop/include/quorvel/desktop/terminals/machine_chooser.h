#pragma once
// The machines a terminal may open on, and what the chooser of the new-tab popup and of the
// empty page hands back: the machine picked and where its terminal opens.

#include "quorvel/desktop/session/session_state.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// What the caller keeps of the chooser between frames.
struct MachineChooser {
  std::string filter;
  // The highlighted row.
  std::size_t selected = 0;
  // The filter field asks for the keyboard in the next frame, once.
  bool focus = false;
};

enum class OpenPlace : std::uint8_t {
  // Next to the current pane, to its right.
  Right = 0,
  // Below the current pane.
  Below = 1,
  NewTab = 2,
};

struct ChosenMachine {
  std::string name;
  crypto::EndpointId id;
  OpenPlace place = OpenPlace::NewTab;
  friend bool operator==(const ChosenMachine&, const ChosenMachine&) = default;
};

// The network's machines this device's person may open a shell on now, in the session's order:
// online agents (never the app or the command line, nor one waiting for approval, nor an id
// that is no valid key) whose access has the shell. `filter`, trimmed and in lower case, must be
// part of the name in lower case or of a tag as stored; an empty filter keeps them all.
std::vector<proto::Device> shell_machines(const SessionState& session, std::string_view filter);

inline constexpr std::string_view CHOOSER_FILTER_HINT = "Filter by name or tag";
inline constexpr std::string_view CHOOSER_NO_MATCH = "No online machine matches.";
inline constexpr std::string_view CHOOSER_NO_MACHINE =
    "No machine is online that you may open a shell on.";
inline constexpr std::string_view CHOOSER_TAB_HINT =
    "Enter opens a tab, Ctrl+Enter splits the current pane";
inline constexpr std::string_view OPEN_BELOW_TEXT = "Open below the current pane";
inline constexpr std::string_view OPEN_RIGHT_TEXT = "Open to the right of the current pane";
inline constexpr float CHOOSER_CARD_WIDTH = 360;
inline constexpr float CHOOSER_POPUP_WIDTH = 340;

enum class ChooserForm : std::uint8_t {
  // On the empty page: every choice opens a tab.
  Plain,
  // In the new-tab popup: Ctrl+Enter, Ctrl+click and the row's buttons open next to the current
  // pane.
  Tab,
};

// One frame of the chooser, `width` points wide in the current layout: arrow keys move the
// highlight, Enter picks it, a click picks a row; the filter field above the rows narrows them.
// Returns the machine chosen in this frame.
std::optional<ChosenMachine> show_machine_chooser(MachineChooser& chooser,
                                                  const SessionState& session, ChooserForm form,
                                                  float width);
// The chooser in its plain form, 360 points wide; a choice lands in `chosen`.
void show_chooser_card(MachineChooser& chooser, const SessionState& session,
                       std::optional<ChosenMachine>& chosen);
// The chooser in its tab form, 340 points wide, as the new-tab popup holds it.
void show_chooser_popup(MachineChooser& chooser, const SessionState& session,
                        std::optional<ChosenMachine>& chosen);

} // namespace quorvel::desktop
