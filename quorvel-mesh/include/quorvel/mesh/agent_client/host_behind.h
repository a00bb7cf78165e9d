#pragma once
// A host behind a machine as people type it (a printer, a database in the machine's own
// network), in the one form that is saved, sent to the machine and compared: an address in its
// normal text form, or a normalized domain name. Pure: no look-ups.

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::mesh {

// "{}" is the text without surrounding blanks and brackets.
inline constexpr std::string_view NEITHER_NAME_NOR_ADDRESS = "{} is neither a name nor an address";
// "{}" is the normalized name.
inline constexpr std::string_view HOST_IS_A_NETWORK_DEVICE =
    "{} is a device of the network itself; use it directly, not behind a machine";

// Trims, drops brackets around an address, writes addresses in their normal form and names as
// `proto::normalize_dns_name` does. Refuses (kind InvalidInput) a text that is neither, a name
// whose last label is a number (a mistyped address) and the network's own names.
base::Result<std::string> parse_host_behind(std::string_view text);

} // namespace quorvel::mesh
