/*
 * Gives a GLFW window its picture textures, its full screen switch and its pointer. Textures are
 * OpenGL names carried in ImGui's id type, so the calls that make, fill and release them need the
 * window's OpenGL context to be current. A pointer shape set during a frame is just noted;
 * apply_pointer takes it once and then either sets the GLFW cursor or hands the cursor back to
 * ImGui's backend. Cursor objects are made on first use, kept by shape and destroyed with this
 * object, which leaves the GLFW window itself alone.
 */
#include "quorvel/desktop/window/gl_screen_window.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::desktop {

namespace {

constexpr int POINTER_SIDE = 24;
constexpr int POINTER_MIDDLE = 12;

// Undoes the cast at the end of make_texture: the id holds the OpenGL name itself, not an address.
GLuint texture_name(ImTextureID texture) {
  return static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture)); // NOLINT: ImGui's id
}

struct Segment {
  float x0, y0, x1, y1;
};

// Projects the point onto the segment and clamps the projection to its ends. For {12, 12, 12, 7}
// and the point (12.5, 4.5), t is 37.5 / 25 = 1.5, clamped to 1, so the distance is taken to (12,
// 7) and is about 2.55.
float distance_to(const Segment& s, float x, float y) {
  const float dx = s.x1 - s.x0;
  const float dy = s.y1 - s.y0;
  // The squared length, which the projection divides by. A segment without length takes t = 0 and
  // counts as its start point.
  const float length = dx * dx + dy * dy;
  const float t =
      length > 0 ? std::clamp(((x - s.x0) * dx + (y - s.y0) * dy) / length, 0.0f, 1.0f) : 0.0f;
  return std::hypot(x - (s.x0 + t * dx), y - (s.y0 + t * dy));
}

// Black strokes with a white edge, so that they show on any picture.
std::vector<unsigned char> stroke_picture(std::span<const Segment> segments, float ring) {
  // Zero in all four bytes is transparent, which is what pixels far from the strokes stay.
  std::vector<unsigned char> pixels(POINTER_SIDE * POINTER_SIDE * 4, 0);
  for (int y = 0; y < POINTER_SIDE; ++y) {
    for (int x = 0; x < POINTER_SIDE; ++x) {
      // Distances are taken from the pixel's centre, so a stroke along a whole coordinate covers
      // the pixels on both sides of it equally.
      const float px = static_cast<float>(x) + 0.5f;
      const float py = static_cast<float>(y) + 0.5f;
      float nearest = 1e9f;
      for (const Segment& s : segments) {
        nearest = std::min(nearest, distance_to(s, px, py));
      }
      if (ring > 0) {
        // The distance to a circle about the middle with radius `ring`: the centre (20.5, 12.5) is
        // about 8.51 from the middle, so 0.51 from a ring of 8, and turns black.
        nearest = std::min(nearest,
                           std::abs(std::hypot(px - POINTER_MIDDLE, py - POINTER_MIDDLE) - ring));
      }
      unsigned char* pixel = &pixels[static_cast<std::size_t>((y * POINTER_SIDE + x) * 4)];
      // The colour bytes are already 0, so alpha alone makes black. The stroke is 2 pixels wide,
      // with 1.2 pixels of white on either side.
      if (nearest < 1.0f) {
        pixel[3] = 255;
      } else if (nearest < 2.2f) {
        pixel[0] = pixel[1] = pixel[2] = pixel[3] = 255;
      }
    }
  }
  return pixels;
}

// An empty result tells cursor_for to use a standard GLFW cursor. The coordinates are pixels of
// the square picture, laid out around (12, 12), which is also the hot spot.
std::vector<unsigned char> drawn_pointer(proto::CursorShape shape) {
  switch (shape) {
  case proto::CursorShape::Wait: {
    const Segment hands[] = {{12, 12, 12, 7}, {12, 12, 16, 12}};
    return stroke_picture(hands, 8);
  }
  case proto::CursorShape::ResizeNorthWestSouthEast: {
    const Segment lines[] = {
        {5, 5, 19, 19}, {5, 5, 11, 5}, {5, 5, 5, 11}, {19, 19, 13, 19}, {19, 19, 19, 13}};
    return stroke_picture(lines, 0);
  }
  case proto::CursorShape::ResizeNorthEastSouthWest: {
    const Segment lines[] = {
        {19, 5, 5, 19}, {19, 5, 13, 5}, {19, 5, 19, 11}, {5, 19, 11, 19}, {5, 19, 5, 13}};
    return stroke_picture(lines, 0);
  }
  case proto::CursorShape::Move: {
    const Segment lines[] = {{3, 12, 21, 12}, {12, 3, 12, 21},  {3, 12, 6, 9}, {3, 12, 6, 15},
                             {21, 12, 18, 9}, {21, 12, 18, 15}, {12, 3, 9, 6}, {12, 3, 15, 6},
                             {12, 21, 9, 18}, {12, 21, 15, 18}};
    return stroke_picture(lines, 0);
  }
  case proto::CursorShape::Arrow:
  case proto::CursorShape::Text:
  case proto::CursorShape::Hand:
  case proto::CursorShape::ResizeWestEast:
  case proto::CursorShape::ResizeNorthSouth:
  case proto::CursorShape::Crosshair:
  case proto::CursorShape::Hidden:
    return {};
  }
  return {};
}

