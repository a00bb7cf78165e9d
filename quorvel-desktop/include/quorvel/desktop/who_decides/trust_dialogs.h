#pragma once
// The four dialogs of the Who decides tab and the flows between them:
//
//     trust-on       "Go on"        -> trust-code (TurnOn): the first signed version once the
//                                      groups are typed back
//     trust-recover  "Go on"        -> the code is checked against the newest version's recovery
//                                      key -> trust-code (AfterRecovery, holding the old code),
//                                      whose confirmation takes the network back with the old
//                                      code and writes the new one
//     trust-upgrade  "Go on"        -> the code's post-quantum half signed into the rules
//     trust-code     "I wrote it down" with the right groups -> the code written into the rules
//
// The page keeps the one dialog in its slot; `show_trust_dialogs` takes the outcome of the
// dialog's change before it draws the dialog, so that a success closes it and toasts in the same
// frame. Dropping a dialog aborts its change and wipes the codes it held, except that Escape or
// a click beside `trust-code` leaves a running change and its dialog.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"

#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::desktop {

inline constexpr std::string_view CODE_WORKS_NOW = "The recovery code works now";
inline constexpr std::string_view RULES_SIGNED_NOW = "The rules of your network are signed now";
inline constexpr std::string_view ADMINS_DEVICE_NOW =
    "This computer is the admin\u2019s device of your network now";
inline constexpr std::string_view CODE_POST_QUANTUM_NOW = "The recovery code is post-quantum now";

// Why a recovery code is shown; the old code typed to come back travels with AfterRecovery.
struct CodePurpose {
  struct First {
    friend bool operator==(const First&, const First&) = default;
  };
  struct Replace {
    friend bool operator==(const Replace&, const Replace&) = default;
  };
  struct TurnOn {
    friend bool operator==(const TurnOn&, const TurnOn&) = default;
  };
  struct AfterRecovery {
    std::string old_code;
    friend bool operator==(const AfterRecovery&, const AfterRecovery&) = default;
  };
  std::variant<First, Replace, TurnOn, AfterRecovery> value;
  friend bool operator==(const CodePurpose&, const CodePurpose&) = default;
};

// The green toast once the code of `purpose` is in the rules.
std::string_view code_written_toast(const CodePurpose& purpose);
// The line under the title of `trust-code`.
std::string_view code_purpose_line(const CodePurpose& purpose);

// The two groups (counted from 0, the lower first) that the person types back, from two random
// bytes: a mod 8 and (a + (b mod 7) + 1) mod 8, which always differ.
std::array<std::size_t, 2> recovery_positions(std::uint8_t a, std::uint8_t b);

// A text in the code style in a dark box, with its whole text as the tooltip and a copy button.
void show_boxed_code(std::string_view text, std::string_view caption);

// Overwrites a text that held a recovery code before it is let go.
void wipe_text(std::string& text);

// The changes the dialogs start; each gets its own copy of the code.
struct TrustChanges {
  // Writes `code` as the network's recovery code for `purpose`: a new or replacing code, the
  // first signed version, or the take-back with the old code.
  std::function<boost::asio::awaitable<base::Result<void>>(std::string code, CodePurpose purpose)>
      write_code;
  // Signs the post-quantum half of the typed code into the rules.
  std::function<boost::asio::awaitable<base::Result<void>>(std::string code)> make_post_quantum;
  // Checks the typed code against the newest version's recovery key, changing nothing.
  std::function<boost::asio::awaitable<base::Result<void>>(std::string code)> check_code;
};

struct TurnOnTrust {
  TrustOnDialog dialog;
};

// `trust-recover` and `trust-upgrade`: the typed code, wiped when the dialog goes.
struct TypedCodeTrust {
  TypedCodeTrust() = default;
  TypedCodeTrust(const TypedCodeTrust&) = delete;
  TypedCodeTrust& operator=(const TypedCodeTrust&) = delete;
  ~TypedCodeTrust();
  RecoveryCodeDialog dialog;
  // The field that holds the typed code, whose editing buffers are wiped too.
  ImGuiID field = 0;
};

// `trust-code`: the new code and what it is for, wiped when the dialog goes.
struct CodeTrust {
  CodeTrust() = default;
  CodeTrust(const CodeTrust&) = delete;
  CodeTrust& operator=(const CodeTrust&) = delete;
  ~CodeTrust();
  CodePurpose purpose;
  WriteDownCodeDialog dialog;
  std::optional<StartedAction> task;
  // The field of the typed groups, whose editing buffers are wiped too.
  ImGuiID field = 0;
};

struct RecoverTrust : TypedCodeTrust {};
struct UpgradeTrust : TypedCodeTrust {};

// The open dialog; each in its own allocation, so that a dialog moved between slots keeps the
// one copy of its codes.
using TrustDialog =
    std::optional<std::variant<std::unique_ptr<TurnOnTrust>, std::unique_ptr<RecoverTrust>,
                               std::unique_ptr<UpgradeTrust>, std::unique_ptr<CodeTrust>>>;

// Puts a new `trust-code` dialog for `purpose` into `slot`, dropping what it held: a fresh code
// and two positions from the system's random source, or, for tests, the given code and bytes.
void open_recovery_code_dialog(TrustDialog& slot, CodePurpose purpose);
void open_recovery_code_dialog(TrustDialog& slot, CodePurpose purpose, std::string code,
                               std::uint8_t a, std::uint8_t b);
void open_turn_on_dialog(TrustDialog& slot);
void open_recover_dialog(TrustDialog& slot);
void open_upgrade_dialog(TrustDialog& slot);

// What the dialogs draw with in this frame.
struct TrustFrame {
  AppState& app;
  // None while the app knows no control plane: a change started then says so in its dialog.
  std::optional<TrustChanges> changes;
};

// The open dialog, its outcome and the next dialog, once a frame; no dialog outside a network.
void show_trust_dialogs(TrustDialog& slot, TrustFrame frame);

} // namespace quorvel::desktop
