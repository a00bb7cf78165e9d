#pragma once
// The Screens page: the desktop of one machine at a time, with its mouse and keyboard used from
// this window. Without a view the page is the chooser of machines; with one it is the tools bar,
// the picture area and a state card or notice strip over it, or, in full screen, the picture
// alone under a bar that floats in when the pointer comes to the top.
//
//     frame:  draw_screens(view) -> ScreensAsked -> apply_screens_asked(page, ...)
//             full-screen check, (chooser | parts -> picture -> input or pointer -> card or
//             notice -> bar), then the actions in the order they were asked
//     another page shown: leave_screens_page (held keys let go, full screen left)
//
// The view never talks to the machine: its stream (screens/stream) does, and the two share one
// record under a lock that the view holds only to copy or move out what it reads.

#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/machine_actions/machine_actions.h"
#include "quorvel/desktop/screens/input/screen_input_translation.h"
#include "quorvel/desktop/screens/screen_window.h"
#include "quorvel/desktop/screens/stream/screen_stream.h"
#include "quorvel/desktop/screens/stream/screen_stream_state.h"

#include "quorvel/mesh/agent_client/screen/screen_input_channel.h"

#include "quorvel/crypto/endpoint_id.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view SCREENS_TITLE = "Screens";
inline constexpr std::string_view SCREENS_SUBTITLE =
    "See a machine's desktop and use its mouse and keyboard.";
inline constexpr std::string_view NO_SCREEN_MACHINES = "No machines yet";
inline constexpr std::string_view NO_SCREEN_MACHINES_SENTENCE =
    "Machines you can reach appear here.";
inline constexpr std::string_view THIS_COMPUTER_SCREEN =
    "This is the computer you are using, so its screen is not shown here.";
inline constexpr std::string_view SCREEN_TOO_LARGE =
    "This screen is larger than the graphics of this computer can show.";
inline constexpr std::string_view RECONNECTING_DETAIL =
    "Reconnecting. What you do now is not sent.";
inline constexpr std::string_view NO_NETWORK_FOR_SCREEN = "this device is in no network";

inline constexpr float SCREEN_BAR_HEIGHT = 44;
inline constexpr float FLOATING_BAR_WIDTH = 660;
inline constexpr float NOTICE_STRIP_HEIGHT = 46;
inline constexpr float STATE_CARD_HEIGHT = 200;
inline constexpr float STATE_CARD_WIDTH = 460;
// Full screen that the window reports as off this long after it was asked is taken as left.
inline constexpr double FULL_SCREEN_SETTLE_SECONDS = 2.0;
// The floating bar shows this long after full screen begins.
inline constexpr double FLOATING_BAR_FIRST_SECONDS = 3.0;
inline constexpr double FLOATING_BAR_REPAINT_SECONDS = 0.5;
inline constexpr float FLOATING_BAR_HOT_STRIP = 3;
inline constexpr float FLOATING_BAR_KEEP_DISTANCE = 24;

// What the bar, the card and the menus ask for while they are drawn; carried out in order at the
// end of the frame.
struct ScreenAction {
  struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  struct TryAgain {
    friend bool operator==(const TryAgain&, const TryAgain&) = default;
  };
  struct SetViewOnly {
    bool view_only = false;
    friend bool operator==(const SetViewOnly&, const SetViewOnly&) = default;
  };
  struct ChooseMonitor {
    std::uint32_t index = 0;
    friend bool operator==(const ChooseMonitor&, const ChooseMonitor&) = default;
  };
  struct SetFullScreen {
    bool on = false;
    friend bool operator==(const SetFullScreen&, const SetFullScreen&) = default;
  };
  struct Send {
    ScreenInputs inputs;
    friend bool operator==(const Send&, const Send&) = default;
  };
  std::variant<Disconnect, TryAgain, SetViewOnly, ChooseMonitor, SetFullScreen, Send> value;
  friend bool operator==(const ScreenAction&, const ScreenAction&) = default;
};
using ScreenActions = std::vector<ScreenAction>;

