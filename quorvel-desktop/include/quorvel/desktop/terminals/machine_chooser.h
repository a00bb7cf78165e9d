#pragma once
// The machines a terminal may open on, and what the chooser of the new-tab popup and of the
// empty page hands back: the machine picked and where its terminal opens.

#include "quorvel/desktop/session/session_state.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <cstdint>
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

} // namespace quorvel::desktop
