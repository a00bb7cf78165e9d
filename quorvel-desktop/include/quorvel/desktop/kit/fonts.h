#pragma once
// The kit's fonts: four families baked into ImGui's atlas at the sizes the kit and the app's
// text styles use, one `ImFont` each, found by (family, size) through one table and never by
// index.

#include <imgui.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {

enum class FontFamily {
  Proportional, // the UI font
  Semibold,     // its heavier face, for labels that must stand out
  Monospace,
  MonoBold, // the heavier monospace face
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

// The sizes every family is baked at (times the text size), and the page title's; other sizes
// are drawn by scaling the nearest of the family.
inline constexpr float BAKED_SIZES[] = {12.0f, 12.5f, 13.0f, 14.0f, 17.0f};

// One family's file as chosen: the font's name, the file and the face inside it.
struct FontFile {
  std::string name;
  std::filesystem::path path;
  int face = 0;
  friend bool operator==(const FontFile&, const FontFile&) = default;
};

// The file each family starts with; none where no candidate could be read, and the family then
// falls back (below). The proportional faces have a second file for the characters they lack
// (Debian's Noto Sans has no minus sign).
struct FontFiles {
  std::optional<FontFile> proportional;
  std::optional<FontFile> semibold;
  std::optional<FontFile> monospace;
  std::optional<FontFile> mono_bold;
  std::optional<FontFile> proportional_gaps;
  std::optional<FontFile> semibold_gaps;
};

// A bold monospace face, taken only when the regular file it belongs to exists.
struct BoldPair {
  std::filesystem::path regular;
  std::filesystem::path bold;
  int face = 0;
};

// The files tried for each family, in order.
struct FontCandidates {
  std::vector<std::filesystem::path> proportional;
  std::vector<std::filesystem::path> semibold;
  std::vector<std::filesystem::path> monospace;
  std::vector<BoldPair> mono_bold;
  std::vector<std::filesystem::path> proportional_gaps;
  std::vector<std::filesystem::path> semibold_gaps;
};

// The Debian fonts of the app: Noto Sans Regular and Bold (the package has no semibold face),
// Liberation Sans second, DejaVu Sans Mono and its Bold; DejaVu Sans fills the proportional
// faces' gaps.
FontCandidates linux_font_candidates();

// The first readable candidate of each family, named `system-ui`, `system-semibold`,
// `system-mono` and `system-mono-bold`. The bold monospace face is looked for only at the first
// pair whose regular file exists: when its bold file cannot be read there is none.
FontFiles choose_font_files(const FontCandidates& candidates);

// A font and the size to draw it at (a baked size, or another one scaled from the nearest).
struct FontChoice {
  ImFont* font = nullptr;
  float size = 0.0f;
};

class FontTable {
public:
  // Bakes every family at `sizes` × `scale`, and the page title, into `atlas` (which still
  // needs `Build()`): `scale` is the window's zoom, under which a point takes `scale` pixels,
  // so the faces stay sharp while they are drawn at the sizes themselves, in points (ImGui's
  // font scale is 1 / `scale` then). Each font is its family's file with the glyphs it lacks taken
  // from the regular family (for the bold ones), the gap files, and last ImGui's own font; a family
  // without a file starts from that fallback. Never fails: an unreadable file is ImGui's font.
  static FontTable load(ImFontAtlas& atlas, const FontFiles& files, float scale = 1.0f,
                        std::span<const float> sizes = BAKED_SIZES);

  // ImGui's own font for every family and size: for tests that need no real faces.
  static FontTable builtin(ImFontAtlas& atlas, std::span<const float> sizes = BAKED_SIZES);

  // The face baked for the key, or the nearest size of its family; the default font of the
  // context when the family has none.
  FontChoice find(FontKey key) const;
  // The zoom the sizes were baked for.
  float scale() const { return scale_; }

private:
  struct Entry {
    FontKey key;
    ImFont* font = nullptr;
  };
  std::vector<Entry> entries_;
  float scale_ = 1.0f;
};

} // namespace quorvel::desktop::kit
