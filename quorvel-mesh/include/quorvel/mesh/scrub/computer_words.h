#pragma once
// The words of this computer that would give its user away: its host name, the account names
// in its environment, the user's home folder name and the other accounts' folder names.

#include "quorvel/mesh/scrub/scrubber.h"

#include <string_view>

namespace quorvel::mesh::scrub {

// A new scrubber that knows this computer's words. Never fails: a source that cannot be read
// adds nothing.
Scrubber collect_scrub_words();

// The label kind of a name the app knows under `kind`: "email", "host" and "name" as they are,
// any other "device". The app adds its names in ascending order of (name, kind).
std::string_view app_name_label_kind(std::string_view kind);

} // namespace quorvel::mesh::scrub
