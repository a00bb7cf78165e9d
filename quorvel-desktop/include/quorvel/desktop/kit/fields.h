#pragma once
// The kit's input controls: a one-line text field with a hint, the same with a caption above it,
// a settings row with a title, a description and an animated switch, a selectable option card,
// and a thin progress bar showing a fraction or a sweeping segment. The values they show belong
// to the caller; the switch's animation is kept in the kit's memory under the row's id.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/response.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {

// The switch moves over this long, eased with (x − 1)³ + 1.
inline constexpr float SWITCH_ANIMATION_SECONDS = 0.1f;
inline constexpr float OPTION_CARD_HEIGHT = 50.0f;
inline constexpr float PROGRESS_BAR_HEIGHT = 6.0f;

// A field over `text`, which it edits in place, as wide as the layout; `hint` shows in MUTED
// while the text is empty. Its id comes from the text's address, so a page keeps one string
// per field.
Response add_text_field(std::string& text, std::string_view hint);

// The same for a secret: its characters show as dots and no undo history keeps them, so the
// text lives only in `text` and in the toolkit's editing buffers, which `forget_field_text`
// wipes.
Response add_password_field(std::string& text, std::string_view hint);

// Overwrites every byte `text` may hold, then empties it: a secret typed into a field.
void wipe_secret_text(std::string& text);

// Overwrites and drops what the toolkit keeps of the text of field `id` while or after it was
// edited, and takes the keyboard focus from it.
void forget_field_text(ImGuiID id);

// Gives the text field `field_id` the keyboard focus the next time it is drawn, this frame or a
// later one, wherever the caller is: with `select_all` the whole text ends up selected, else the
// cursor stands after its last character with nothing selected. Positions count characters of
// `text` (the field's text), not bytes.
void focus_text_field(ImGuiID field_id, std::string_view text, bool select_all);

// `caption` in MUTED above the field; returns the field's response.
Response add_labeled_text_field(std::string_view caption, std::string& text, std::string_view hint);

// The row as wide as the layout; the caller flips `on` when the row is clicked.
Response add_switch_row(std::string_view title, std::string_view description, bool on);

// The eased position of the switch under `id`: moves towards 1 when `on`, towards 0 otherwise,
// and starts at its target the first time it is asked for.
float animate_switch(ImGuiID id, bool on);

Response add_option_card(IconKind icon, std::string_view title, std::string_view description,
                         bool selected, float width);

// A fraction in 0..1 fills the bar that far; none sweeps a segment across it while it is shown.
// `label` names the bar.
Response add_progress_bar(float width, std::optional<float> fraction, std::string_view label);

} // namespace quorvel::desktop::kit
