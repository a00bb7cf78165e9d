#include "quorvel/desktop/files/transfers/transfer_names.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/code_points.h"

#include <fmt/format.h>

namespace quorvel::desktop {

namespace {

constexpr std::string_view TAR_EXTENSION = ".tar";

} // namespace

std::string numbered_file_name(std::string_view name, std::uint32_t number) {
  if (number <= 1) {
    return std::string(name);
  }
  std::string_view stem = name;
  std::string_view extension;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
    if (stem.size() >= TAR_EXTENSION.size() + 1 &&
        base::ascii_lower(stem.substr(stem.size() - TAR_EXTENSION.size())) == TAR_EXTENSION) {
      stem.remove_suffix(TAR_EXTENSION.size());
      extension = name.substr(stem.size());
    }
  }
  return fmt::format("{} ({}){}", stem, number, extension);
}

std::string valid_text(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    base::append_code_point(text, base::next_code_point(bytes, at));
  }
  return text;
}

} // namespace quorvel::desktop
