// The Screens page drawn headless over streams the test holds: the chooser, the view's cards
// and bar by phase, the picture's texture, its placement and pointer, input, the menus and full
// screen, read back from the draw lists and from the recording window.

#include "quorvel/desktop/screens/screen_picture.h"
#include "quorvel/desktop/screens/screens_page.h"

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/keyboard_events.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"
#include "quorvel/desktop/testing/recording_screen_window.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using proto::ScreenInput;
using testing::Bounds;
using testing::RecordingScreenWindow;

// The tests drive the page one frame at a time without a network. The fixture replaces the page's
// start_stream with a function that records the request and returns a stream state and an input
// channel whose other ends the test keeps. A test writes into that state what a remote machine
// would report, draws a frame, then reads what was painted, what the window was told and what the
// view put on the channel. Reading the channel empties it, so tests drain it just before the act
// they check. Some tests skip the bar's buttons and hand actions straight to apply_screens_asked.
const crypto::EndpointId DB = crypto::EndpointId(crypto::EndpointId::Array{7});
const crypto::EndpointId WEB = crypto::EndpointId(crypto::EndpointId::Array{8});
const crypto::EndpointId HERE = crypto::EndpointId(crypto::EndpointId::Array{9});

// The device is online and has "screen" access, so a test that needs an offline or restricted
// machine must change the result. The display name and host name are separate: the fixture's third
// device is named "laptop" but has the host name "here".
proto::Device machine(const crypto::EndpointId& id, std::string name, std::string os,
                      std::string hostname) {
  proto::Device device;
  device.id = id;
  device.name = std::move(name);
  device.online = true;
  device.info.os = std::move(os);
  device.info.hostname = std::move(hostname);
  device.info.arch = "x86_64";
  device.access = "screen";
  return device;
}

// Makes one opaque rectangle of a picture, four bytes a pixel, so a 2 × 2 part holds 16 bytes.
// Only red varies, which lets a test tell from one byte which part a pixel came from.
PicturePart solid_part(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height,
                       std::uint8_t red) {
  PicturePart part{x, y, width, height, {}};
  for (std::uint32_t i = 0; i < width * height; ++i) {
    part.rgba.insert(part.rgba.end(), {red, 0, 0, 255});
  }
  return part;
}

// One record for each call of start_stream, in call order, so the length of the list tells whether
// the page started a stream or kept the old one. The state is the same object the view reads. The
// receiver is kept here too, so what was sent can still be read after the view has gone.
struct StartedStream {
  crypto::EndpointId machine;
  ScreenViewOptions options;
  std::shared_ptr<ScreenStreamState> state;
  std::shared_ptr<mesh::ScreenInputReceiver> input;
};

// The page filling a 1600 × 1244 point window: the bar's 44 points leave a picture area of
// 1600 × 1200.
struct ScreensPageUi {
  static constexpr float WIDTH = 1600;
  static constexpr float HEIGHT = 1244;
  // Declared before the state because AppState takes its executor, and members are built in this
  // order and destroyed in the reverse one.
  asio::io_context io;
  testing::HeadlessUi ui{ImVec2(WIDTH, HEIGHT)};
  // The page holds a plain pointer to this window, so it must be declared before the page to
  // outlive it.
  RecordingScreenWindow window;
  // The repaint callback does nothing, because a frame is drawn only when a test asks for one.
  AppState state{.runtime = io.get_executor(),
                 .repaint = [] {},
                 .here = HereCache({"here", "linux", "x86_64", ""}, [] {
                   // The host name, system and architecture given here match those of the "laptop"
                   // device in the list, while its display name differs. The temporary directory
                   // stands for a place on this computer.
                   return HerePlaces{std::nullopt, std::filesystem::temp_directory_path(), {}};
                 })};
  PageChoice shown{Page::Screens, true};
  std::vector<Host> saved;
  ScreensPage page;
  std::vector<StartedStream> started;
  // Captures the fixture's own address, so a ScreensPageUi must stay where it was built and not be
  // copied or moved.
  std::function<void()> draw = [this] {
    // Cleared before the page draws, so after a frame the value is what that frame asked for, and
    // nullopt means the page left the pointer to the toolkit.
    window.pointer.reset();
    // Starting at the window's corner makes page positions equal to window points, which the
    // tests' fixed coordinates rely on.
    ImGui::SetCursorScreenPos(ImVec2(0, 0));
    ImGui::BeginChild("area", ImVec2(WIDTH, HEIGHT), false, ImGuiWindowFlags_NoScrollbar);
    // Rebuilt for each drawing from references to the fixture's members, so a change a test makes
    // to the state, the shown page or the saved hosts counts from the next frame.
    PageContext context{state, shown, saved, crypto::EndpointId{}, ui.frames()};
    show_page(page, context);
    ImGui::EndChild();
  };

  ScreensPageUi() {
    // Texts and colours are looked up in the draw lists, and positions such as the 44 point bar
    // are compared as numbers, so the app's own style has to be in place before the first frame.
    ui.use_app_style();
    state.session.devices = SharedList<proto::Device>(std::vector<proto::Device>{
        machine(DB, "db", "linux", "db"), machine(WEB, "web", "macos", "web"),
        machine(HERE, "laptop", "linux", "here")});
    page.window = &window;
    // The last argument, a callback, is ignored: a change to the stream shows up when the test
    // draws the next frame.
    page.start_stream = [this](const crypto::EndpointId& endpoint, ScreenViewOptions options,
                               std::function<void()>) {
      // A real channel, split in two: the sender goes to the view and the receiver stays with the
      // test, so the tests see the items just as the view queued them.
      auto [sender, receiver] = mesh::make_screen_input_channel(io.get_executor());
      auto stream = std::make_shared<ScreenStreamState>();
      started.push_back({endpoint, options, stream,
                         std::make_shared<mesh::ScreenInputReceiver>(std::move(receiver))});
      return StartedScreenStream{stream, std::move(sender)};
    };
  }

  // Refers to the newest stream, so after a restart the helpers below act on the new one. At least
  // one stream must have been started, since back() on an empty vector is undefined.
  ScreenStreamState& stream() { return *started.back().state; }

  void set_phase(ScreenPhase phase) {
    // The mutex guards the state that the view reads while drawing. The lock ends with this
    // function, before a test draws its next frame.
    const std::lock_guard lock(stream().mutex);
    stream().phase = std::move(phase);
  }

