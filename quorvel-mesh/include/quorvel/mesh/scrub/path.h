#pragma once
// File paths in a report keep what helps to understand a failure (the system's well-known
// folders, this system's own folders and files, the kind of a file) and lose every other
// folder or file name to "…". A home folder becomes "~".

#include <string>
#include <string_view>

namespace quorvel::mesh::scrub {

// `path` scrubbed, written with "/" whatever separators it had: "C:\Users\ann\Documents\tax.pdf"
// gives "~/Documents/….pdf". Never fails; an empty result is "…".
std::string scrub_path(std::string_view path);

} // namespace quorvel::mesh::scrub