// The shapes that drawn_pointer draws are listed with the arrow just to complete the switch:
// cursor_for does not ask for them here.
int standard_cursor(proto::CursorShape shape) {
  switch (shape) {
  case proto::CursorShape::Text:
    return GLFW_IBEAM_CURSOR;
  case proto::CursorShape::Hand:
    return GLFW_HAND_CURSOR;
  case proto::CursorShape::ResizeWestEast:
    return GLFW_HRESIZE_CURSOR;
  case proto::CursorShape::ResizeNorthSouth:
    return GLFW_VRESIZE_CURSOR;
  case proto::CursorShape::Crosshair:
    return GLFW_CROSSHAIR_CURSOR;
  case proto::CursorShape::Arrow:
  case proto::CursorShape::Wait:
  case proto::CursorShape::ResizeNorthWestSouthEast:
  case proto::CursorShape::ResizeNorthEastSouthWest:
  case proto::CursorShape::Move:
  case proto::CursorShape::Hidden:
    return GLFW_ARROW_CURSOR;
  }
  return GLFW_ARROW_CURSOR;
}

// The monitor that holds most of the window, else the primary one.
GLFWmonitor* monitor_of(GLFWwindow* window) {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  glfwGetWindowPos(window, &x, &y);
  glfwGetWindowSize(window, &width, &height);
  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  // Stays the answer when no monitor overlaps the window, since an area must be greater than 0 to
  // replace it. Of equal areas the earlier monitor wins.
  GLFWmonitor* best = glfwGetPrimaryMonitor();
  long best_area = 0;
  for (int i = 0; i < count; ++i) {
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode == nullptr) {
      continue;
    }
    int mx = 0;
    int my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    // A window at x = 1800, 400 wide, overlaps a monitor spanning 0 to 1920 by 120 and its right
    // neighbour by 280. Without the clamp to 0, negative overlaps on both axes would multiply into
    // a positive area.
    const long overlap_x = std::max(0, std::min(x + width, mx + mode->width) - std::max(x, mx));
    const long overlap_y = std::max(0, std::min(y + height, my + mode->height) - std::max(y, my));
    if (overlap_x * overlap_y > best_area) {
      best_area = overlap_x * overlap_y;
      best = monitors[i];
    }
  }
  return best;
}

} // namespace

GlScreenWindow::GlScreenWindow(GLFWwindow* window) : window_(window) {}

// Has to run before glfwTerminate, which destroys the remaining cursors itself and would leave
// these pointers dangling.
GlScreenWindow::~GlScreenWindow() {
  for (GLFWcursor* cursor : cursors_) {
    if (cursor != nullptr) {
      glfwDestroyCursor(cursor);
    }
  }
}

std::uint32_t GlScreenWindow::largest_texture_side() const {
  GLint largest = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
  return static_cast<std::uint32_t>(std::max(largest, 0));
}

ImTextureID GlScreenWindow::make_texture(std::uint32_t width, std::uint32_t height) {
  GLint bound = 0;
  // The bound texture is remembered and bound again at the end, so that a call amid other drawing
  // does not change what that drawing samples.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  // OpenGL's default minifying filter needs mipmaps. With level 0 alone the texture would be
  // incomplete and would not show its picture.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // The texture starts as opaque black, so parts that write_texture has not filled yet show black
  // rather than undefined memory.
  std::vector<unsigned char> black(static_cast<std::size_t>(width) * height * 4, 0);
  for (std::size_t i = 3; i < black.size(); i += 4) {
    black[i] = 255;
  }
  // Unpacking settings belong to the context, and other uploads may have changed them. These two
  // say that the rows follow each other without padding.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height),
               0, GL_RGBA, GL_UNSIGNED_BYTE, black.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(name)); // NOLINT: ImGui's id
}

