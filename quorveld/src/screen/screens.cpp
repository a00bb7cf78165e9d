#include "quorvel/agent/screen/screens.h"

#include "quorvel/sys/service_unit.h"

namespace quorvel::agent {

Screens::Screens(std::optional<std::filesystem::path> program, std::optional<std::string> display,
                 std::size_t permits)
    : display_(std::move(display)), program_(std::move(program)), free_(permits) {}

Screens::Permit::~Permit() {
  if (screens_ != nullptr) {
    const std::lock_guard lock(screens_->mutex_);
    ++screens_->free_;
  }
}

std::optional<Screens::Permit> Screens::try_take() {
  const std::lock_guard lock(mutex_);
  if (free_ == 0) {
    return std::nullopt;
  }
  --free_;
  return Permit(this);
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
