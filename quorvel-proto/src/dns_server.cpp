/*
 * Checks a DNS server, brings its host name to normal form, and writes a server as text. All three
 * kinds go through the same address check; the encrypted kinds also need a host name, and HTTPS a
 * path. The text puts the address after an "@" and leaves out the port usual for that kind.
 */
#include "quorvel/proto/dns_server.h"

#include "quorvel/proto/dns_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::proto {
namespace {

constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};

bool v4_stands_for_nobody(const std::array<std::uint8_t, 4>& octets) {
  return octets[0] == 0 || octets[0] == 127 || octets[0] >= 224 ||
         (octets[0] == 169 && octets[1] == 254);
}

bool stands_for_nobody(const IpAddress& address) {
  if (const auto* v4 = address.v4()) {
    return v4_stands_for_nobody(v4->octets);
  }
  const auto& octets = address.v6()->octets;
  // An IPv4 address in mapped form is judged by its last four bytes, or loopback could pass when
  // written as IPv6.
  if (std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), octets.begin())) {
    return v4_stands_for_nobody({octets[12], octets[13], octets[14], octets[15]});
  }
  const bool zero_front =
      std::all_of(octets.begin(), octets.end() - 1, [](auto b) { return b == 0; });
  // With the first 15 bytes zero, a last byte of 0 is the unspecified address and 1 is loopback.
  if (zero_front && (octets[15] == 0 || octets[15] == 1)) {
    return true;
  }
  // Multicast ff00::/8 and link-local fe80::/10. The mask 0xc0 keeps the top two bits of the
  // second byte, so fe80 to febf match and fec0 does not.
  return octets[0] == 0xff || (octets[0] == 0xfe && (octets[1] & 0xc0) == 0x80);
}

// "@" is refused because format_dns_server puts one between the path and the address.
bool is_web_path_byte(char c) {
  return c > ' ' && c <= '~' && c != '"' && c != '#' && c != '@' && c != '\\';
}

std::string address_text(const SocketAddress& at, std::uint16_t usual_port) {
  if (at.port == usual_port) {
    return at.ip.to_string();
  }
  return at.to_string();
}

base::Result<void> check_address(const SocketAddress& at) {
  if (at.port == 0 || stands_for_nobody(at.ip)) {
    return base::Error(fmt::format(fmt::runtime(NOT_A_SERVER_ADDRESS), at.ip.to_string()),
                       base::ErrorKind::InvalidInput);
  }
  return {};
}

base::Result<void> check_path(std::string_view path) {
  // An empty path fails as well, as it has no leading slash.
  if (!path.starts_with('/') || path.size() > MAX_WEB_ADDRESS_LEN ||
      !std::all_of(path.begin(), path.end(), is_web_path_byte)) {
    return base::Error(fmt::format(fmt::runtime(NOT_A_WEB_PATH), path),
                       base::ErrorKind::InvalidInput);
  }
  return {};
}

} // namespace

base::Result<DnsServer> normalize_dns_server(const DnsServer& server) {
  if (const auto* plain = std::get_if<DnsServer::Plain>(&server.value)) {
    if (auto checked = check_address(plain->at); !checked) {
      return std::move(checked.error());
    }
    // A plain server has no name to normalise, so it goes back as it came.
    return server;
  }
  if (const auto* tls = std::get_if<DnsServer::Tls>(&server.value)) {
    if (auto checked = check_address(tls->at); !checked) {
      return std::move(checked.error());
    }
    auto host = normalize_dns_name(tls->host);
    if (!host) {
      return std::move(host.error());
    }
    return DnsServer{DnsServer::Tls{std::move(*host), tls->at}};
  }
  // Relies on Https being the one kind left; std::get would throw for another.
  const auto& https = std::get<DnsServer::Https>(server.value);
  if (auto checked = check_address(https.at); !checked) {
    return std::move(checked.error());
  }
  auto host = normalize_dns_name(https.host);
  if (!host) {
    return std::move(host.error());
  }
  if (auto checked = check_path(https.path); !checked) {
    return std::move(checked.error());
  }
  return DnsServer{DnsServer::Https{std::move(*host), https.path, https.at}};
}

std::string format_dns_server(const DnsServer& server) {
  if (const auto* plain = std::get_if<DnsServer::Plain>(&server.value)) {
    return address_text(plain->at, PLAIN_DNS_PORT);
  }
  if (const auto* tls = std::get_if<DnsServer::Tls>(&server.value)) {
    return fmt::format("tls://{}@{}", tls->host, address_text(tls->at, DNS_OVER_TLS_PORT));
  }
  const auto& https = std::get<DnsServer::Https>(server.value);
  return fmt::format("https://{}{}@{}", https.host, https.path,
                     address_text(https.at, DNS_OVER_HTTPS_PORT));
}

} // namespace quorvel::proto
