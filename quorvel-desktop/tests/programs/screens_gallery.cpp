// The Screens page with a sample machine in a real GLFW window with OpenGL 3.3, as under Xvfb in
// the tests; no machine is reached: the stream is a record this program fills. One piece at a
// time with `--piece NAME`:
//   chooser      the page without a view: its header and the machines to choose from
//   connecting   the last picture dimmed behind the connecting card
//   showing      the picture fitted under the tools bar, with the machine's notice
//   keys-menu    the special-keys menu opened by a scripted click on its tool
//   watching     only watching: the machine's pointer drawn over the picture, two monitors
//   failed       the card of a failed view with its two buttons
//   full-screen  the picture over the whole page under the floating bar
// Draws `--frames N` frames (default 3), fails when OpenGL reports an error, and with
// `--screenshot FILE` saves the last frame as a PNG.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/text_layout.h"
#include "quorvel/desktop/screens/screens_page.h"
#include "quorvel/desktop/testing/gallery_window.h"
#include "quorvel/desktop/window/gl_screen_window.h"

#include <GLFW/glfw3.h>
#include <boost/asio/io_context.hpp>
#include <imgui.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace desktop = quorvel::desktop;
namespace mesh = quorvel::mesh;
namespace proto = quorvel::proto;
namespace crypto = quorvel::crypto;

namespace {

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
constexpr std::uint32_t PICTURE_WIDTH = 1600;
constexpr std::uint32_t PICTURE_HEIGHT = 900;

// Never run: nothing is sent anywhere.
asio::io_context& idle_loop() {
  static asio::io_context* const loop = new asio::io_context; // NOLINT
  return *loop;
}

const crypto::EndpointId BUILD_BOX = crypto::EndpointId(crypto::EndpointId::Array{21});

proto::Device sample_machine(const crypto::EndpointId& id, std::string name, std::string os,
                             bool online) {
  proto::Device device;
  device.id = id;
  device.name = std::move(name);
  device.online = online;
  device.info.os = std::move(os);
  device.access = "screen";
  return device;
}

// A desktop of four coloured quarters, a task bar and two windows with title bars.
desktop::PicturePart sample_desktop() {
  desktop::PicturePart part{0, 0, PICTURE_WIDTH, PICTURE_HEIGHT, {}};
  part.rgba.resize(static_cast<std::size_t>(PICTURE_WIDTH) * PICTURE_HEIGHT * 4);
  const auto fill = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1,
                        std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) {
        std::uint8_t* pixel = &part.rgba[(static_cast<std::size_t>(y) * PICTURE_WIDTH + x) * 4];
        pixel[0] = r;
        pixel[1] = g;
        pixel[2] = b;
        pixel[3] = 255;
      }
    }
  };
  fill(0, 0, 800, 450, 200, 60, 60);
  fill(800, 0, 1600, 450, 60, 170, 80);
  fill(0, 450, 800, 900, 60, 90, 200);
  fill(800, 450, 1600, 900, 220, 200, 60);
  fill(0, 860, 1600, 900, 30, 30, 36);
  fill(180, 140, 820, 560, 245, 245, 245);
  fill(180, 140, 820, 172, 70, 80, 100);
  fill(900, 300, 1400, 700, 250, 250, 250);
  fill(900, 300, 1400, 332, 70, 80, 100);
  return part;
}

struct ScreensSample {
  desktop::AppState state{.runtime = idle_loop().get_executor(),
                          .repaint = [] {},
                          .here = desktop::HereCache({"here", "linux", "x86_64", ""},
                                                     [] { return desktop::HerePlaces{}; })};
  desktop::PageChoice shown{desktop::Page::Screens, true};
  std::vector<desktop::Host> saved;
  desktop::ScreensPage page;
  std::unique_ptr<desktop::GlScreenWindow> window;
  std::shared_ptr<desktop::ScreenStreamState> stream;
  std::vector<mesh::ScreenInputReceiver> receivers;

  ScreensSample() {
    state.session.devices = desktop::SharedList<proto::Device>(
        std::vector<proto::Device>{sample_machine(BUILD_BOX, "build-box", "linux", true),
                                   sample_machine(crypto::EndpointId(crypto::EndpointId::Array{22}),
                                                  "studio-mac", "macos", true),
                                   sample_machine(crypto::EndpointId(crypto::EndpointId::Array{23}),
                                                  "office-pc", "windows", false)});
    page.start_stream = [this](const crypto::EndpointId&, desktop::ScreenViewOptions,
                               std::function<void()>) {
      auto [sender, receiver] = mesh::make_screen_input_channel(idle_loop().get_executor());
      receivers.push_back(std::move(receiver));
      stream = std::make_shared<desktop::ScreenStreamState>();
      return desktop::StartedScreenStream{stream, std::move(sender)};
    };
  }