// One open view of a machine's screen.
struct ScreenView {
  // None until the first parts arrive.
  std::optional<ScreenTexture> picture;
  std::string name;
  // The machine's system as the machine list gives it ("macos"); empty when it is not there.
  std::string os;
  ScreenInputState input_state;
  std::shared_ptr<ScreenStreamState> stream;
  mesh::ScreenInputSender input;
  crypto::EndpointId endpoint;
  // Which part of a picture larger than the area shows: 0 its left or top edge, 1 the other.
  float pan_x = 0.5f;
  float pan_y = 0.5f;
  bool view_only = false;
  // One picture pixel on one pixel of this screen, instead of Fit.
  bool actual_size = false;
};

// Starts a machine's stream; the page's own starts it over the app's node.
using ScreenStreamStarter = std::function<StartedScreenStream(
    const crypto::EndpointId& machine, ScreenViewOptions options, std::function<void()> repaint)>;

// What the page keeps between frames.
struct ScreensPage {
  static constexpr Page PAGE = Page::Screens;
  // The page fills its area to the edges.
  static constexpr bool FULL_BLEED = true;
  std::optional<ScreenView> view;
  // ImGui's time when full screen began; none while it is off.
  std::optional<double> full_screen_since;
  // Whether the floating bar of full screen shows.
  bool bar_shown = false;
  // The chooser's selection.
  std::optional<ScreenSelection> chooser;
  // The picture widget takes the keyboard focus in the next frame.
  bool focus_picture = false;
  // The app's frame whose input went to the machine; a second pass of that frame sends none.
  std::optional<std::uint64_t> input_frame;
  // The window's textures, full screen and pointer; none: no picture is drawn.
  ScreenWindow* window = nullptr;
  // None: streams over the app's node.
  ScreenStreamStarter start_stream;
};

// Opens a machine's screen, unless it is this computer (a toast says so) or its view is live.
void open_machine_screen_view(ScreensPage& page, AppState& state, std::string name,
                              const crypto::EndpointId& endpoint);
// Starts a view, keeping the picture and Fit or 100% of the view of the same machine.
void start_screen_view(ScreensPage& page, AppState& state, std::string name,
                       crypto::EndpointId endpoint, bool view_only,
                       std::optional<std::uint32_t> monitor);

// Where the picture of `width` × `height` pixels is drawn in `area` (min, max in points), as
// Fit or 100% at `pixels_per_point`, centred or panned; its top-left corner on whole pixels.
PictureRect place_screen_picture(PictureRect area, std::uint32_t width, std::uint32_t height,
                                 bool actual_size, float pixels_per_point, float pan_x,
                                 float pan_y);
// The pan that a pointer at (x, y) gives over `area`: each side 0..1, 0 when undefined.
std::pair<float, float> pan_for_pointer(PictureRect area, float x, float y);

// The tools bar in `rect` (already inset); it flips `actual_size` itself and appends the rest.
void show_screen_tools(ScreenView& view, PictureRect rect, bool full_screen,
                       ScreenActions& actions);

struct ScreensView {
  ScreensPage& page;
  AppState& state;
};

// What the picture saw of this frame's input while in control, for the page's apply step to
// translate and send. Drawing may run twice in one frame (the kit's rerun), applying too; the
// page sends once a frame, so drawing only gathers.
struct PictureInput {
  PictureRect area;
  float pixels_per_point = 1;
  // The pan before this frame's pointer moves.
  float pan_x = 0.5f;
  float pan_y = 0.5f;
  bool over_picture = false;
  // The keyboard belongs to the view.
  bool keyboard = false;
  KeyModifiers modifiers;
  std::vector<InputEvent> events;
};

struct ScreensAsked {
  ScreenActions actions;
  std::optional<PictureInput> input;
  // The machine picked in the chooser.
  std::optional<ScreenSelection> open;
};

ScreensAsked draw_screens(const ScreensView& view);
void apply_screens_asked(ScreensPage& page, const ScreensAsked& asked, PageContext& context);

// The page's part of the frame: drawn from its view, what was asked carried out.
void show_page(ScreensPage& page, PageContext& context);
// While another page is shown: held keys and buttons let go on the machine, full screen left.
void leave_screens_page(ScreensPage& page);
void settle_page(ScreensPage& page, PageContext& context);
// In full screen the rail steps aside.
bool hides_rail(const ScreensPage& page);
// The machine's screen in view, and the page shown.
void take_command(ScreensPage& page, command::OpenScreen& command, PageContext& context);

} // namespace quorvel::desktop
