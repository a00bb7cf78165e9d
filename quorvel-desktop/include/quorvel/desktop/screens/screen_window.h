#pragma once
// What the Screens page needs of the window beyond ImGui: textures it writes a machine's
// picture into part by part, full screen, the physical pixels of a point and the pointer's
// shape. The app window gives the OpenGL and GLFW form; tests give a recording one.
//
// Window thread only, with the window's graphics context current.

#include "quorvel/desktop/screens/stream/picture_unpacking.h"

#include "quorvel/proto/screen_messages.h"

#include <imgui.h>

#include <cstdint>
#include <utility>

namespace quorvel::desktop {

class ScreenWindow {
public:
  virtual ~ScreenWindow() = default;
  // The largest width or height of a texture the graphics accept.
  virtual std::uint32_t largest_texture_side() const = 0;
  // A texture of that size, every pixel opaque black, filtered linearly both ways, edges
  // clamped, no mipmaps.
  virtual ImTextureID make_texture(std::uint32_t width, std::uint32_t height) = 0;
  // Writes the part's pixels in place at its position.
  virtual void write_texture(ImTextureID texture, const PicturePart& part) = 0;
  virtual void release_texture(ImTextureID texture) = 0;
  // Covers the monitor, or goes back to the rectangle it had before.
  virtual void set_full_screen(bool on) = 0;
  // The window says it is not covering a monitor; unknown is false.
  virtual bool reports_not_full_screen() const = 0;
  // Physical pixels of one point of the toolkit.
  virtual float pixels_per_point() const = 0;
  // The pointer's shape for this frame, in place of the toolkit's.
  virtual void set_pointer(proto::CursorShape shape) = 0;
};

// A texture of a screen window, released with its owner.
class ScreenTexture {
public:
  ScreenTexture(ScreenWindow& window, std::uint32_t width, std::uint32_t height)
      : window_(&window), id_(window.make_texture(width, height)), width_(width), height_(height) {}
  ScreenTexture(ScreenTexture&& other) noexcept
      : window_(std::exchange(other.window_, nullptr)), id_(other.id_), width_(other.width_),
        height_(other.height_) {}
  ScreenTexture& operator=(ScreenTexture&& other) noexcept {
    if (this != &other) {
      release();
      window_ = std::exchange(other.window_, nullptr);
      id_ = other.id_;
      width_ = other.width_;
      height_ = other.height_;
    }
    return *this;
  }
  ScreenTexture(const ScreenTexture&) = delete;
  ScreenTexture& operator=(const ScreenTexture&) = delete;
  ~ScreenTexture() { release(); }

  ImTextureID id() const { return id_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  void write(const PicturePart& part) { window_->write_texture(id_, part); }

private:
  void release() {
    if (window_ != nullptr) {
      window_->release_texture(id_);
      window_ = nullptr;
    }
  }
  ScreenWindow* window_;
  ImTextureID id_;
  std::uint32_t width_;
  std::uint32_t height_;
};

// The machine's pointer shape as this window shows it: its own number, or the arrow when it
// is unknown (255) or no shape this window knows.
proto::CursorShape window_pointer_for(std::uint8_t machine_shape);

} // namespace quorvel::desktop
