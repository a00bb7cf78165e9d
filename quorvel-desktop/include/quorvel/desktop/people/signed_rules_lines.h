#pragma once
// The one-line statements of the signed-rules section about who decides who may do what and
// how far the signatures are post-quantum. Each is a 12 × 12 marker, amber ring for what is not
// so yet, green dot for what is, then its sentence; the section chooses which lines apply.

#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view SERVER_DECIDES =
    "The network\u2019s server decides who may do what.";
inline constexpr std::string_view ADMINS_DECIDE =
    "The admins\u2019 devices decide who may do what, and the machines check it.";
inline constexpr std::string_view SIGNATURES_CLASSIC = "Signatures are not post-quantum yet.";
inline constexpr std::string_view SIGNATURES_POST_QUANTUM = "Signatures are post-quantum as well.";
inline constexpr std::string_view RECOVERY_CODE_CLASSIC =
    "The recovery code is not post-quantum yet.";
inline constexpr std::string_view TYPE_IT_ONCE = "Type it once";

inline constexpr float STATUS_MARKER_SIDE = 12;

void show_server_decides_line();
void show_admins_decide_line();
void show_signatures_classic_line();
void show_signatures_pq_line();
// The line and the accent button TYPE_IT_ONCE after it; true in the frame it was pressed, when
// the section puts the dialog that takes the recovery code once, with an empty field, in place
// of the dialog it had open.
bool show_recovery_code_classic_line();

} // namespace quorvel::desktop
