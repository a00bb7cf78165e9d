/*
 * Chooses font files from the system and bakes them into an ImGui atlas. choose_font_files keeps
 * the first usable candidate for each role, FontTable::load bakes every family at every requested
 * size from those files, and find later picks the baked font closest in size. A file that is not
 * found is no error, since ImGui's built-in font ends each family's chain.
 */
#include "quorvel/desktop/kit/fonts.h"

#include <array>
#include <cmath>
#include <fstream>
#include <system_error>

namespace quorvel::desktop::kit {

namespace {

// Latin with its supplements, the middle dot among them; general punctuation (the ellipsis,
// typographic quotes and apostrophe, the bullet); arrows; the minus sign.
constexpr ImWchar GLYPH_RANGES[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190,
                                    0x21FF, 0x2212, 0x2212, 0};

constexpr const char* NOTO = "/usr/share/fonts/truetype/noto/";
constexpr const char* LIBERATION = "/usr/share/fonts/truetype/liberation/";
constexpr const char* DEJAVU = "/usr/share/fonts/truetype/dejavu/";

// Uses the error_code form so a failed lookup gives false and does not throw. The peek turns away
// empty files, which open without complaint.
bool readable(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return false;
  }
  std::ifstream file(path, std::ios::binary);
  return file.good() && file.peek() != std::ifstream::traits_type::eof();
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The order of the candidates is the order of preference, and nothing usable gives nullopt. The
// face index is always 0 here.
std::optional<FontFile> first_readable(std::string name,
                                       const std::vector<std::filesystem::path>& candidates) {
  for (const std::filesystem::path& candidate : candidates) {
    if (readable(candidate)) {
      return FontFile{std::move(name), candidate, 0};
    }
  }
  return std::nullopt;
}

// The files a family is drawn from, in order: each fills in the glyphs the ones before lack.
using FamilyFiles = std::array<const std::optional<FontFile>*, 4>;

// Semibold tries the regular proportional file before either gap file. The array holds pointers
// into `files`, which must outlive it; null slots are padding.
FamilyFiles files_of(const FontFiles& files, FontFamily family) {
  switch (family) {
  case FontFamily::Proportional:
    return {&files.proportional, &files.proportional_gaps, nullptr, nullptr};
  case FontFamily::Semibold:
    return {&files.semibold, &files.proportional, &files.semibold_gaps, &files.proportional_gaps};
  case FontFamily::Monospace:
    return {&files.monospace, nullptr, nullptr, nullptr};
  case FontFamily::MonoBold:
    return {&files.mono_bold, &files.monospace, nullptr, nullptr};
  }
  return {&files.proportional, nullptr, nullptr, nullptr};
}

constexpr FontFamily FAMILIES[] = {FontFamily::Proportional, FontFamily::Semibold,
                                   FontFamily::Monospace, FontFamily::MonoBold};

ImFont* add_default(ImFontAtlas& atlas, float pixels, bool merge) {
  ImFontConfig config;
  config.SizePixels = pixels;
  config.MergeMode = merge;
  return atlas.AddFontDefault(&config);
}

// One baked font: the first file, the others merged behind it, ImGui's own last.
ImFont* bake(ImFontAtlas& atlas, const FamilyFiles& family, float pixels) {
  ImFont* font = nullptr;
  for (const std::optional<FontFile>* file : family) {
    // A null slot is unused by the family, and an empty optional means no file was chosen for that
    // role. Both are passed over.
    if (file == nullptr || !file->has_value()) {
      continue;
    }
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    config.PixelSnapH = false;
    config.FontNo = (*file)->face;
    // ImGui merges into the font added last, so a family's files must be added back to back, the
    // first of them with merging off.
    config.MergeMode = font != nullptr;
    // The atlas keeps the pointer to the ranges and does not copy them, so they must live at least
    // until it is built.
    ImFont* added = atlas.AddFontFromFileTTF((*file)->path.c_str(), pixels, &config, GLYPH_RANGES);
    if (font == nullptr) {
      font = added;
    }
  }
  // With no font file added, this becomes the font itself; otherwise it is merged and supplies
  // only glyphs still lacking.
  ImFont* fallback = add_default(atlas, pixels, font != nullptr);
  return font != nullptr ? font : fallback;
}

} // namespace

FontCandidates linux_font_candidates() {
  return {
      {std::filesystem::path(NOTO) / "NotoSans-Regular.ttf",
       std::filesystem::path(LIBERATION) / "LiberationSans-Regular.ttf"},
      {std::filesystem::path(NOTO) / "NotoSans-Bold.ttf",
       std::filesystem::path(LIBERATION) / "LiberationSans-Bold.ttf"},
      {std::filesystem::path(DEJAVU) / "DejaVuSansMono.ttf"},
      {{std::filesystem::path(DEJAVU) / "DejaVuSansMono.ttf",
        std::filesystem::path(DEJAVU) / "DejaVuSansMono-Bold.ttf", 0}},
      {std::filesystem::path(DEJAVU) / "DejaVuSans.ttf"},
      {std::filesystem::path(DEJAVU) / "DejaVuSans-Bold.ttf"},
  };
}

FontFiles choose_font_files(const FontCandidates& candidates) {
  FontFiles files;
  files.proportional = first_readable("system-ui", candidates.proportional);
  files.semibold = first_readable("system-semibold", candidates.semibold);
  files.monospace = first_readable("system-mono", candidates.monospace);
  files.proportional_gaps = first_readable("system-ui-gaps", candidates.proportional_gaps);
  files.semibold_gaps = first_readable("system-semibold-gaps", candidates.semibold_gaps);
  for (const BoldPair& pair : candidates.mono_bold) {
    // The first pair whose regular file exists settles the matter, even if its bold file cannot be
    // read. The search then stops, so bold is not taken from a later pair, and MonoBold falls back
    // to the regular monospace file.
    if (!file_exists(pair.regular)) {
      continue;
    }
    if (readable(pair.bold)) {
      files.mono_bold = FontFile{"system-mono-bold", pair.bold, pair.face};
    }
    break;
  }
  return files;
}

FontTable FontTable::load(ImFontAtlas& atlas, const FontFiles& files, float scale,
                          std::span<const float> sizes) {
  FontTable table;
  table.scale_ = scale;
  for (FontFamily family : FAMILIES) {
    for (float size : sizes) {
      // The key keeps the unscaled size: at scale 2, size 14 is baked at 28 pixels but still found
      // under 14.
      table.entries_.push_back(
          {{family, size}, bake(atlas, files_of(files, family), size * scale)});
    }
  }
  // Baked separately so the title's own size is present even when `sizes` does not contain it.
  table.entries_.push_back({PAGE_TITLE_FONT, bake(atlas, files_of(files, PAGE_TITLE_FONT.family),
                                                  PAGE_TITLE_FONT.size * scale)});
  return table;
}

// Needs no font files: each key gets its own unmerged copy of ImGui's font, with no scale applied.
FontTable FontTable::builtin(ImFontAtlas& atlas, std::span<const float> sizes) {
  FontTable table;
  for (FontFamily family : FAMILIES) {
    for (float size : sizes) {
      table.entries_.push_back({{family, size}, add_default(atlas, size, false)});
    }
  }
  table.entries_.push_back({PAGE_TITLE_FONT, add_default(atlas, PAGE_TITLE_FONT.size, false)});
  return table;
}

FontChoice FontTable::find(FontKey key) const {
  const Entry* nearest = nullptr;
  for (const Entry& entry : entries_) {
    if (entry.key.family != key.family) {
      continue;
    }
    // The strict comparison keeps the earlier entry on a tie: with 12 baked before 16, a request
    // for 14 gets 12.
    if (nearest == nullptr ||
        std::abs(entry.key.size - key.size) < std::abs(nearest->key.size - key.size)) {
      nearest = &entry;
    }
  }
  if (nearest == nullptr) {
    // Reached when the table has no entry of the family, as in an empty table; ImGui's current
    // font stands in.
    return {ImGui::GetFont(), key.size};
  }
  // Returns the size asked for, not the baked one, so the caller can draw the nearest font at the
  // requested size.
  return {nearest->font, key.size};
}

} // namespace quorvel::desktop::kit
