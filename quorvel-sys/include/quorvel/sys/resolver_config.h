#pragma once
// Where the system keeps its resolver configuration: the name servers it asks, search
// domains and options.
//
// On Linux that is /etc/resolv.conf, in the format of resolv.conf(5); where systemd-resolved
// runs, the file names its local stub, which answers as any name server does, and the servers
// the stub asks are in a file of its own.

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvel::sys {

std::filesystem::path resolver_config_file();

struct ResolverFiles {
  std::filesystem::path config;
  // systemd-resolved's list of the servers it asks; there only while it runs.
  std::filesystem::path resolved_servers;

  // `/etc/resolv.conf` and `/run/systemd/resolve/resolv.conf`.
  static ResolverFiles standard();
};

// The addresses of the `nameserver` lines of a resolv.conf text, in order; a zone ("%eth0") is
// cut off, and a line whose value is no address is passed over.
std::vector<base::IpAddress> name_servers_in(std::string_view text);

// The name servers this computer asks: those of the resolver's file and, while
// systemd-resolved runs, those of its own list, without its local stub (127.0.0.53 and
// 127.0.0.54), which is no server of its own. Distinct, IPv4 first, each family by its bytes.
// A file that is not there holds none; fails with the system's error of reading one that is.
base::Result<std::vector<base::IpAddress>>
read_dns_servers(const ResolverFiles& files = ResolverFiles::standard());

// The servers this machine's own lookups go to, in the order of their file: those of the
// resolver's file, unless it names systemd-resolved's local stub, then those of the stub's
// list (the stub itself serves only this machine). Never fails: a file that cannot be read
// names none.
std::vector<base::IpAddress>
machine_name_servers(const ResolverFiles& files = ResolverFiles::standard());

} // namespace quorvel::sys
