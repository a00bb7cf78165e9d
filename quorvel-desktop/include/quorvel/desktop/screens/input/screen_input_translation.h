#pragma once
// This window's pointer and keyboard, turned into the messages a machine's screen gets. One state
// per view; the view feeds it each frame's events in order and puts what comes out on the
// stream's input channel. Pure: no network, no clock, no toolkit.
//
//     events -> translate_input(state, event, context, out) -> ScreenInput messages
//     end of frame -> release_modifiers     leaving / focus lost -> release_everything

#include "quorvel/desktop/input/input_event.h"

#include "quorvel/proto/screen_messages.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

// The agent refuses a longer paste, so it is not sent at all.
inline constexpr std::size_t MAX_PASTE_BYTES = 1'048'576;
inline constexpr std::string_view PASTE_TOO_LONG_TEXT =
    "The clipboard text is too long to paste there";

// Where the picture is drawn, in window points.
struct PictureRect {
  float min_x = 0;
  float min_y = 0;
  float max_x = 0;
  float max_y = 0;
};

struct ScreenInputContext {
  PictureRect picture;
  bool over_picture = false;
  // Whether the keyboard belongs to the view this frame.
  bool keyboard = false;
  // The machine runs macOS: this computer's Ctrl is its Command.
  bool mac = false;
  // The modifier keys down now, for events that carry none (the wheel).
  KeyModifiers modifiers;
};

struct ScreenInputState {
  // Keys pressed on the machine and not yet released, with the code each was sent as.
  std::vector<std::pair<TerminalKey, proto::Key>> held_keys;
  std::vector<proto::MouseButton> held_buttons;
  // Wheel movement in 1/120 steps not yet sent.
  float wheel_rest_x = 0;
  float wheel_rest_y = 0;
  proto::ScreenInput::Modifiers sent_modifiers;
  // The last copy or cut was the machine's, so its clipboard is newer than this computer's.
  bool remote_copied = false;
  // The text event of a key already sent must not type it a second time.
  bool suppress_text = false;
  // The last pointer position seen, for the buttons, whose events carry none.
  float pointer_x = 0;
  float pointer_y = 0;
};

using ScreenInputs = std::vector<proto::ScreenInput>;

enum class TranslationNote {
  None,
  // A paste longer than MAX_PASTE_BYTES was dropped; the view says so.
  PasteTooLong,
};

// `pointer` within [min, max] as 0..65535, rounded half away from zero and clamped.
std::uint16_t picture_position(float pointer, float min, float max);

TranslationNote translate_input(ScreenInputState& state, const InputEvent& event,
                                const ScreenInputContext& context, ScreenInputs& out);

// Lifts the machine's modifiers that are no longer down here; never presses one. Once a frame,
// after its events.
void release_modifiers(ScreenInputState& state, const KeyModifiers& current, bool mac,
                       ScreenInputs& out);

// Releases every key, button and modifier held on the machine.
void release_everything(ScreenInputState& state, ScreenInputs& out);

} // namespace quorvel::desktop
