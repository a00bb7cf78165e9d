#pragma once
// Where the system keeps its resolver configuration: the name servers it asks, search
// domains and options.
//
// On Linux that is /etc/resolv.conf, in the format of resolv.conf(5); where systemd-resolved
// runs, the file names its local stub, which answers as any name server does.

#include <filesystem>

namespace quorvel::sys {

std::filesystem::path resolver_config_file();

} // namespace quorvel::sys
