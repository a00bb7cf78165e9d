#pragma once
// The frame these dialogs share: the body as the page draws it, the dialog's error in the error
// box when it has one, 8 points, then the row.

#include "quorvel/desktop/dialogs/command_box.h"
#include "quorvel/desktop/kit/dialog_rows.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::dialogs_detail {

bool show_dialog_with_row(std::string_view id, std::string_view title, float width,
                          const std::function<void()>& body, const std::function<void()>& row,
                          const std::optional<std::string>* error = nullptr);

// Puts the next button on the row's line.
void next_in_row();

using kit::space_of;

using desktop::show_command_box;

} // namespace quorvel::desktop::dialogs_detail