  void showing() { set_phase(ScreenPhase{ScreenPhase::Showing{}}); }

  // Stands in for a frame arriving from the machine. Parts are added behind those not yet taken,
  // whereas the size and the acknowledgement replace the earlier ones, so leaving out ack clears
  // one still pending.
  void publish(std::size_t width, std::size_t height, std::vector<PicturePart> parts,
               std::optional<mesh::FrameShown> ack = std::nullopt) {
    const std::lock_guard lock(stream().mutex);
    stream().width = width;
    stream().height = height;
    for (PicturePart& part : parts) {
      stream().parts.push_back(std::move(part));
    }
    stream().pending_ack = ack;
  }

  // What the view sent on the last stream's channel so far.
  std::vector<mesh::ScreenInputItem> sent() {
    std::vector<mesh::ScreenInputItem> items;
    // try_receive does not wait, so the loop ends as soon as the channel is empty. The items are
    // used up: a second call returns only what was sent after the first, and a bare call serves to
    // throw away earlier traffic.
    while (std::optional<mesh::ScreenInputItem> item = started.back().input->try_receive()) {
      items.push_back(std::move(*item));
    }
    return items;
  }

  // Keeps the inputs and drops other items, such as frame acknowledgements. Those are taken off
  // the channel as well, so a test that needs them has to call sent() instead.
  std::vector<ScreenInput> sent_inputs() {
    std::vector<ScreenInput> inputs;
    for (mesh::ScreenInputItem& item : sent()) {
      if (auto* input = std::get_if<ScreenInput>(&item)) {
        inputs.push_back(std::move(*input));
      }
    }
    return inputs;
  }

  void open(const crypto::EndpointId& endpoint, std::string name) {
    // The path a user's request to see a machine takes, including the refusal of this computer and
    // the keeping of a live view. Tests that need watch-only or a given monitor call
    // start_screen_view instead.
    open_machine_screen_view(page, state, std::move(name), endpoint);
  }

  // The default step is a sixtieth of a second; tests of timed behaviour pass a longer dt rather
  // than waiting.
  void frame(double dt = 1.0 / 60) { ui.frame(draw, dt); }

  bool painted(const std::string& text) const { return ui.find_text(text).has_value(); }

  std::vector<std::string> toasts() const {
    std::vector<std::string> texts;
    for (const Toast& toast : state.toasts.shown()) {
      texts.push_back(toast.text);
    }
    return texts;
  }

  // The rectangle the picture's texture was painted into in the last frame.
  std::optional<Bounds> picture_bounds() const {
    // ImGui's draw data describes the last rendered frame and lasts until the next one begins, so
    // this has to be called between frames.
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr || !page.view || !page.view->picture) {
      return std::nullopt;
    }
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList& list = *data->CmdLists[l];
      for (const ImDrawCmd& command : list.CmdBuffer) {
        // The texture id tells the picture apart from text and shapes, which are drawn with other
        // textures. Commands without elements have no vertices to measure.
        if (command.TextureId != page.view->picture->id() || command.ElemCount == 0) {
          continue;
        }
        // Starts inside out, so the first vertex sets all four sides.
        Bounds bounds{ImVec2(1e9f, 1e9f), ImVec2(-1e9f, -1e9f)};
        for (unsigned int i = 0; i < command.ElemCount; ++i) {
          // A command's indices begin at its IdxOffset and count from its VtxOffset; without both,
          // the vertices of another command in the same list could be measured.
          const ImDrawVert& vertex = list.VtxBuffer[list.IdxBuffer[command.IdxOffset + i] +
                                                    static_cast<int>(command.VtxOffset)];
          bounds.min =
              ImVec2(std::min(bounds.min.x, vertex.pos.x), std::min(bounds.min.y, vertex.pos.y));
          bounds.max =
              ImVec2(std::max(bounds.max.x, vertex.pos.x), std::max(bounds.max.y, vertex.pos.y));
        }
        // The first matching command is enough. Its clip rectangle is not applied, so a picture
        // larger than the area gives bounds outside it, which the panning test needs.
        return bounds;
      }
    }
    return std::nullopt;
  }

  ~ScreensPageUi() {
    // The view goes first, while the window and the io context it may still use exist. Work its
    // end leaves on the context is then run by poll, and restart comes before because a stopped
    // context would run nothing.
    page.view.reset();
    io.restart();
    io.poll();
  }
};

TEST(ScreensChooser, WithoutMachinesTheEmptyStateAndWithThemTheirRows) {
  ScreensPageUi ui;
  // Replaces the three devices the constructor listed.
  ui.state.session.devices = SharedList<proto::Device>();
  ui.frame();
  ui.frame();
  EXPECT_TRUE(ui.painted("Screens"));
  EXPECT_TRUE(ui.painted("See a machine's desktop and use its mouse and keyboard."));
  EXPECT_TRUE(ui.painted("No machines yet"));
  EXPECT_TRUE(ui.painted("Machines you can reach appear here."));

  ScreensPageUi listed;
  listed.frame();
  EXPECT_FALSE(listed.painted("No machines yet"));
  // The row joins the name, the system and the online state; the device's "linux" is written
  // "Linux". Clicking it has to start a stream for that row's endpoint.
  ASSERT_TRUE(listed.ui.click_text("db  \u00b7  Linux  \u00b7  online", listed.draw));
  ASSERT_EQ(listed.started.size(), 1U);
  EXPECT_EQ(listed.started[0].machine, DB);
  ASSERT_TRUE(listed.page.view.has_value());
  EXPECT_EQ(listed.page.view->name, "db");

  // Closed, the chooser again; the same machine picked again opens again.
  PageContext context{listed.state, listed.shown, listed.saved, crypto::EndpointId{}, 0};
  // The disconnect is applied directly, as if the frame had asked for it, with the other two lists
  // of the request left empty.
  apply_screens_asked(listed.page, ScreensAsked{{ScreenAction{ScreenAction::Disconnect{}}}, {}, {}},
                      context);
  ASSERT_FALSE(listed.page.view.has_value());
  ASSERT_TRUE(listed.ui.click_text("db  \u00b7  Linux  \u00b7  online", listed.draw));
  ASSERT_EQ(listed.started.size(), 2U);
  EXPECT_EQ(listed.started[1].machine, DB);
  EXPECT_TRUE(listed.page.view.has_value());
}

