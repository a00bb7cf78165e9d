#pragma once
// Finding an installed face that has a character the terminal's own faces lack. The only user
// of the font configuration library.

#include <filesystem>
#include <optional>

namespace quorvel::desktop {

struct FaceFile {
  std::filesystem::path path;
  int index = 0;
  friend bool operator==(const FaceFile&, const FaceFile&) = default;
};

// The system's best face holding `c` (a monospace one where the system has several), or none
// when no installed face has it.
std::optional<FaceFile> system_face_for(char32_t c);

} // namespace quorvel::desktop
