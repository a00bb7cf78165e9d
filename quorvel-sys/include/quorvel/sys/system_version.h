#pragma once
// The operating system's own version line, for problem reports:
// "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64".

#include <string>

namespace quorvel::sys {

// The distribution's name (PRETTY_NAME of /etc/os-release) and the kernel's name and release
// (uname), joined by ", "; either part alone when the other cannot be read, empty when neither
// can. Reads a file; starts no process.
std::string system_version_line();

} // namespace quorvel::sys
