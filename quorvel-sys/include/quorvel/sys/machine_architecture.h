#pragma once
// The processor architecture this machine reports ("x86_64", "aarch64").

#include <string>

namespace quorvel::sys {

// The machine field of `uname`; "unknown" when the system does not say.
std::string machine_architecture();

} // namespace quorvel::sys
