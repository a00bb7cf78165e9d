#pragma once
// Upstream DNS servers and the targets of private names, as people type them on the Names page
// and as the website's wishes carry them:
//
//     server  192.0.2.1 | 192.0.2.1:5353 | [2001:db8::1] | tls://dns.example@192.0.2.1
//             https://dns.example/dns-query@192.0.2.1 (the path "/dns-query" when none is
//             typed)
//     target  192.0.2.7 | nas (a machine) | wiki.example via nas (a host the machine looks up)
//
// Every refusal is a text for people (kind InvalidInput), shown as it is.

#include "quorvel/proto/dns_settings_form.h"

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view NOT_A_SERVER_TEXT =
    "a server is an IP address, or starts with tls:// or https://";
// With the address text.
inline constexpr std::string_view NOT_A_SERVER_IP = "{} is not the IP address of a server";
// With the whole server text.
inline constexpr std::string_view SERVER_NEEDS_ADDRESS =
    "add the server's IP address at the end, like {}@192.0.2.1";
// With the trimmed text.
inline constexpr std::string_view NEITHER_ADDRESS_NOR_MACHINE =
    "{} is neither an IP address nor the name of a machine";
// With the name twice.
inline constexpr std::string_view NAME_OUTSIDE_NETWORK =
    "{} is a name outside of the network: add the machine that looks it up, like \"{} via mini\"";

// A server in normal form. "tls://" and "https://" (matched in lower case only) need the
// server's IP address after the last "@"; the usual port of the kind is taken when none is
// written. Refusals: `NOT_A_SERVER_TEXT` for another scheme, `SERVER_NEEDS_ADDRESS`,
// `NOT_A_SERVER_IP`, and the texts of `proto::normalize_dns_server`.
base::Result<proto::DnsServer> parse_dns_server_list(std::string_view text);

// Where a private name leads: an IP address; a machine, by a name without a dot; or a host
// "via" a machine, split at the first " via ". Names are read by `proto::normalize_dns_name`.
// Refusals: `NEITHER_ADDRESS_NOR_MACHINE` and `NAME_OUTSIDE_NETWORK` without " via "; with it,
// `proto::NOT_A_MACHINE_NAME` for a machine with a dot, and the name reader's text for the
// machine part, then for the host part.
base::Result<proto::DnsTarget> parse_dns_server_via(std::string_view text);

} // namespace quorvel::mesh
