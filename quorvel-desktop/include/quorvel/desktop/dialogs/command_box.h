#pragma once
// A command to copy and run elsewhere, shown the same way in every dialog that hands one out.

#include <string_view>

namespace quorvel::desktop {

// The command in a dark box as wide as the dialog, wrapped where it does not fit, with the
// button that copies all of it at the box's right edge; `caption` names the value for the
// button, or is empty. True in the frame the copy button was used.
bool show_command_box(std::string_view command, std::string_view caption);

} // namespace quorvel::desktop
