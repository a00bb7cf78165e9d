#pragma once
// A machine's tags as an admin types them in one field: "prod, eu web".

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The pieces between commas and spaces, each trimmed and in Unicode's full lower case, empty
// pieces left out, in the typed order; a tag typed twice is there twice.
std::vector<std::string> split_tags(std::string_view typed);

} // namespace quorvel::desktop