// The part has to lie inside the texture, and its rgba has to hold width × height × 4 bytes
// without gaps between rows: OpenGL gets just a pointer and reads that many.
void GlScreenWindow::write_texture(ImTextureID texture, const PicturePart& part) {
  GLint bound = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  glBindTexture(GL_TEXTURE_2D, texture_name(texture));
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexSubImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(part.x), static_cast<GLint>(part.y),
                  static_cast<GLsizei>(part.width), static_cast<GLsizei>(part.height), GL_RGBA,
                  GL_UNSIGNED_BYTE, part.rgba.data());
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

// A draw list that still names the texture has to be rendered before this call. OpenGL ignores the
// name 0.
void GlScreenWindow::release_texture(ImTextureID texture) {
  const GLuint name = texture_name(texture);
  glDeleteTextures(1, &name);
}

void GlScreenWindow::set_full_screen(bool on) {
  if (on) {
    // A second request must not save again: the monitor-sized rectangle would replace the place
    // that the window returns to.
    if (glfwGetWindowMonitor(window_) != nullptr) {
      return;
    }
    glfwGetWindowPos(window_, &saved_x_, &saved_y_);
    glfwGetWindowSize(window_, &saved_width_, &saved_height_);
    GLFWmonitor* monitor = monitor_of(window_);
    const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
    // Without a monitor or its mode the window stays as it is, and a later request tries again.
    if (mode == nullptr) {
      return;
    }
    // Asking for the monitor's current size and refresh rate avoids a change of its video mode.
    glfwSetWindowMonitor(window_, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
    return;
  }
  if (glfwGetWindowMonitor(window_) == nullptr) {
    return;
  }
  // GLFW wants a size greater than zero, hence the lower bound of 1. It ignores the refresh rate
  // for a window without a monitor.
  glfwSetWindowMonitor(window_, nullptr, saved_x_, saved_y_, std::max(saved_width_, 1),
                       std::max(saved_height_, 1), 0);
}

// Asks GLFW instead of keeping a flag, so a set_full_screen(true) that found no monitor is still
// reported as not full screen.
bool GlScreenWindow::reports_not_full_screen() const {
  return glfwGetWindowMonitor(window_) == nullptr;
}

float GlScreenWindow::pixels_per_point() const {
  // The framebuffer's pixels of a window unit, times the app's zoom of its points.
  return ImGui::GetIO().DisplayFramebufferScale.x;
}

// The last call before apply_pointer wins. The shape holds for one apply_pointer, so whoever wants
// to keep it has to set it again each frame.
void GlScreenWindow::set_pointer(proto::CursorShape shape) {
  frame_pointer_ = shape;
}

GLFWcursor* GlScreenWindow::cursor_for(proto::CursorShape shape) {
  const auto index = static_cast<std::size_t>(shape);
  // The shape's number is the index, so cursors_ needs a place for each shape. A cursor that could
  // not be made stays null and is tried again at the next call.
  if (cursors_[index] == nullptr) {
    std::vector<unsigned char> pixels = drawn_pointer(shape);
    if (pixels.empty()) {
      cursors_[index] = glfwCreateStandardCursor(standard_cursor(shape));
    } else {
      // GLFW copies the pixels during the call, so the vector may go away afterwards.
      const GLFWimage image{POINTER_SIDE, POINTER_SIDE, pixels.data()};
      cursors_[index] = glfwCreateCursor(&image, POINTER_MIDDLE, POINTER_MIDDLE);
    }
  }
  return cursors_[index];
}

void GlScreenWindow::apply_pointer() {
  ImGuiIO& io = ImGui::GetIO();
  const std::optional<proto::CursorShape> shape = std::exchange(frame_pointer_, std::nullopt);
  if (!shape) {
    // Done once, at the change from a set shape to none. The normal mode undoes a Hidden left from
    // before, and clearing the flag lets ImGui's backend choose cursors again.
    if (pointer_owned_) {
      pointer_owned_ = false;
      io.ConfigFlags &= ~ImGuiConfigFlags_NoMouseCursorChange;
      glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    }
    return;
  }
  pointer_owned_ = true;
  // Without this flag ImGui's GLFW backend would put its own cursor over this one at its next new
  // frame.
  io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;
  if (*shape == proto::CursorShape::Hidden) {
    glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    return;
  }
  // The mode comes first because a preceding Hidden would otherwise keep the new cursor invisible.
  // A null cursor makes GLFW show its default arrow.
  glfwSetInputMode(window_, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
  glfwSetCursor(window_, cursor_for(*shape));
}

} // namespace quorvel::desktop
