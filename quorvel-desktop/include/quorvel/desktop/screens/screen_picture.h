#pragma once
// The inside of a view's picture area: the parts the stream delivered written into the
// picture's texture, the picture placed (Fit or 100%, centred or panned by the pointer), this
// window's pointer and keyboard handed to the input translation while in control, and the
// machine's pointer drawn while only watching. Window thread only.

#include "quorvel/desktop/screens/screens_page.h"

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {

// What the view takes of the record in one step: the parts (the stream may read on), the
// machine's clipboard, and the size of the picture the parts belong to.
struct TakenPicture {
  std::vector<PicturePart> parts;
  std::optional<std::string> clipboard;
  std::size_t width = 0;
  std::size_t height = 0;
};
TakenPicture take_screen_picture(ScreenStreamState& state);

// What the picture steps copy of the record.
struct PictureReading {
  bool showing = false;
  std::uint16_t pointer_x = 0;
  std::uint16_t pointer_y = 0;
  std::uint8_t pointer_shape = UNKNOWN_POINTER_SHAPE;
};
PictureReading read_picture_state(ScreenStreamState& state);

// Sends the acknowledgement of the frame just drawn, if the stream left one.
void acknowledge_shown_frame(const ScreenView& view);

// The new parts into the picture (a new black texture when the size changed), then the
// acknowledgement. The machine's clipboard goes onto this computer's. Returns the text of the
// toast when the picture is larger than the graphics take (the parts are dropped, nothing
// acknowledged).
std::optional<std::string> draw_new_parts(ScreenView& view, ScreenWindow* window);

struct PictureOutcome {
  ImGuiID widget = 0;
  bool hovered = false;
  // While in control and the stream shows.
  std::optional<PictureInput> input;
};

// The background, the picture widget and the picture, then input gathered (in control) or the
// machine's pointer drawn (watching) while the stream shows. `focus_picture` asks the widget to
// take the keyboard focus; the widget may ask it for the next frame. The keyboard's events
// taken by the view are removed for the widgets drawn after it.
PictureOutcome draw_screen_picture(ScreenView& view, ScreenWindow* window, PictureRect area,
                                   bool& focus_picture);

// Translates `input`'s events in order (the pan following each pointer move) and sends the
// messages on the view's channel; true when a paste was too long to send.
bool send_picture_input(ScreenView& view, const PictureInput& input);

// Lets go of every key, button and modifier held on the machine.
void release_screen_input(ScreenView& view);

} // namespace quorvel::desktop
