#pragma once
// The controls of a machine's details that keep it awake and check how this computer reaches
// it: the keep-awake switch row while the machine's state is asked for and once it is known,
// and the connection check's button with its note. The details dialog gives their texts and
// starts what they report. Window thread only.

#include "quorvel/desktop/dialogs/machine_dialogs.h"

#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view KEEP_AWAKE_TITLE = "Keep this machine awake";
inline constexpr std::string_view ASKING_THE_MACHINE = "Asking the machine\u2026";
inline constexpr std::string_view CONNECTION_CHECK_NOTE =
    "Directly or through a relay, and whether another VPN slows it down.";

// The row while the state is asked for: off, dimmed, and deaf to the pointer and the keyboard.
void show_keep_awake_asking();

// The row bound to `wanted`, which a click flips in the same frame while `enabled` (no change
// runs); dimmed and deaf otherwise. True when flipped: the dialog starts the change.
bool show_keep_awake_switch(std::string_view description, bool& wanted, bool enabled);

// "Check the connection" while `can_start` (no check runs), else "Checking…" and disabled; the
// note under it in MUTED. True when clicked: the dialog starts the check in its slot.
bool show_connection_check_button(bool can_start);

} // namespace quorvel::desktop
