#pragma once
// The kit's fonts: three families baked into ImGui's atlas at the sizes the kit and the app's
// text styles use, one `ImFont` each, found by (family, size) through one table and never by
// index.

#include "quorvel/base/error.h"

#include <imgui.h>

#include <filesystem>
#include <span>
#include <vector>

namespace quorvel::desktop::kit {

enum class FontFamily {
  Proportional, // the UI font
  Semibold,     // its heavier face, for labels that must stand out
  Monospace,
};

struct FontKey {
  FontFamily family = FontFamily::Proportional;
  float size = 14.0f;

  friend bool operator==(const FontKey&, const FontKey&) = default;
};

// The fonts the kit picks by itself, and the app's text styles.
inline constexpr FontKey BADGE_FONT{FontFamily::Semibold, 12.0f};
inline constexpr FontKey CARD_DESCRIPTION_FONT{FontFamily::Proportional, 12.0f};
inline constexpr FontKey SWITCH_DESCRIPTION_FONT{FontFamily::Proportional, 12.5f};
inline constexpr FontKey ACCENT_TEXT_FONT{FontFamily::Proportional, 13.0f};
inline constexpr FontKey BUTTON_FONT{FontFamily::Semibold, 14.0f};
inline constexpr FontKey BODY_FONT{FontFamily::Proportional, 14.0f};
inline constexpr FontKey SMALL_FONT{FontFamily::Proportional, 12.0f};
inline constexpr FontKey HEADING_FONT{FontFamily::Semibold, 17.0f};
inline constexpr FontKey MONOSPACE_FONT{FontFamily::Monospace, 13.0f};
inline constexpr FontKey PAGE_TITLE_FONT{FontFamily::Semibold, 22.0f};
inline constexpr FontKey BODY_SEMIBOLD_FONT{FontFamily::Semibold, 14.0f};

// Every font baked into the atlas; other sizes are drawn by scaling the nearest of the family.
inline constexpr FontKey BAKED_FONTS[] = {
    BODY_FONT,  SMALL_FONT,   SWITCH_DESCRIPTION_FONT, ACCENT_TEXT_FONT, BUTTON_FONT,
    BADGE_FONT, HEADING_FONT, PAGE_TITLE_FONT,         MONOSPACE_FONT,
};

// The files of the three families.
struct FontFiles {
  std::filesystem::path proportional;
  std::filesystem::path semibold;
  std::filesystem::path monospace;
};

// The Debian fonts of the app: Noto Sans (its bold face for `Semibold`, the package having no
// semibold one) and DejaVu Sans Mono; DejaVu Sans stands in where Noto is not installed.
// Nothing when a family has no file at all.
std::optional<FontFiles> system_font_files();

// A font and the size to draw it at (a baked size, or another one scaled from the nearest).
struct FontChoice {
  ImFont* font = nullptr;
  float size = 0.0f;
};

class FontTable {
public:
  // Bakes `keys` into `atlas` from `files`; the atlas still needs `Build()`. Fails when a file
  // cannot be read as a font.
  static base::Result<FontTable> load(ImFontAtlas& atlas, const FontFiles& files,
                                      std::span<const FontKey> keys = BAKED_FONTS);

  // ImGui's own font for every key: for tests that need no real faces.
  static FontTable builtin(ImFontAtlas& atlas, std::span<const FontKey> keys = BAKED_FONTS);

  // The face baked for the key, or the nearest size of its family; the default font of the
  // context when the family has none.
  FontChoice find(FontKey key) const;

private:
  struct Entry {
    FontKey key;
    ImFont* font = nullptr;
  };
  std::vector<Entry> entries_;
};

} // namespace quorvel::desktop::kit