// Opening compares the request with what is already there: this computer gets a toast and no
// stream, a live view of the same machine is left alone, and a failed view or another machine gets
// a new stream.
TEST(ScreensOpening, ThisComputerIsRefusedAndALiveViewIsKept) {
  ScreensPageUi ui;
  ui.open(HERE, "laptop");
  EXPECT_TRUE(ui.started.empty());
  EXPECT_FALSE(ui.page.view.has_value());
  // The exact list is compared, so a second toast would fail the test too.
  EXPECT_EQ(ui.toasts(),
            std::vector<std::string>{
                "This is the computer you are using, so its screen is not shown here."});

  ui.open(DB, "db");
  ASSERT_EQ(ui.started.size(), 1U);
  EXPECT_EQ(ui.started[0].options.view_only, false);
  EXPECT_EQ(ui.started[0].options.monitor, std::nullopt);
  // These three phases count as live, including Reconnecting, where the connection is lost but the
  // view is still trying. The number of streams staying at 1 shows that nothing was restarted.
  for (ScreenPhase phase :
       {ScreenPhase{ScreenPhase::Connecting{}}, ScreenPhase{ScreenPhase::Showing{}},
        ScreenPhase{ScreenPhase::Reconnecting{}}}) {
    ui.set_phase(phase);
    ui.open(DB, "db");
    EXPECT_EQ(ui.started.size(), 1U) << phase.value.index();
  }
  // After a failure the same machine starts again, keeping its picture and 100%.
  ui.publish(4, 4, {solid_part(0, 0, 4, 4, 200)});
  // The published part becomes a texture only when a frame is drawn, so without this frame there
  // would be no picture to keep.
  ui.frame();
  ASSERT_TRUE(ui.page.view->picture.has_value());
  // The id is compared after the restart, which tells a kept texture from a new one of the same
  // size.
  const ImTextureID texture = ui.page.view->picture->id();
  ui.page.view->actual_size = true;
  ui.set_phase(ScreenPhase{ScreenPhase::Failed{"refused"}});
  ui.open(DB, "db");
  ASSERT_EQ(ui.started.size(), 2U);
  ASSERT_TRUE(ui.page.view->picture.has_value());
  EXPECT_EQ(ui.page.view->picture->id(), texture);
  EXPECT_TRUE(ui.page.view->actual_size);
  // Another machine starts without them.
  ui.open(WEB, "web");
  EXPECT_FALSE(ui.page.view->picture.has_value());
  EXPECT_FALSE(ui.page.view->actual_size);
  // The system is found from the device list, since open() passes only a name and an endpoint.
  EXPECT_EQ(ui.page.view->os, "macos");
  // Dropping the old view also has to release its texture, or the window would still hold it.
  EXPECT_TRUE(ui.window.textures.empty());
}

TEST(ScreensStateCard, EachPhaseHasItsCardAndTheBarItsDotAndWords) {
  struct Case {
    ScreenPhase phase;
    bool view_only;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    kit::Colour dot;
  };
  // Failed carries an error that the card turns into a sentence: the timed out case expects advice
  // and not the raw text. An empty error still gives the card, with just "." expected. The two
  // Showing cases differ only in watch-only, so the words "Only watching" must come from that
  // flag.
  const Case cases[] = {
      {{ScreenPhase::Connecting{}},
       false,
       {"Connecting to db\u2026", "Connecting\u2026", "db"},
       {"Try again"},
       kit::AMBER},
      {{ScreenPhase::Reconnecting{}},
       false,
       {"Connection to db lost", "Reconnecting. What you do now is not sent.",
        "Reconnecting\u2026"},
       {"Try again"},
       kit::AMBER},
      {{ScreenPhase::Failed{"the machine's agent timed out"}},
       false,
       {"Could not show the screen of db",
        "It did not answer. Check that it is switched on and online, then try again.", "Try again",
        "Close", "db"},
       {"Connecting\u2026", "Reconnecting\u2026"},
       kit::RED},
      {{ScreenPhase::Failed{""}}, false, {"Could not show the screen of db", "."}, {}, kit::RED},
      {{ScreenPhase::Showing{}}, true, {"db", "Only watching"}, {"Try again"}, kit::GREEN},
      {{ScreenPhase::Showing{}}, false, {"db"}, {"Only watching", "Try again"}, kit::GREEN},
  };
  for (const Case& c : cases) {
    ScreensPageUi ui;
    // Started directly because open() has no way to ask for watch-only, which one of the cases
    // needs.
    start_screen_view(ui.page, ui.state, "db", DB, c.view_only, std::nullopt);
    ui.set_phase(c.phase);
    ui.frame();
    ui.frame();
    for (const std::string& text : c.shown) {
      EXPECT_TRUE(ui.painted(text)) << text << " in phase " << c.phase.value.index();
    }
    for (const std::string& text : c.absent) {
      EXPECT_FALSE(ui.painted(text)) << text << " in phase " << c.phase.value.index();
    }
    // Looks for the dot's colour anywhere in the frame, so this proves that it was drawn but not
    // where.
    EXPECT_TRUE(ui.ui.bounds_of(c.dot).has_value()) << c.phase.value.index();
  }
}

TEST(ScreensStateCard, WhileShowingANoticeIsAStripAtTheBottomAndNoCard) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  {
    // The braces release the lock before the frame is drawn, because drawing reads this same state
    // on the same thread.
    const std::lock_guard lock(ui.stream().mutex);
    ui.stream().notice = "the desktop is locked";
  }
  ui.frame();
  // The machine's words are given a capital and a full stop before they are painted.
  const std::optional<testing::DrawnText> notice = ui.ui.find_text("The desktop is locked.");
  ASSERT_TRUE(notice.has_value());
  // The text must start below 1244 - 46 = 1198 points, so it lies in a strip along the bottom edge
  // rather than in a card.
  EXPECT_GT(notice->min.y, ScreensPageUi::HEIGHT - 46);
  EXPECT_FALSE(ui.painted("Connecting to db\u2026"));
  {
    const std::lock_guard lock(ui.stream().mutex);
    ui.stream().notice.clear();
  }
  ui.frame();
  EXPECT_FALSE(ui.painted("The desktop is locked."));
}

