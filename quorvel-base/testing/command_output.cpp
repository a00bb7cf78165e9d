#include "quorvel/base/testing/command_output.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace quorvel::base::testing {

std::optional<Bytes> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  Bytes out;
  std::array<std::uint8_t, 4096> buffer{};
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
  if (::pclose(pipe) != 0) {
    return std::nullopt;
  }
  return out;
}

} // namespace quorvel::base::testing
