#include "quorvel/agent/screen/screens.h"

#include "quorvel/sys/service_unit.h"

#include <utility>

namespace quorvel::agent {

Screens::Screens(std::optional<std::filesystem::path> program, std::optional<std::string> display,
                 std::size_t permits)
    : display_(std::move(display)), program_(std::move(program)),
      permits_(permits, (permits + 1) / 2) {}

std::optional<Screens::Permit> Screens::try_take(const crypto::EndpointId& peer) {
  auto permit = permits_.take(peer);
  if (!permit) {
    return std::nullopt;
  }
  return std::move(*permit);
}

base::Result<std::filesystem::path> Screens::program() {
  const std::lock_guard lock(mutex_);
  if (!program_) {
    auto found = sys::own_program_path();
    if (!found) {
      return std::move(found.error());
    }
    program_ = std::move(*found);
  }
  return *program_;
}

} // namespace quorvel::agent
