#pragma once
// The dialog that makes a join key, which lets machines or devices join without an invitation of
// their own, and the row of choice cards it is built like. The page that opens it keeps the
// draft, makes the key in the background when the body asks and closes the dialog when the body
// says so:
//
//     each frame   show_join_key_dialog(draft, failure, busy) -> JoinKeyAsked
//                  make: the page makes the key from the draft, busy while it runs, and puts
//                  the text into `made` or the failure into its slot; close: the draft goes

#include "quorvel/desktop/kit/choice_lists.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/people/key_validities.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view FOR_MACHINES = "Machines";
inline constexpr std::string_view FOR_MACHINES_DESCRIPTION = "Servers and computers";
inline constexpr std::string_view FOR_DEVICES = "Devices";
inline constexpr std::string_view FOR_DEVICES_DESCRIPTION = "With the app";
inline constexpr std::string_view THEY_BECOME_ADMINS = "They become admins";
inline constexpr std::string_view DEVICE_KEY_NOTE =
    "Enter this ticket in the app on the new device. It is not shown again.";
inline constexpr std::string_view MACHINE_KEY_NOTE =
    "Run this on the machine, after installing Quorvel. It is not shown again.";
// The lifetime a key gets when the one chosen is no longer offered.
inline constexpr std::uint64_t DEFAULT_KEY_LIFETIME_SECS = kit::KEY_LIFETIME_DEFAULT_SECS;

// The dialog's state while it is open.
struct JoinKeyDraft {
  // The key as the page's key action returned it.
  std::optional<std::string> made;
  // How long the key works; 0: it never ends.
  std::uint64_t lifetime_secs = DEFAULT_KEY_LIFETIME_SECS;
  // Set: for machines (servers and computers); clear: for devices with the app.
  bool for_machines = false;
  // The devices that join become admin devices.
  bool make_admin = false;
  // The key works many times.
  bool reusable = false;
  // The made key was copied with its copy button.
  bool copied = false;
};

// The key makes admins: `make_admin` for a key for devices; a key for machines never does.
bool is_admin_key(const JoinKeyDraft& draft);

// The lifetimes offered for a key, in their order: "1 hour", "1 day", "7 days", then for a key
// that does not make admins also "30 days" and "Never".
std::vector<ValidityChoice> join_key_lifetimes(bool admin_key);

// What the body asks of the page in one frame.
struct JoinKeyAsked {
  bool make = false;
  bool close = false;
  friend bool operator==(const JoinKeyAsked&, const JoinKeyAsked&) = default;
};

// The body inside the modal window, which has drawn the title: the form, or the made key with
// its note and "Done". `failure` is why the last key could not be made; `busy` while one is
// being made. The form's button row is the dialog's.
JoinKeyAsked show_join_key_body(JoinKeyDraft& draft, const std::optional<std::string>& failure);

// The modal window "make-key" (its look is the Network page's `NetworkChange::MakeKey`) with the
// body: under the form the row "Make the key", "Cancel" and the spinner while busy; under the
// made key the body's "Done" alone. A use of the window's own close control asks for `close`.
JoinKeyAsked show_join_key_dialog(JoinKeyDraft& draft, const std::optional<std::string>& failure,
                                  bool busy);

// One card of a row of choice cards.
struct ChoiceCard {
  std::string_view title;
  std::string_view description;
  kit::IconKind icon = kit::IconKind::Machine;
  std::uint8_t value = 0;
};

// The width the cards of one row share: the dialogs that show them are this wide.
inline constexpr float CHOICE_CARDS_ROW_WIDTH = 460;

// The width of each of `count` cards side by side in CHOICE_CARDS_ROW_WIDTH, `item_spacing`
// apart.
float choice_card_width(std::size_t count, float item_spacing);

// The choices as option cards in one row, the one whose value is `current` selected; a click
// makes its value the current one. Nothing for no choices.
void show_choice_cards(std::span<const ChoiceCard> choices, std::uint8_t& current);

} // namespace quorvel::desktop
