#pragma once
// The frame these dialogs share: the body as the page draws it, the dialog's error in the error
// box when it has one, 8 points, then the row.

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

// `points` of space below the last item, whatever the layout's own spacing.
void space_of(float points);

// A command in a dark box as wide as the dialog, wrapped where it does not fit, with the button
// that copies all of it at the box's right edge; `caption` names the value for the button, or is
// empty.
void show_command_box(std::string_view command, std::string_view caption);

} // namespace quorvel::desktop::dialogs_detail
