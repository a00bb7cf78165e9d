#pragma once
// The Screens page's window seam over GLFW 3.3 and OpenGL (either renderer): RGBA textures
// written part by part, full screen on the window's monitor and back to the rectangle it had,
// the physical pixels of a point, and the machine's pointer shapes, those GLFW lacks (wait, both
// diagonals, move) as small pictures of our own.
//
// Window thread only, with the window's context current.

#include "quorvel/desktop/screens/screen_window.h"

#include <array>
#include <optional>

struct GLFWwindow;
struct GLFWcursor;

namespace quorvel::desktop {

class GlScreenWindow final : public ScreenWindow {
public:
  explicit GlScreenWindow(GLFWwindow* window);
  ~GlScreenWindow() override;
  GlScreenWindow(const GlScreenWindow&) = delete;
  GlScreenWindow& operator=(const GlScreenWindow&) = delete;

  std::uint32_t largest_texture_side() const override;
  ImTextureID make_texture(std::uint32_t width, std::uint32_t height) override;
  void write_texture(ImTextureID texture, const PicturePart& part) override;
  void release_texture(ImTextureID texture) override;
  void set_full_screen(bool on) override;
  bool reports_not_full_screen() const override;
  float pixels_per_point() const override;
  void set_pointer(proto::CursorShape shape) override;

  // After a frame is built: the pointer it set, or the toolkit's own again.
  void apply_pointer();

private:
  GLFWcursor* cursor_for(proto::CursorShape shape);

  GLFWwindow* window_;
  std::array<GLFWcursor*, 11> cursors_{};
  std::optional<proto::CursorShape> frame_pointer_;
  bool pointer_owned_ = false;
  // The window's rectangle before full screen.
  int saved_x_ = 0;
  int saved_y_ = 0;
  int saved_width_ = 0;
  int saved_height_ = 0;
};

} // namespace quorvel::desktop
