#pragma once
// Turning a free-form name into one DNS label.

#include <string>
#include <string_view>

namespace quorvel::proto {

// Lower-cases `name` (full Unicode case mapping; an e-mail address counts up to its "@"),
// turns every other character than a-z and 0-9 into a dash, squeezes runs of dashes, trims
// them at both ends and cuts the result to 63 bytes. Never empty: "network" stands in.
std::string dns_label_of_name(std::string_view name);

} // namespace quorvel::proto
