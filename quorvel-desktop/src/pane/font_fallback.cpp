#include "quorvel/desktop/pane/font_fallback.h"

#include <fontconfig/fontconfig.h>

#include <memory>

namespace quorvel::desktop {

namespace {

struct PatternFree {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct CharSetFree {
  void operator()(FcCharSet* set) const { FcCharSetDestroy(set); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;
using CharSet = std::unique_ptr<FcCharSet, CharSetFree>;

// The best face for `c` with `colour` glyphs or without, when it has the character: the best
// match is returned even when it lacks it.
std::optional<FaceFile> matching_face(char32_t c, bool colour) {
  const CharSet wanted(FcCharSetCreate());
  const Pattern pattern(FcPatternCreate());
  if (!wanted || !pattern || FcCharSetAddChar(wanted.get(), c) == FcFalse) {
    return std::nullopt;
  }
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("monospace"));
  if (colour) {
    FcPatternAddBool(pattern.get(), FC_COLOR, FcTrue);
  }
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  const Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match || result != FcResultMatch) {
    return std::nullopt;
  }
  FcCharSet* has = nullptr;
  if (FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &has) != FcResultMatch ||
      FcCharSetHasChar(has, c) == FcFalse) {
    return std::nullopt;
  }
  FcChar8* file = nullptr;
  if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
    return std::nullopt;
  }
  int index = 0;
  FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
  return FaceFile{std::filesystem::path(reinterpret_cast<const char*>(file)), index};
}

} // namespace

std::optional<FaceFile> system_face_for(char32_t c) {
  // The library keeps its configuration once loaded; FcInit is cheap after the first call.
  if (FcInit() == FcFalse) {
    return std::nullopt;
  }
  // Emoji in their colours where a colour face has them, everything else from the best face.
  if (auto coloured = matching_face(c, true)) {
    return coloured;
  }
  return matching_face(c, false);
}

} // namespace quorvel::desktop