TEST(ScreensStateCard, TryAgainStartsTheSameMachineAndCloseEndsTheView) {
  ScreensPageUi ui;
  // Begun with watch-only and monitor 1 so the retry can be seen to keep the first and ask for no
  // particular monitor.
  start_screen_view(ui.page, ui.state, "db", DB, true, 1);
  ui.set_phase(ScreenPhase{ScreenPhase::Failed{"refused"}});
  ui.frame();
  ASSERT_TRUE(ui.ui.click_text("Try again", ui.draw));
  ASSERT_EQ(ui.started.size(), 2U);
  EXPECT_EQ(ui.started[1].machine, DB);
  EXPECT_TRUE(ui.started[1].options.view_only);
  EXPECT_EQ(ui.started[1].options.monitor, std::nullopt);
  // The retry made a new stream with a state of its own, so the failure has to be set again before
  // the card returns.
  ui.set_phase(ScreenPhase{ScreenPhase::Failed{"refused"}});
  ui.frame();
  ASSERT_TRUE(ui.ui.click_text("Close", ui.draw));
  EXPECT_FALSE(ui.page.view.has_value());
  ui.frame();
  EXPECT_TRUE(ui.painted("Screens"));
}

// The limit is inclusive and holds for both sides: with 64 allowed, 64 × 20 is taken and 65 × 20
// refused. The frame is acknowledged only when its picture was taken, and a refusal shows one
// toast.
TEST(ScreensPicture, TheLargestTextureSideIsTakenAndOneMoreRefusedWithItsToast) {
  struct Case {
    std::size_t width;
    std::size_t height;
    bool taken;
  };
  const Case cases[] = {{64, 20, true}, {20, 64, true}, {65, 20, false}, {20, 65, false}};
  for (const Case& c : cases) {
    ScreensPageUi ui;
    ui.window.largest_side = 64;
    ui.open(DB, "db");
    ui.showing();
    // The part covers just 2 × 2 pixels, so the texture's size must come from the published width
    // and height and not from the part.
    ui.publish(c.width, c.height, {solid_part(0, 0, 2, 2, 90)}, mesh::FrameShown{1, 3});
    ui.frame();
    // Read once into a variable, because the acknowledgement is gone from the channel after the
    // first read.
    const std::vector<mesh::ScreenInputItem> sent = ui.sent();
    const bool acknowledged =
        std::find(sent.begin(), sent.end(), mesh::ScreenInputItem{mesh::FrameShown{1, 3}}) !=
        sent.end();
    if (c.taken) {
      ASSERT_NE(ui.window.only_texture(), nullptr) << c.width << "x" << c.height;
      EXPECT_EQ(ui.window.only_texture()->width, c.width);
      EXPECT_TRUE(acknowledged);
      EXPECT_TRUE(ui.toasts().empty());
    } else {
      EXPECT_TRUE(ui.window.textures.empty()) << c.width << "x" << c.height;
      EXPECT_FALSE(acknowledged);
      EXPECT_EQ(ui.toasts(), std::vector<std::string>{"This screen is larger than the graphics "
                                                      "of this computer can show."});
    }
  }
}

TEST(ScreensPicture, ANewSizeMakesABlackTextureWithOnlyTheNewParts) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.publish(4, 4, {solid_part(0, 0, 4, 4, 200)});
  ui.frame();
  ASSERT_NE(ui.window.only_texture(), nullptr);
  EXPECT_EQ(ui.window.only_texture()->pixel(3, 3)[0], 200);
  // The key identifies the texture, so comparing it later tells an update in place from a
  // replacement.
  const std::uintptr_t first = ui.window.textures.begin()->first;
  // Parts of the same size go into the same texture in place.
  ui.publish(4, 4, {solid_part(1, 1, 1, 1, 50)});
  ui.frame();
  ASSERT_EQ(ui.window.textures.begin()->first, first);
  EXPECT_EQ(ui.window.only_texture()->pixel(1, 1)[0], 50);
  EXPECT_EQ(ui.window.only_texture()->pixel(0, 0)[0], 200);

  // A change from 4 × 4 to 8 × 6 needs a new texture, and the old one must be released exactly
  // once.
  ui.publish(8, 6, {solid_part(6, 4, 2, 2, 120)});
  ui.frame();
  EXPECT_EQ(ui.window.released, std::vector<std::uintptr_t>{first});
  const RecordingScreenWindow::Texture* texture = ui.window.only_texture();
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(texture->width, 8U);
  EXPECT_EQ(texture->height, 6U);
  // Pixel 3,3 was red 200 in the old texture, so 0 here shows that old content was not carried
  // over. The new part runs from 6,4 to 7,5, its first and last pixels, and 5,3 lies just outside
  // it. Alpha must be 255 throughout, so untouched pixels are black and not see-through.
  for (const auto& [x, y, red] : std::vector<std::tuple<int, int, int>>{
           {0, 0, 0}, {3, 3, 0}, {5, 3, 0}, {6, 4, 120}, {7, 5, 120}}) {
    EXPECT_EQ(texture->pixel(x, y)[0], red) << x << "," << y;
    EXPECT_EQ(texture->pixel(x, y)[3], 255) << x << "," << y;
  }
}

TEST(ScreensPicture, TheMachinesClipboardGoesOntoThisComputersOnce) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  // ImGui's clipboard calls act on the current context, which has to be this fixture's before any
  // frame has been drawn.
  ImGui::SetCurrentContext(ui.ui.context());
  // A different text is put there first, so the later check cannot pass on what was already on the
  // clipboard.
  ImGui::SetClipboardText("mine");
  {
    const std::lock_guard lock(ui.stream().mutex);
    ui.stream().clipboard = "copied there";
  }
  ui.frame();
  EXPECT_STREQ(ImGui::GetClipboardText(), "copied there");
  // Taking the text must also clear it from the stream, or the next frame would overwrite whatever
  // the user copied since. The lock is declared after the fixture, so it is released before the
  // fixture's destructor runs.
  const std::lock_guard lock(ui.stream().mutex);
  EXPECT_EQ(ui.stream().clipboard, std::nullopt);
}