  void open(bool view_only) {
    desktop::start_screen_view(page, state, "build-box", BUILD_BOX, view_only, std::nullopt);
  }

  void set(desktop::ScreenPhase phase, bool with_picture) {
    const std::lock_guard lock(stream->mutex);
    stream->phase = std::move(phase);
    if (with_picture) {
      stream->width = PICTURE_WIDTH;
      stream->height = PICTURE_HEIGHT;
      stream->parts.push_back(sample_desktop());
    }
  }
};

ScreensSample& sample() {
  static ScreensSample* const made = new ScreensSample; // NOLINT: lives to the exit
  return *made;
}

void draw_page() {
  ScreensSample& s = sample();
  if (!s.window) {
    s.window = std::make_unique<desktop::GlScreenWindow>(glfwGetCurrentContext());
    s.page.window = s.window.get();
  }
  desktop::PageContext context{s.state, s.shown, s.saved, crypto::EndpointId{},
                               static_cast<std::uint64_t>(ImGui::GetFrameCount())};
  ImGui::SetCursorScreenPos(ImVec2(0, 0));
  ImGui::BeginChild("page", ImGui::GetIO().DisplaySize, false, ImGuiWindowFlags_NoScrollbar);
  desktop::show_page(s.page, context);
  ImGui::EndChild();
}

std::optional<std::string> piece_of(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--piece") == 0) {
      return argv[i + 1];
    }
  }
  return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
  desktop::testing::GalleryWindow window{.title = "Screens", .width = WIDTH, .height = HEIGHT};
  window.style = [](ImGuiStyle& style) {
    desktop::kit::apply_app_style(style);
  };
  const std::string piece = piece_of(argc, argv).value_or("showing");
  ScreensSample& s = sample();
  if (piece == "connecting") {
    s.open(false);
    s.set(desktop::ScreenPhase{desktop::ScreenPhase::Connecting{}}, true);
  } else if (piece == "showing" || piece == "keys-menu") {
    s.open(false);
    s.set(desktop::ScreenPhase{desktop::ScreenPhase::Showing{}}, true);
    if (piece == "showing") {
      const std::lock_guard lock(s.stream->mutex);
      s.stream->notice = "the desktop is locked; unlock it on the machine";
    }
  } else if (piece == "watching") {
    s.open(true);
    s.set(desktop::ScreenPhase{desktop::ScreenPhase::Showing{}}, true);
    const std::lock_guard lock(s.stream->mutex);
    s.stream->pointer_x = 30000;
    s.stream->pointer_y = 20000;
    s.stream->pointer_shape = 0;
    s.stream->monitors = {{"DP-1", 1600, 900, true}, {"HDMI-1", 1280, 1024, false}};
    s.stream->monitor = 0;
  } else if (piece == "failed") {
    s.open(false);
    s.set(desktop::ScreenPhase{desktop::ScreenPhase::Failed{
              "connecting to the machine's agent timed out"}},
          true);
  } else if (piece == "full-screen") {
    s.open(false);
    s.set(desktop::ScreenPhase{desktop::ScreenPhase::Showing{}}, true);
    // Drawn as in full screen; the gallery's window itself stays as it is.
    s.page.full_screen_since = 0.0;
  } else if (piece != "chooser") {
    return 1;
  }
  if (piece == "keys-menu") {
    // The press and release take their frames, the menu opens in one more.
    window.frames = 8;
    window.before_frame = [](int frame) {
      ImGuiIO& io = ImGui::GetIO();
      // The keyboard tool: right to left after disconnect, full screen, 100% and watch only.
      const float percent =
          desktop::kit::measure_text("100%", desktop::kit::ACCENT_TEXT_FONT).x + 12;
      const float x = static_cast<float>(WIDTH) - 14 - 28 - 4 - 28 - 4 - percent - 4 - 28 - 4 - 14;
      io.MousePos = ImVec2(x, 22);
      io.MouseDown[0] = frame == 3;
    };
  }
  const desktop::testing::GalleryPiece pieces[] = {
      {"chooser", draw_page},    {"connecting", draw_page}, {"showing", draw_page},
      {"keys-menu", draw_page},  {"watching", draw_page},   {"failed", draw_page},
      {"full-screen", draw_page}};
  return desktop::testing::run_gallery_piece(window, argc, argv, pieces);
}
