#pragma once
// The private top-level label of every network's names.
//
// A network's own names have the form `<host>.<domain label>.<PRIVATE_TLD>`, its HTTPS
// domains `<domain label>.<PRIVATE_TLD>`. Every program of the system takes the label from
// here, so that the DNS settings' checks, the name answers and the HTTPS authorities agree.

#include <string_view>

namespace quorvel::proto {

inline constexpr std::string_view PRIVATE_TLD = "quorvel";

} // namespace quorvel::proto