// Fitting scales 800 × 600 by 2 to fill 1600 × 1200 below the bar. At actual size with two pixels
// a point the picture is 400 × 300 points, centred: (1600 - 400) / 2 = 600 from the left and 44 +
// (1200 - 300) / 2 = 494 from the top.
TEST(ScreensPicture, FitFillsTheAreaAndActualSizeIsHalfAsLargeAtTwoPixelsAPoint) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.publish(800, 600, {solid_part(0, 0, 1, 1, 1)});
  ui.frame();
  std::optional<Bounds> placed = ui.picture_bounds();
  ASSERT_TRUE(placed.has_value());
  EXPECT_FLOAT_EQ(placed->min.x, 0);
  EXPECT_FLOAT_EQ(placed->min.y, 44);
  EXPECT_FLOAT_EQ(placed->max.x, 1600);
  EXPECT_FLOAT_EQ(placed->max.y, 1244);

  ui.window.pixels = 2;
  ASSERT_TRUE(ui.ui.click_text("100%", ui.draw));
  ui.frame();
  EXPECT_TRUE(ui.page.view->actual_size);
  // The button names the mode it switches to, so its label changes once actual size is on.
  EXPECT_TRUE(ui.painted("Fit"));
  placed = ui.picture_bounds();
  ASSERT_TRUE(placed.has_value());
  EXPECT_FLOAT_EQ(placed->min.x, 600);
  EXPECT_FLOAT_EQ(placed->min.y, 494);
  EXPECT_FLOAT_EQ(placed->max.x, 1000);
  EXPECT_FLOAT_EQ(placed->max.y, 794);
}

TEST(ScreensPicture, AtActualSizeThePointerPansToBothEdges) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.publish(4000, 3000, {solid_part(0, 0, 1, 1, 1)});
  ui.page.view->actual_size = true;
  ui.frame();
  // Before the pointer has moved, the picture is centred.
  EXPECT_FLOAT_EQ(ui.page.view->pan_x, 0.5f);
  struct Case {
    ImVec2 pointer;
    float left;
    float top;
  };
  // The pan is the pointer's place in the area as a fraction of it. At x 1599 that is 1599 / 1600
  // of the 4000 - 1600 = 2400 hidden points, so the left side is at -2398.5. At y 1243 it is 1199
  // / 1200 of 1800 hidden points, or 1798.5, so the top is at 44 - 1798.5 = -1754.5.
  const Case cases[] = {{{0, 44}, 0, 44}, {{1599, 1243}, -2398.5f, -1754.5f}};
  for (const Case& c : cases) {
    // The harness feeds the app's input events and ImGui's mouse position separately, so a move is
    // given to both.
    ui.ui.add_input(input_event::PointerMove{c.pointer.x, c.pointer.y});
    ui.ui.move_mouse(c.pointer);
    ui.frame();
    ui.frame();
    const std::optional<Bounds> placed = ui.picture_bounds();
    ASSERT_TRUE(placed.has_value());
    EXPECT_NEAR(placed->min.x, c.left, 1.5f) << c.pointer.x;
    EXPECT_NEAR(placed->min.y, c.top, 1.5f) << c.pointer.y;
  }
  // A move over the bar, above the picture area, shows the picture's top.
  ui.ui.add_input(input_event::PointerMove{800, 10});
  ui.ui.move_mouse(ImVec2(800, 10));
  ui.frame();
  // Ten points lies above the area's top at 44, and the fraction, which would be negative, is held
  // at 0.
  EXPECT_FLOAT_EQ(ui.page.view->pan_y, 0);
}

TEST(ScreensInput, TypingReachesTheMachineAndTabAndArrowsKeepTheFocus) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.publish(800, 600, {solid_part(0, 0, 1, 1, 1)});
  ui.frame();
  ui.frame();
  // Throws away what the first frames sent, so the checks below see only the keys' own input.
  ui.sent();
  // ImGui uses these keys itself to move or drop the keyboard focus, which would take the typing
  // away from the picture.
  const std::vector<std::pair<TerminalKey, ImGuiKey_>> keys = {
      {TerminalKey::Tab, ImGuiKey_Tab},
      {TerminalKey::ArrowLeft, ImGuiKey_LeftArrow},
      {TerminalKey::ArrowDown, ImGuiKey_DownArrow},
      {TerminalKey::Escape, ImGuiKey_Escape}};
  for (const auto& [key, imgui_key] : keys) {
    const ImGuiID before = kit::keyboard_focus();
    ui.ui.add_input(input_event::Key{key, {}, true});
    // The key is given to ImGui as well, since its own navigation is what could take the focus.
    ui.ui.press_key(imgui_key, true);
    ui.frame();
    ui.ui.add_input(input_event::Key{key, {}, false});
    ui.ui.press_key(imgui_key, false);
    ui.frame();
    // ImGui can carry out a navigation request a frame after the key, so one more frame is drawn
    // before the focus is compared.
    ui.frame();
    // Zero would mean that nothing had the focus, and comparing two zeros would prove nothing.
    EXPECT_NE(before, 0U);
    EXPECT_EQ(kit::keyboard_focus(), before) << static_cast<int>(key);
    bool pressed = false;
    for (const ScreenInput& input : ui.sent_inputs()) {
      if (const auto* sent = std::get_if<ScreenInput::Key>(&input.value)) {
        pressed = pressed || sent->down;
      }
    }
    EXPECT_TRUE(pressed) << static_cast<int>(key);
  }
  ui.ui.add_input(input_event::Text{"h"});
  ui.ui.add_input(input_event::PointerMove{400, 400});
  ui.frame();
  const std::vector<ScreenInput> typed = ui.sent_inputs();
  // Searched for rather than compared as a whole, because the pointer's move in the same frame may
  // send input too.
  EXPECT_NE(std::find(typed.begin(), typed.end(), ScreenInput{ScreenInput::Text{"h"}}),
            typed.end());
  // What is drawn after the view finds the keyboard's events gone and the pointer's left.
  EXPECT_EQ(ui.ui.kit().frame_input(),
            (std::vector<InputEvent>{input_event::PointerMove{400, 400}}));
}

