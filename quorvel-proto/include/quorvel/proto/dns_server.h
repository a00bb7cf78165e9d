#pragma once
// The checks and the text form of an upstream DNS server of the network's settings.

#include "quorvel/proto/dns_settings_form.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::proto {

// The usual ports of the three kinds; the text form leaves them out.
inline constexpr std::uint16_t PLAIN_DNS_PORT = 53;
inline constexpr std::uint16_t DNS_OVER_TLS_PORT = 853;
inline constexpr std::uint16_t DNS_OVER_HTTPS_PORT = 443;

// "{}" is the IP address.
inline constexpr std::string_view NOT_A_SERVER_ADDRESS =
    "{} cannot be a server: it stands for this computer or for nobody";
// "{}" is the path.
inline constexpr std::string_view NOT_A_WEB_PATH = "{} is not a path of a web address";

// The server in normal form, or why it cannot serve. The address of every kind is refused
// (`NOT_A_SERVER_ADDRESS`) with port 0 or an IP address that stands for this computer or for
// nobody: IPv4 0/8, 127/8, 169.254/16 and everything from 224.0.0.0; IPv6 ::, ::1, fe80::/10
// and ff00::/8; an IPv4-mapped IPv6 address by the IPv4 rules. The host of `Tls` and `Https`
// goes through `normalize_dns_name`, whose message passes through. The path of `Https` must
// begin with "/", have at most 512 bytes and be printable ASCII other than space, the double
// quote, "#", "@" and the backslash (`NOT_A_WEB_PATH`).
base::Result<DnsServer> normalize_dns_server(const DnsServer& server);

// The text form people read and type: a plain server as its IP address ("192.0.2.1",
// "2001:db8::1"), with ":port" when the port is not 53 (an IPv6 address then in square
// brackets); "tls://host@address" and "https://host/path@address", the address written the
// same way with 853 and 443 as the usual ports.
std::string format_dns_server(const DnsServer& server);

} // namespace quorvel::proto
