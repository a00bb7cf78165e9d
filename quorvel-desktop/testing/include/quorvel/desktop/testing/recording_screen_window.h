#pragma once
// The Screens page's window seam for tests: textures kept as pixels in memory, and every call
// for full screen and the pointer recorded, so that a test reads back what the page drew and
// asked of the window.

#include "quorvel/desktop/screens/screen_window.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace quorvel::desktop::testing {

class RecordingScreenWindow final : public ScreenWindow {
public:
  struct Texture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Row by row, R, G, B, A.
    std::vector<std::uint8_t> rgba;
    std::size_t writes = 0;

    const std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) const {
      return &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    }
  };

  // What the window answers.
  std::uint32_t largest_side = 16384;
  float pixels = 1.0f;
  bool not_full_screen = false;

  // What the page asked.
  std::map<std::uintptr_t, Texture> textures;
  std::vector<std::uintptr_t> released;
  std::vector<bool> full_screen_calls;
  // The pointer the last frame set; the test clears it between frames.
  std::optional<proto::CursorShape> pointer;

  std::uint32_t largest_texture_side() const override { return largest_side; }

  ImTextureID make_texture(std::uint32_t width, std::uint32_t height) override {
    const std::uintptr_t id = next_++;
    Texture& texture = textures[id];
    texture.width = width;
    texture.height = height;
    texture.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
    for (std::size_t i = 3; i < texture.rgba.size(); i += 4) {
      texture.rgba[i] = 255;
    }
    return reinterpret_cast<ImTextureID>(id); // NOLINT: ImGui's id
  }

  void write_texture(ImTextureID id, const PicturePart& part) override {
    Texture& texture = textures.at(reinterpret_cast<std::uintptr_t>(id)); // NOLINT
    for (std::uint32_t row = 0; row < part.height; ++row) {
      std::memcpy(
          &texture.rgba[((part.y + row) * static_cast<std::size_t>(texture.width) + part.x) * 4],
          &part.rgba[static_cast<std::size_t>(row) * part.width * 4],
          static_cast<std::size_t>(part.width) * 4);
    }
    ++texture.writes;
  }

  void release_texture(ImTextureID id) override {
    const auto key = reinterpret_cast<std::uintptr_t>(id); // NOLINT: ImGui's id
    released.push_back(key);
    textures.erase(key);
  }

  void set_full_screen(bool on) override { full_screen_calls.push_back(on); }
  bool reports_not_full_screen() const override { return not_full_screen; }
  float pixels_per_point() const override { return pixels; }
  void set_pointer(proto::CursorShape shape) override { pointer = shape; }

  // The one texture alive, or null.
  const Texture* only_texture() const {
    return textures.size() == 1 ? &textures.begin()->second : nullptr;
  }

private:
  // Far from the ids the tests' font atlas may have.
  std::uintptr_t next_ = 0x5c000001;
};

} // namespace quorvel::desktop::testing
