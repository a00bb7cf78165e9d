#pragma once
// The dialogs of the Who decides tab and of a network behind a machine: turning signed rules
// on, making the recovery code post-quantum, coming back with the recovery code, writing a new
// recovery code down, and adding a network behind a machine. Their bodies belong to the pages
// that open them; each function here frames the body and draws the dialog's button row, which
// writes its requests into the record or starts the record's task. The tasks themselves come
// from the page, which also reads their outcome from the record's slot on a later frame.
//
// Each function returns false when the person closed the dialog (Escape, a click beside it);
// the page then drops the record. A record's error text shows in the error box between the body
// and the row.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/app_state.h"

#include "quorvel/proto/address.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view TRUST_ON_ID = "trust-on";
inline constexpr std::string_view TRUST_ON_TITLE = "Turn on signed rules?";
inline constexpr float TRUST_ON_WIDTH = 480;
inline constexpr std::string_view TRUST_UPGRADE_ID = "trust-upgrade";
inline constexpr std::string_view TRUST_UPGRADE_TITLE = "Make the recovery code post-quantum";
inline constexpr float TRUST_UPGRADE_WIDTH = 480;
inline constexpr std::string_view TRUST_RECOVER_ID = "trust-recover";
inline constexpr std::string_view TRUST_RECOVER_TITLE = "Come back with the recovery code";
inline constexpr float TRUST_RECOVER_WIDTH = 480;
inline constexpr std::string_view TRUST_CODE_ID = "trust-code";
inline constexpr std::string_view TRUST_CODE_TITLE = "Write down your recovery code";
inline constexpr float TRUST_CODE_WIDTH = 500;
inline constexpr std::string_view ADD_NETWORK_ID = "add-network";
// "{}" is the machine's name.
inline constexpr std::string_view ADD_NETWORK_TITLE = "A network behind {}";
inline constexpr float ADD_NETWORK_WIDTH = 460;

inline constexpr std::string_view GO_ON = "Go on";
inline constexpr std::string_view CANCEL = "Cancel";
inline constexpr std::string_view I_WROTE_IT_DOWN = "I wrote it down";
inline constexpr std::string_view LATER = "Later";
inline constexpr std::string_view CODE_DOES_NOT_MATCH = "That is not what the code has there.";
inline constexpr std::string_view WITHOUT_A_CODE =
    "Without a code, a network whose admins\u2019 devices are all lost cannot be changed any more.";
inline constexpr std::string_view ADD_THIS_NETWORK = "Add this network";
inline constexpr std::string_view GO_TO_WHO_DECIDES = "Go to Who decides";
inline constexpr std::string_view OWN_ID_NOT_KNOWN_YET =
    "this device's ID is not known yet; try again in a moment";
// A machine counts as Windows only when its system says exactly this.
inline constexpr std::string_view WINDOWS_SYSTEM = "windows";

// What the Who decides tab is asked to carry out.
struct TurnOnSignedRules {
  friend bool operator==(const TurnOnSignedRules&, const TurnOnSignedRules&) = default;
};
// The tab's request slot: a request to carry out, or the error the last one ended with.
using WhoDecidesSlot = std::optional<std::variant<TurnOnSignedRules, std::string>>;

struct TrustOnDialog {
  bool cancel = false;
};

// "Go on" puts the request into `slot`, dropping an error it held; "Cancel" sets cancel.
bool show_trust_on_dialog(TrustOnDialog& dialog, WhoDecidesSlot& slot,
                          const std::function<void()>& body);

// What a task started with the recovery code gets: its own copy of the code as typed, the
// node the session works through, and the value the page gave the dialog.
struct RecoveryCodeTask {
  std::string code;
  std::shared_ptr<NodeSlot> node;
  std::array<std::uint8_t, 32> value{};
};
using RecoveryCodeAction =
    std::function<boost::asio::awaitable<base::Result<void>>(RecoveryCodeTask task)>;

// The record of the dialogs that run a task with the typed recovery code.
struct RecoveryCodeDialog {
  std::optional<StartedAction> task;
  // Set by the body when the person confirmed the code field with Enter; the row takes it.
  bool entered = false;
  std::string typed;
  std::optional<std::string> error;
  std::array<std::uint8_t, 32> value{};
  bool cancel = false;
};

// While the task runs, a spinner stands in place of "Go on"; otherwise "Go on" or the body's
// Enter starts `action` on the app's runtime, aborting a task the record still held. "Cancel"
// sets cancel. `action` makes the recovery code post-quantum.
bool show_trust_upgrade_dialog(RecoveryCodeDialog& dialog, AppState& app,
                               const RecoveryCodeAction& action, const std::function<void()>& body);
// The same; `action` brings the network back with the code.
bool show_trust_recover_dialog(RecoveryCodeDialog& dialog, AppState& app,
                               const RecoveryCodeAction& action, const std::function<void()>& body);

// Why a recovery code is shown.
enum class RecoveryCodeReason : std::uint8_t {
  FirstCode,
  Replacement,
  ForSignedRules,
  AfterRecovery,
};

struct WriteDownCodeDialog {
  RecoveryCodeReason reason = RecoveryCodeReason::FirstCode;
  std::string code;
  // The groups (counted from 0) the person types back.
  std::array<std::size_t, 2> groups{};
  std::string typed;
  // Set by the body on Enter in the field; the row takes it.
  bool entered = false;
  std::optional<std::string> error;
  bool busy = false;
  // Whether the last check found the typed groups; the opener continues once it is set.
  bool matches = false;
  // Whether the body has given the field the keyboard focus; cleared by a wrong answer so
  // that the field takes it again.
  bool field_focused = false;
  // "Later" or "Cancel" was clicked in this frame.
  bool second = false;
};

// A spinner alone while busy; otherwise "I wrote it down" (or the body's Enter) checks the
// typed groups, and "Later" for a first code, "Cancel" for the others, sets second.
bool show_write_down_code_dialog(WriteDownCodeDialog& dialog, const std::function<void()>& body);

// The machine a network is added behind.
struct MachineOfNetwork {
  std::string name;
  crypto::EndpointId id;
  // The operating system as the machine reports it.
  std::string system;
};

// What the task that adds a network behind a machine gets.
struct AddNetworkTask {
  crypto::EndpointId own_id;
  std::string machine_name;
  crypto::EndpointId machine;
  proto::Subnet network;
  bool windows = false;
  bool admins_use_all = false;
};
using AddNetworkAction =
    std::function<boost::asio::awaitable<base::Result<void>>(AddNetworkTask task)>;

struct AddNetworkDialog {
  MachineOfNetwork machine;
  // The typed network, or why it is not one.
  base::Result<proto::Subnet> network{base::Error("", base::ErrorKind::InvalidInput)};
  std::optional<StartedAction> task;
  // Why the network may not be added now (the machine is offline, no right to run commands).
  std::optional<std::string> forbidden;
  // "Admins may use all of it".
  bool admins_use_all = false;
  std::optional<std::string> error;
  bool cancel = false;
  // Cleared when the person leaves a network without signed rules by either button.
  bool open = true;
};

// With signed rules: "Add this network" starts `action` on the app's runtime (without this
// device's ID known, it says so in the error box instead), and "Cancel", or a spinner while the
// task runs. Without signed rules: "Go to Who decides" queues the Who decides tab, and either
// button ends the dialog.
bool show_add_network_dialog(AddNetworkDialog& dialog, bool signed_rules, AppState& app,
                             const AddNetworkAction& action, const std::function<void()>& body);

} // namespace quorvel::desktop
