#include "quorvel/proto/upgrade_messages.h"

#include <fmt/format.h>

namespace quorvel::proto {

std::string upgrade_version_text(std::string_view version, std::uint64_t build) {
  return fmt::format("{} (build {})", version, build);
}

} // namespace quorvel::proto
