#pragma once
// The dialog "Add an access rule": who, what it allows and where, checked on every frame. While
// something is missing or wrong "Save rule" is greyed and its hover says what, in words; a
// complete rule that is not there yet is what the page hands to `add_access_rule`.
//
//     frame:  check_new_rule(editor, loaded)  ->  show_rule_editor(editor, lists, check)
//             ->  RuleEditorAsked {save, close}
//
// Each text keeps what was typed when the kind is switched, so switching back shows it again.

#include "quorvel/desktop/access/access_changes.h"
#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/kit/picker.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/permissions.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view CHOOSE_A_PERSON = "Choose a person";
inline constexpr std::string_view CHOOSE_A_DEVICE = "Choose a device";
inline constexpr std::string_view RULE_DEVICES_TAG_MISSING = "Choose a tag for the devices";
inline constexpr std::string_view RULE_MACHINE_MISSING = "Choose a machine";
inline constexpr std::string_view RULE_MACHINES_TAG_MISSING = "Choose a tag for the machines";
inline constexpr std::string_view TAG_LETTERS = "Tags have only letters, digits and dashes";
inline constexpr std::string_view CHOOSE_WHAT_ALLOWED = "Choose what the rule allows";
inline constexpr std::string_view PORTS_ARE_NUMBERS =
    "Ports are numbers and ranges, such as 443, 8000-8100";
inline constexpr std::string_view ENTER_THE_PORTS = "Enter the ports";
inline constexpr std::string_view TOO_MANY_PORTS = "Those are too many ports for one rule";
inline constexpr std::string_view ENTER_AN_ADDRESS =
    "Enter an address, or a network such as 192.168.1.0/24";
inline constexpr std::string_view ONLY_PORTS_THERE = "Only ports can be opened there";
inline constexpr std::string_view NOT_REACHABLE_NETWORK =
    "That is no address or network that can be reached through a machine";
inline constexpr std::string_view NO_ADDRESS_NETWORK_OR_NAME =
    "That is no address, network or name";
inline constexpr std::string_view RULE_ALREADY_EXISTS = "This rule already exists";
// "{}" are the networks behind machines.
inline constexpr std::string_view BEHIND_HINT =
    "An address in {}, the whole network, or a name there such as db.internal.";
inline constexpr std::size_t MOST_TAG_CHARACTERS = 32;

enum class WhoKind { Everyone = 0, Admins = 1, Members = 2, Person = 3, Device = 4, DeviceTag = 5 };
enum class WhereKind { AllMachines = 0, Machine = 1, MachineTag = 2, Behind = 3 };

// The editor's running add: aborted when the editor that holds it goes.
struct EditorAdd {
  EditorAdd() = default;
  EditorAdd(EditorAdd&& other) noexcept : running(std::exchange(other.running, std::nullopt)) {}
  EditorAdd& operator=(EditorAdd&& other) noexcept {
    stop();
    running = std::exchange(other.running, std::nullopt);
    return *this;
  }
  ~EditorAdd() { stop(); }
  void stop() {
    if (running) {
      running->task.abort();
    }
    running.reset();
  }
  std::optional<StartedTypedAction<void>> running;
};

struct RuleEditor {
  std::string person;
  std::string device;
  std::string device_tag;
  std::string machine;
  std::string machine_tag;
  std::string behind;
  // Present: the rule opens ports.
  std::optional<std::string> ports;
  // The failure of the last add.
  std::optional<std::string> error;
  // The running add; dropped with the editor, which aborts it.
  EditorAdd add;
  WhereKind where = WhereKind::Machine;
  WhoKind who = WhoKind::Person;
  proto::Permissions allow{};
};

// The rules a new rule may repeat.
struct LoadedRules {
  std::span<const proto::Rule> access;
  std::span<const proto::PortRule> ports;
  std::span<const mesh::SubnetRule> behind;
};

// The rule, or the message of the first check that fails.
using RuleCheck = std::variant<NewRule, std::string>;

RuleCheck check_new_rule(const RuleEditor& editor, const LoadedRules& loaded);

// The hint under "Behind a machine": the networks as their address alone for a single address,
// sorted, each once, at most four named.
std::string behind_machine_hint(std::span<const mesh::Approval> approvals);

// Flips a permission; a rule with permissions opens no ports.
void toggle_permission(RuleEditor& editor, proto::Permission permission);
// Turns "Open ports" on (an empty ports text) or off; either way the permissions are emptied.
void toggle_open_ports(RuleEditor& editor);
// A switch to "Behind a machine" from another kind empties the permissions and opens ports.
void choose_where(RuleEditor& editor, WhereKind where);

// What the pickers offer.
struct RuleEditorLists {
  std::vector<kit::Choice<std::string>> people;
  std::vector<kit::Choice<std::string>> devices;
  std::vector<kit::Choice<std::string>> device_tags;
  std::vector<kit::Choice<std::string>> machines;
  std::vector<kit::Choice<std::string>> machine_tags;
  std::span<const mesh::Approval> approvals;
};

// The choices of the pickers from the loaded people and the network's devices.
RuleEditorLists rule_editor_lists(std::span<const proto::User> people,
                                  std::span<const proto::Device> devices,
                                  std::span<const mesh::Approval> approvals);

struct RuleEditorAsked {
  // A checked rule to save.
  std::optional<NewRule> save;
  bool close = false;
};

// Draws the dialog for one frame from the check made before it; `preview` draws what the rule
// would show, under the three choices.
RuleEditorAsked show_rule_editor(RuleEditor& editor, const RuleEditorLists& lists,
                                 const RuleCheck& check, const std::function<void()>& preview);

} // namespace quorvel::desktop
