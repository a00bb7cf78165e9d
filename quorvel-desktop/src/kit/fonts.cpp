#include "quorvel/desktop/kit/fonts.h"

#include <cmath>
#include <system_error>

namespace quorvel::desktop::kit {

namespace {

// Latin with its supplements, general punctuation (the ellipsis, typographic quotes, the
// bullet) and arrows.
constexpr ImWchar GLYPH_RANGES[] = {0x0020, 0x024F, 0x2000, 0x206F, 0x2190, 0x21FF, 0};

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

std::filesystem::path first_existing(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    if (is_file(candidate)) {
      return candidate;
    }
  }
  return {};
}

const std::filesystem::path& file_of(const FontFiles& files, FontFamily family) {
  switch (family) {
  case FontFamily::Proportional:
    return files.proportional;
  case FontFamily::Semibold:
    return files.semibold;
  case FontFamily::Monospace:
    return files.monospace;
  }
  return files.proportional;
}

} // namespace

std::optional<FontFiles> system_font_files() {
  FontFiles files{
      first_existing({"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}),
      first_existing({"/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf",
                      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}),
      first_existing({"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"}),
  };
  if (files.proportional.empty() || files.semibold.empty() || files.monospace.empty()) {
    return std::nullopt;
  }
  return files;
}

base::Result<FontTable> FontTable::load(ImFontAtlas& atlas, const FontFiles& files,
                                        std::span<const FontKey> keys) {
  FontTable table;
  for (const FontKey& key : keys) {
    const std::filesystem::path& path = file_of(files, key.family);
    if (!is_file(path)) {
      return base::Error::of_kind(base::ErrorKind::NotFound, "font file {} is missing",
                                  path.string());
    }
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 1;
    config.PixelSnapH = false;
    ImFont* font = atlas.AddFontFromFileTTF(path.c_str(), key.size, &config, GLYPH_RANGES);
    if (font == nullptr) {
      return base::Error::of_kind(base::ErrorKind::InvalidData, "{} is not a font", path.string());
    }
    table.entries_.push_back({key, font});
  }
  return table;
}

FontTable FontTable::builtin(ImFontAtlas& atlas, std::span<const FontKey> keys) {
  FontTable table;
  for (const FontKey& key : keys) {
    ImFontConfig config;
    config.SizePixels = key.size;
    table.entries_.push_back({key, atlas.AddFontDefault(&config)});
  }
  return table;
}

FontChoice FontTable::find(FontKey key) const {
  const Entry* nearest = nullptr;
  for (const Entry& entry : entries_) {
    if (entry.key.family != key.family) {
      continue;
    }
    if (nearest == nullptr ||
        std::abs(entry.key.size - key.size) < std::abs(nearest->key.size - key.size)) {
      nearest = &entry;
    }
  }
  if (nearest == nullptr) {
    return {ImGui::GetFont(), key.size};
  }
  return {nearest->font, key.size};
}

} // namespace quorvel::desktop::kit
