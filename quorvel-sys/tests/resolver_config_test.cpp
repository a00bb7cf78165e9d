/*
 * Writes resolver files into a temporary folder and checks which name servers come out. One test
 * covers the line parser alone, the other two the ways of combining the main file with the local
 * stub's server list. `read_dns_servers` is expected to answer in ascending order,
 * `machine_name_servers` in the order of the file it took.
 */
#include "quorvel/sys/resolver_config.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::sys {
namespace {

base::IpAddress server(std::string_view text) {
  return base::IpAddress::parse(text).value();
}

TEST(NameServers, AreTheAddressesOfTheNameserverLines) {
  EXPECT_EQ(
      name_servers_in("# Generated\n"
                      "nameserver 10.0.0.53\n"
                      "nameserver\t192.0.2.1 # office\n"
                      "nameserver fe80::1%eth0\n"
                      "nameserver2 192.0.2.2\n"
                      " nameserver 192.0.2.3\n"
                      "nameserver resolver.example\n"
                      "search example.com\n"
                      "nameserver 2001:db8::35\r\n"
                      "nameserver 10.0.0.53"),
      (std::vector<base::IpAddress>{server("10.0.0.53"), server("192.0.2.1"), server("fe80::1"),
                                    server("2001:db8::35"), server("10.0.0.53")}));
}

TEST(NameServers, WhileTheLocalStubRunsAreTheServersItAsks) {
  base::testing::TempFolder folder;
  const ResolverFiles files{folder.path() / "resolv.conf", folder.path() / "resolved.conf"};
  // Neither file: no servers.
  ASSERT_TRUE(read_dns_servers(files));
  EXPECT_TRUE(read_dns_servers(files)->empty());

  // Without the stub's list, the stub's own address is handed back like any other.
  std::ofstream(files.config) << "nameserver 127.0.0.53\nnameserver 192.0.2.1\n";
  EXPECT_EQ(read_dns_servers(files),
            (std::vector<base::IpAddress>{server("127.0.0.53"), server("192.0.2.1")}));

  std::ofstream(files.resolved_servers)
      << "nameserver 2001:db8::1\nnameserver 10.0.0.1\nnameserver 192.0.2.1\n";
  EXPECT_EQ(read_dns_servers(files),
            (std::vector<base::IpAddress>{server("10.0.0.1"), server("192.0.2.1"),
                                          server("2001:db8::1")}));
}

TEST(MachineNameServers, AreTheStubsServersOnlyWhenTheFileNamesTheStub) {
  base::testing::TempFolder folder;
  const ResolverFiles files{folder.path() / "resolv.conf", folder.path() / "resolved.conf"};
  EXPECT_TRUE(machine_name_servers(files).empty());

  std::ofstream(files.resolved_servers) << "nameserver 192.0.2.9\nnameserver 10.0.0.1\n";
  // A file with servers of its own keeps them, in its order, whatever the stub's list holds.
  std::ofstream(files.config) << "nameserver 192.0.2.2\nnameserver 192.0.2.1\n";
  EXPECT_EQ(machine_name_servers(files),
            (std::vector<base::IpAddress>{server("192.0.2.2"), server("192.0.2.1")}));

  // Opening the stream empties the file first, so the stub is now the only server named.
  std::ofstream(files.config) << "nameserver 127.0.0.53\noptions edns0 trust-ad\n";
  EXPECT_EQ(machine_name_servers(files),
            (std::vector<base::IpAddress>{server("192.0.2.9"), server("10.0.0.1")}));

  // The stub without its list: only the stub, which no lookup of the machine's own takes.
  std::filesystem::remove(files.resolved_servers);
  EXPECT_EQ(machine_name_servers(files), (std::vector<base::IpAddress>{server("127.0.0.53")}));
}

} // namespace
} // namespace quorvel::sys
