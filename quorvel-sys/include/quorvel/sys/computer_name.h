#pragma once
// The name this computer goes by on its network, which devices show for themselves until
// someone names them otherwise.

#include <string>

namespace quorvel::sys {

// The system's host name; empty when the system gives none.
std::string computer_name();

} // namespace quorvel::sys
