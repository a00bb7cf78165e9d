#pragma once
// DNS names and block-list addresses as people type them, turned into the one form that the
// DNS settings keep.
//
// Both the app, before it sends a change, and the checks of the DNS settings apply these
// rules, so a name that passes once passes again. Every function here is pure; the failure is
// a message for a person, returned as it is.

#include "quorvel/base/error.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::proto {

inline constexpr std::size_t MAX_DNS_NAME_LEN = 253;
inline constexpr std::size_t MAX_DNS_LABEL_LEN = 63;
inline constexpr std::size_t MAX_WEB_ADDRESS_LEN = 512;

// "{}" is the lower-cased text.
inline constexpr std::string_view NAME_NOT_ASCII = "write {} the way DNS does, starting with xn--";
// "{}" is the trimmed text.
inline constexpr std::string_view NOT_A_DOMAIN_NAME = "{} is not a domain name";
// "{}" is the trimmed text.
inline constexpr std::string_view NOT_A_BLOCK_LIST_ADDRESS =
    "{} is not a web address that starts with https://";

// Trims white space, removes trailing dots and lower-cases ASCII letters. Refuses a name with
// a character outside ASCII (`NAME_NOT_ASCII`), and (`NOT_A_DOMAIN_NAME`) an empty name, one
// longer than 253 bytes, one with an empty label, a label longer than 63 bytes or one that
// begins or ends with "-", a character other than a-z, 0-9, "-" and "_", and a name that
// reads as an IPv4 or IPv6 address.
base::Result<std::string> normalize_dns_name(std::string_view text);

// Reads "https://host[:port][/path]" (at most 512 bytes after trimming): the host must pass
// `normalize_dns_name` and hold a dot, the port (443 when absent) be a decimal number from 1
// to 65535, the path be printable ASCII other than space, the double quote, "<", ">" and the
// backslash. Gives "https://" + host + (":" + port unless it is written "443") + "/" + path;
// any failure is `NOT_A_BLOCK_LIST_ADDRESS`.
base::Result<std::string> normalize_list_address(std::string_view text);

// "{}" is the text as typed, without white space or brackets around it.
inline constexpr std::string_view NEITHER_NAME_NOR_ADDRESS = "{} is neither a name nor an address";
// "{}" is the name in normal form.
inline constexpr std::string_view HOST_IS_NETWORK_DEVICE =
    "{} is a device of the network itself; use it directly, not behind a machine";

// A host behind a machine (for a forwarded port or a private name) in its normal form: white
// space and enclosing brackets removed, an address in its canonical text, a name as
// `normalize_dns_name` gives it. Refusals (kind InvalidInput): `NEITHER_NAME_NOR_ADDRESS` for a
// text that is no name, also one whose last label is all digits (a mistyped address), and
// `HOST_IS_NETWORK_DEVICE` for a private name, which is reached directly.
base::Result<std::string> parse_host_behind(std::string_view text);

// A name as the network's devices find it: unchanged when it holds a dot, else completed with
// the network's domain label and the private top-level label ("wiki" becomes
// "wiki.<label>.<PRIVATE_TLD>").
std::string dns_name_with_private_suffix(std::string_view name, std::string_view label);

// Whether `name` is `parent` or ends in "." followed by it.
bool is_name_under(std::string_view name, std::string_view parent);

// Whether `name` is `PRIVATE_TLD` or lies under it.
bool is_private_name(std::string_view name);

} // namespace quorvel::proto
