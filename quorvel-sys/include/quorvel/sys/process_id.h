#pragma once
// The running program's process id, for names that must differ between processes (temporary
// files beside a shared file).

#include <cstdint>

namespace quorvel::sys {

std::uint32_t current_process_id();

} // namespace quorvel::sys
