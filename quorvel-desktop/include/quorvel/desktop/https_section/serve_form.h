#pragma once
// The serve dialog of the HTTPS section: what an admin types to have a machine serve a web app
// over HTTPS, the check it passes before anything is sent, and the choices its pickers offer.
// Nothing here draws or asks anything.

#include "quorvel/desktop/kit/dialog_pieces.h"
#include "quorvel/desktop/kit/picker.h"
#include "quorvel/desktop/loaders/https_section.h"

#include "quorvel/mesh/https/https_actions.h"

#include "quorvel/base/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view SAY_WHERE_REQUESTS_GO = "Say where requests go";
inline constexpr std::string_view ADMINS_CHOOSE_PORT_OR_ADDRESS =
    "Admins choose a port or an address; a name is for the machine\u2019s administrator";
inline constexpr std::string_view ITS_OWN_NAME_FORMAT = "{} (its own name)";

// What the dialog holds while it is open.
struct ServeDialog {
  // The chosen machine's name; empty while none is chosen.
  std::string machine;
  // "Where requests go".
  std::string target;
  // The name to serve under; may be empty.
  std::string name;
  std::optional<std::string> host_header;
};

// The dialog's texts once they passed the check.
struct ServeRequest {
  std::string machine;
  // None for the machine's own name.
  std::optional<std::string> name;
  enum class TargetKind : std::uint8_t { Port, Address };
  TargetKind target_kind = TargetKind::Port;
  std::string target;
  std::optional<std::string> host_header;

  friend bool operator==(const ServeRequest&, const ServeRequest&) = default;
};

// In this order, the first failure winning: a machine chosen, the name trimmed (empty counts as
// none), the target trimmed and present, the front's own check (its message as a sentence), and
// a target that is a port or an address with a port.
std::variant<ServeRequest, std::string> check_serve_dialog(const ServeDialog& dialog);

// The change that serves `request`.
mesh::HttpsAction serve_action_of(const ServeRequest& request);

// Every machine of the section, by its name.
std::vector<kit::Choice<std::string>>
collect_machine_choices(std::span<const HttpsMachineServing> machines);
// The names `machine` may serve under: its own name first, labelled "{} (its own name)" with no
// name as its value, then its other names; none for a machine that is not listed.
std::vector<kit::Choice<std::string>>
collect_name_choices(std::span<const HttpsMachineServing> machines, std::string_view machine);

} // namespace quorvel::desktop