// A piece drawn after the view that learns its width makes the kit throw the first pass away
// and draw the frame again with the same input: the machine gets that input once.
TEST(ScreensInput, AFrameDrawnTwiceSendsItsInputOnce) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.publish(800, 600, {solid_part(0, 0, 1, 1, 1)});
  ui.frame();
  ui.frame();
  ui.sent();
  bool ask_again = true;
  const std::function<void()> learning = [&] {
    ui.draw();
    // True on the first pass and false on the second, so the frame is repeated once and not
    // without end. The request comes after the view has drawn and has therefore already handled
    // the input in the pass that is thrown away.
    if (std::exchange(ask_again, false)) {
      kit::kit_context().requests().rerun_reason = "learned a width";
    }
  };
  ui.ui.add_input(input_event::Text{"h"});
  ui.ui.add_input(input_event::Key{TerminalKey::Enter, {}, true});
  ui.ui.add_input(input_event::Key{TerminalKey::Enter, {}, false});
  // Without a repeated pass the counts below would prove nothing, so the rerun is asserted first.
  ASSERT_TRUE(ui.ui.frame(learning).rerun);
  const std::vector<ScreenInput> sent = ui.sent_inputs();
  // The count catches both mistakes: 2 if both passes sent the text, 0 if it was lost with the
  // first pass.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), ScreenInput{ScreenInput::Text{"h"}}), 1);
  // Matches the press alone, since Enter's release travels as a separate input.
  const auto enter_down = [](const ScreenInput& input) {
    const auto* key = std::get_if<ScreenInput::Key>(&input.value);
    return key != nullptr && key->down && std::holds_alternative<proto::Key::Enter>(key->key.value);
  };
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), enter_down), 1);
  // The next frame's input goes out as usual.
  ui.ui.add_input(input_event::Text{"i"});
  ui.frame();
  // The whole list is compared, so input left over from the repeated frame would fail here.
  EXPECT_EQ(ui.sent_inputs(), std::vector<ScreenInput>{ScreenInput{ScreenInput::Text{"i"}}});
}

TEST(ScreensInput, APasteTooLongIsNotSentAndSaysSo) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.frame();
  ui.frame();
  ui.sent();
  // One byte over the limit, the shortest text that must be refused.
  ui.ui.add_input(input_event::Paste{std::string(MAX_PASTE_BYTES + 1, 'x')});
  ui.frame();
  // Other inputs are allowed; what must be absent is a paste, whether whole or cut short.
  for (const ScreenInput& input : ui.sent_inputs()) {
    EXPECT_FALSE(std::holds_alternative<ScreenInput::Paste>(input.value));
  }
  EXPECT_EQ(ui.toasts(), std::vector<std::string>{"The clipboard text is too long to paste there"});
}

// Each pass tests one reason alone. The first allows input but leaves the stream in the phase it
// starts with, and the second is Showing but watch-only.
TEST(ScreensInput, NothingIsSentOutsideShowingOrWhileWatching) {
  for (const bool view_only : {false, true}) {
    ScreensPageUi ui;
    start_screen_view(ui.page, ui.state, "db", DB, view_only, std::nullopt);
    if (view_only) {
      ui.showing();
    }
    ui.frame();
    ui.frame();
    ui.ui.add_input(input_event::PointerMove{300, 300});
    ui.ui.add_input(input_event::Text{"a"});
    ui.ui.add_input(input_event::PointerButton{0, true, {}});
    ui.frame();
    EXPECT_TRUE(ui.sent_inputs().empty()) << view_only;
  }
}

TEST(ScreensPointer, ThePointerOverThePictureTakesTheMachinesShape) {
  // Pairs the number the stream reports with the pointer asked of the window. Here 255 gives the
  // ordinary arrow, whereas a watched screen draws no pointer for it.
  const std::vector<std::pair<std::uint8_t, proto::CursorShape>> cases = {
      {255, proto::CursorShape::Arrow},
      {1, proto::CursorShape::Text},
      {7, proto::CursorShape::ResizeNorthEastSouthWest},
      {10, proto::CursorShape::Hidden}};
  for (const auto& [shape, pointer] : cases) {
    ScreensPageUi ui;
    ui.open(DB, "db");
    ui.showing();
    ui.publish(800, 600, {solid_part(0, 0, 1, 1, 1)});
    {
      const std::lock_guard lock(ui.stream().mutex);
      ui.stream().pointer_shape = shape;
    }
    ui.ui.move_mouse(ImVec2(800, 600));
    ui.frame();
    ui.frame();
    EXPECT_EQ(ui.window.pointer, pointer) << static_cast<int>(shape);
    // Over the bar the toolkit keeps its own.
    ui.ui.move_mouse(ImVec2(800, 20));
    ui.frame();
    // The value is cleared before each drawing, so nullopt shows that the page asked for no
    // pointer in this frame and not that an old request was kept.
    EXPECT_EQ(ui.window.pointer, std::nullopt) << static_cast<int>(shape);
  }
}

TEST(ScreensPointer, WhileWatchingTheMachinesPointerIsDrawnUnlessUnknownOrHidden) {
  // The drawn arrow is found by its pure black. The cases without an arrow also show that nothing
  // else on the page uses that colour.
  const kit::Colour black = kit::opaque(0, 0, 0);
  struct Case {
    std::uint8_t shape;
    bool arrow;
  };
  for (const Case c : {Case{0, true}, Case{8, true}, Case{255, false}, Case{10, false}}) {
    ScreensPageUi ui;
    start_screen_view(ui.page, ui.state, "db", DB, true, std::nullopt);
    ui.showing();
    ui.publish(800, 600, {solid_part(0, 0, 1, 1, 1)});
    {
      const std::lock_guard lock(ui.stream().mutex);
      // Positions are fractions of a 16-bit range and not picture pixels: 32768 is half of it, so
      // it lands at 800 of the 1600 points. A y of 0 is the picture's top, just under the 44 point
      // bar, and the arrow reaches down to 60.
      ui.stream().pointer_x = 32768;
      ui.stream().pointer_y = 0;
      ui.stream().pointer_shape = c.shape;
    }
    ui.frame();
    const std::optional<Bounds> arrow = ui.ui.bounds_of(black);
    EXPECT_EQ(arrow.has_value(), c.arrow) << static_cast<int>(c.shape);
    if (c.arrow && arrow) {
      EXPECT_NEAR(arrow->min.x, 800, 1) << static_cast<int>(c.shape);
      EXPECT_NEAR(arrow->min.y, 44, 1) << static_cast<int>(c.shape);
      EXPECT_NEAR(arrow->max.y, 60, 1) << static_cast<int>(c.shape);
    }
  }
}

