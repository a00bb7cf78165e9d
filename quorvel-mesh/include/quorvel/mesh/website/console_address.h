#pragma once
// The address of a console website, as the control plane keeps it and people type it: https
// with a host name and perhaps a port, or plain http for 127.0.0.1 alone (a website on this
// computer, for trying it out).

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::mesh {

// Filled with the address as given, in double quotes with escapes, and one of the reasons.
inline constexpr std::string_view NOT_A_WEBSITE_ADDRESS = "{} is not the address of a website: {}";
inline constexpr std::string_view WEBSITE_NEEDS_HTTPS = "it has to begin with https://";
inline constexpr std::string_view WEBSITE_PORT_NOT_A_NUMBER = "the port is not a number";
inline constexpr std::string_view WEBSITE_HOST_NOT_A_NAME =
    "it has to be a name, perhaps with a port, and nothing after it";
inline constexpr std::string_view WEBSITE_PLAIN_ONLY_LOCAL =
    "without https:// only 127.0.0.1 is allowed";

// The address in its normal form: trimmed, without trailing "/", ASCII capitals lowered. A
// port is 1 to 65535 without a leading "0" or "+"; each label of the host is 1 to 63 of a-z,
// 0-9 and "-", not beginning or ending with "-", and the host at most 253 characters. Refusal
// (kind InvalidInput): `NOT_A_WEBSITE_ADDRESS`.
base::Result<std::string> parse_console_address(std::string_view text);

} // namespace quorvel::mesh