TEST(ScreensBar, WatchingHidesTheKeysAndTheMonitorPickerShowsWithTwoMonitors) {
  struct Case {
    bool view_only;
    std::vector<proto::MonitorInfo> monitors;
    std::optional<std::uint32_t> monitor;
    std::optional<std::string> picker;
  };
  const proto::MonitorInfo one{"DP-1", 1920, 1080, true};
  const proto::MonitorInfo two{"HDMI-1", 1280, 1024, false};
  // The picker needs at least two monitors to choose from and also shows while watching. Monitors
  // count from 0 in the stream and from 1 on screen, so monitor 1 reads "Screen 2".
  const Case cases[] = {
      {false, {}, std::nullopt, std::nullopt},
      {false, {one}, 0, std::nullopt},
      {false, {one, two}, 1, "Screen 2"},
      {true, {one, two}, 0, "Screen 1"},
  };
  for (const Case& c : cases) {
    ScreensPageUi ui;
    start_screen_view(ui.page, ui.state, "db", DB, c.view_only, std::nullopt);
    ui.showing();
    {
      const std::lock_guard lock(ui.stream().mutex);
      ui.stream().monitors = c.monitors;
      ui.stream().monitor = c.monitor;
    }
    ui.frame();
    EXPECT_EQ(ui.painted("Screen 1") || ui.painted("Screen 2"), c.picker.has_value());
    if (c.picker) {
      EXPECT_TRUE(ui.painted(*c.picker)) << *c.picker;
    }
  }
}

TEST(ScreensMenus, TheMonitorMenuMarksTheShownMonitorAndAsksForTheChosenOne) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  {
    const std::lock_guard lock(ui.stream().mutex);
    ui.stream().monitors = {{"DP-1", 1920, 1080, true}, {"HDMI-1", 1280, 1024, false}};
    ui.stream().monitor = 1;
  }
  ui.frame();
  ASSERT_TRUE(ui.ui.click_text("Screen 2", ui.draw));
  // The click opens the menu, and this frame paints the entries that are looked up next.
  ui.frame();
  const std::optional<testing::DrawnText> first =
      ui.ui.find_text("Screen 1: 1920 \u00d7 1080, main");
  const std::optional<testing::DrawnText> second = ui.ui.find_text("Screen 2: 1280 \u00d7 1024");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // The accent colour marks the monitor now shown; "main" in the text comes from the monitor's own
  // flag and does not affect the colour.
  EXPECT_EQ(first->colour, kit::TEXT);
  EXPECT_EQ(second->colour, kit::ACCENT);
  // Drained so the list below holds nothing but the menu's choice.
  ui.sent();
  ASSERT_TRUE(ui.ui.click_text("Screen 1: 1920 \u00d7 1080, main", ui.draw));
  // The entry labelled 1 asks for index 0, and the request goes over the input channel without a
  // new stream.
  EXPECT_EQ(ui.sent_inputs(), std::vector<ScreenInput>{ScreenInput{ScreenInput::ShowMonitor{0}}});
  ui.frame();
  EXPECT_FALSE(ui.painted("Screen 2: 1280 \u00d7 1024"));
}

TEST(ScreensMenus, TheSpecialKeysMenuSendsTheChosenCombination) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.frame();
  // The keyboard tool comes after 100% and the watch-only tool, right to left, each 28 points
  // wide with 4 between.
  const std::optional<testing::DrawnText> scale = ui.ui.find_text("100%");
  ASSERT_TRUE(scale.has_value());
  // Walks left from the "100%" text: 6 to the edge of its button, 4 of gap, 28 for the watch-only
  // tool, 4 of gap and 14 to the middle of the keyboard tool, 56 points in all. A change to the
  // bar's layout has to be followed here. The click's y of 22 is half the bar's height.
  const float keys_x = scale->min.x - 6 - 4 - 28 - 4 - 14;
  ui.ui.click(ImVec2(keys_x, 22), ui.draw);
  ui.frame();
  ASSERT_TRUE(ui.painted("Close window (Alt+F4)"));
  EXPECT_TRUE(ui.painted("Super key"));
  ui.sent();
  ASSERT_TRUE(ui.ui.click_text("Close window (Alt+F4)", ui.draw));
  using Modifiers = ScreenInput::Modifiers;
  const proto::Key f4{proto::Key::F{4}};
  // The order matters: Alt is set before F4 goes down and cleared after it comes up, so the
  // machine sees the combination and is left with no modifier held.
  EXPECT_EQ(ui.sent_inputs(), (std::vector<ScreenInput>{ScreenInput{Modifiers{.alt = true}},
                                                        ScreenInput{ScreenInput::Key{f4, true}},
                                                        ScreenInput{ScreenInput::Key{f4, false}},
                                                        ScreenInput{Modifiers{}}}));
}

// The keys button sits near the bar's right end: its menu opens moved left, inside the window.
TEST(ScreensMenus, TheSpecialKeysMenuStaysInsideTheWindow) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.frame();
  const std::optional<testing::DrawnText> scale = ui.ui.find_text("100%");
  ASSERT_TRUE(scale.has_value());
  const float keys_x = scale->min.x - 6 - 4 - 28 - 4 - 14;
  ui.ui.click(ImVec2(keys_x, 22), ui.draw);
  ui.frame();
  ui.frame();
  for (const std::string label :
       {"Ctrl+Alt+Del", "Super key", "Switch window (Alt+Tab)", "Close window (Alt+F4)"}) {
    const std::optional<testing::DrawnText> entry = ui.ui.find_text(label);
    ASSERT_TRUE(entry.has_value()) << label;
    // Both edges matter: the entries must end within the window's width and begin below the bar.
    EXPECT_LE(entry->max.x, ScreensPageUi::WIDTH) << label;
    EXPECT_GE(entry->min.y, SCREEN_BAR_HEIGHT) << label;
  }
  // Still chosen where it is shown.
  ui.sent();
  ASSERT_TRUE(ui.ui.click_text("Ctrl+Alt+Del", ui.draw));
  // This entry is sent as one input of its own, not as modifiers and key presses like Alt+F4.
  EXPECT_EQ(ui.sent_inputs(), std::vector<ScreenInput>{ScreenInput{ScreenInput::CtrlAltDel{}}});
}

TEST(ScreensActions, LaterActionsOfTheFrameOfADisconnectAreIgnored) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  PageContext context{ui.state, ui.shown, ui.saved, crypto::EndpointId{}, 0};
  ScreensAsked asked;
  // The disconnect comes first on purpose. The actions after it would need the view it has just
  // removed, so none may start a stream, tell the window or set the full screen time.
  asked.actions = {ScreenAction{ScreenAction::Disconnect{}},
                   ScreenAction{ScreenAction::SetFullScreen{true}},
                   ScreenAction{ScreenAction::TryAgain{}},
                   ScreenAction{ScreenAction::Send{{ScreenInput{ScreenInput::CtrlAltDel{}}}}}};
  apply_screens_asked(ui.page, asked, context);
  EXPECT_FALSE(ui.page.view.has_value());
  EXPECT_EQ(ui.started.size(), 1U);
  EXPECT_TRUE(ui.window.full_screen_calls.empty());
  EXPECT_FALSE(ui.page.full_screen_since.has_value());
}

TEST(ScreensActions, WatchOnlyRestartsOnTheShownMonitorAtTheEndOfTheFrame) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  {
    const std::lock_guard lock(ui.stream().mutex);
    // The view was opened without a monitor, so the 1 asked for by the restart can only come from
    // what the stream reports as shown.
    ui.stream().monitor = 1;
  }
  PageContext context{ui.state, ui.shown, ui.saved, crypto::EndpointId{}, 0};
  ScreensAsked asked;
  asked.actions = {ScreenAction{ScreenAction::SetViewOnly{true}}};
  apply_screens_asked(ui.page, asked, context);
  // Watch-only is an option given when a stream starts, so changing it takes a second stream.
  ASSERT_EQ(ui.started.size(), 2U);
  EXPECT_TRUE(ui.started[1].options.view_only);
  EXPECT_EQ(ui.started[1].options.monitor, 1U);
  EXPECT_TRUE(ui.page.view->view_only);
}

TEST(ScreensFullScreen, TheWindowIsToldAndARefusalIsNoticedOnlyAfterTwoSeconds) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  PageContext context{ui.state, ui.shown, ui.saved, crypto::EndpointId{}, 0};
  ui.frame();
  ScreensAsked asked;
  asked.actions = {ScreenAction{ScreenAction::SetFullScreen{true}}};
  apply_screens_asked(ui.page, asked, context);
  EXPECT_EQ(ui.window.full_screen_calls, std::vector<bool>{true});
  EXPECT_TRUE(hides_rail(ui.page));
  // From here the window reports that it is not full screen, as when the system refuses the
  // request.
  ui.window.not_full_screen = true;
  // The floating bar shows for the first seconds with the tool that leaves.
  ui.frame(1.0);
  EXPECT_TRUE(ui.page.full_screen_since.has_value());
  // The steps add up to 1.999 seconds here and 2.009 after the next frame, one on each side of the
  // two second wait that gives the window time to change.
  ui.frame(0.999);
  EXPECT_TRUE(ui.page.full_screen_since.has_value());
  ui.frame(0.01);
  EXPECT_FALSE(ui.page.full_screen_since.has_value());
  EXPECT_FALSE(hides_rail(ui.page));
  // Left silently: the window is not told again.
  EXPECT_EQ(ui.window.full_screen_calls, std::vector<bool>{true});
}

TEST(ScreensFullScreen, TheFloatingBarShowsFirstThenOnlyNearTheTop) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  // The pointer is kept away from the top, so the bar's first appearance cannot be put down to the
  // pointer.
  ui.ui.move_mouse(ImVec2(800, 600));
  ui.frame();
  PageContext context{ui.state, ui.shown, ui.saved, crypto::EndpointId{}, 0};
  ScreensAsked asked;
  asked.actions = {ScreenAction{ScreenAction::SetFullScreen{true}}};
  apply_screens_asked(ui.page, asked, context);
  ui.frame();
  EXPECT_TRUE(ui.painted("db"));
  // Lets the opening seconds run out; one more frame then has to be painted without the bar.
  ui.frame(3.1);
  ui.frame();
  EXPECT_FALSE(ui.painted("db"));
  // The top 3 points under the bar bring it back; 24 points around it keep it.
  ui.ui.move_mouse(ImVec2(800, 2));
  ui.frame();
  EXPECT_TRUE(ui.page.bar_shown);
  ui.frame();
  EXPECT_TRUE(ui.painted("db"));
  // Showing and keeping use different distances, so the bar does not flicker at its edge. At y 68,
  // 24 points below the 44 point bar, it stays, and at 69 it goes.
  ui.ui.move_mouse(ImVec2(800, 44 + 24));
  ui.frame();
  EXPECT_TRUE(ui.page.bar_shown);
  ui.ui.move_mouse(ImVec2(800, 44 + 25));
  ui.frame();
  EXPECT_FALSE(ui.page.bar_shown);
  // Leaving the page ends full screen and tells the window.
  leave_screens_page(ui.page);
  EXPECT_EQ(ui.window.full_screen_calls, (std::vector<bool>{true, false}));
}

TEST(ScreensLeaving, AnotherPageShownLetsGoOfWhatIsHeldOnTheMachine) {
  ScreensPageUi ui;
  ui.open(DB, "db");
  ui.showing();
  ui.frame();
  ui.frame();
  // No release follows, so the key is still held on the machine when the page changes.
  ui.ui.add_input(input_event::Key{TerminalKey::ArrowUp, {}, true});
  ui.frame();
  // Takes the press off the channel, so the release is the one input left to find.
  ui.sent();
  ui.shown.current = Page::Machines;
  PageContext context{ui.state, ui.shown, ui.saved, crypto::EndpointId{}, 0};
  // No frame of the page is drawn after the change, so the release has to come from settle_page
  // itself.
  settle_page(ui.page, context);
  const proto::Key up{proto::Key::Up{}};
  EXPECT_EQ(ui.sent_inputs(), (std::vector<ScreenInput>{ScreenInput{ScreenInput::Key{up, false}}}));
  // The view stays for coming back.
  EXPECT_TRUE(ui.page.view.has_value());
}

} // namespace
} // namespace quorvel::desktop
