#pragma once
// What the machine's administrator chose to serve over HTTPS, in the HTTPS folder:
//
//     serve.json     the fronts, a JSON array of {"name": string|null, "to": string,
//                    "host": string|null} in the order they were added; at most 16, no two
//                    with the same name (two nulls are the same name)
//     serve-admins   empty marker: the network's admins may choose what is served too
//     serving.json   the front's last report: {"admins": bool, "fronts": [{"front": {...},
//                    "by_admins": bool, "problem": string|null}], "problem": string|null}
//
// Both JSON files are written whole through `<name>.new` and renamed over the old one, in the
// pretty JSON form (two spaces a level). Reading takes keys in any order and skips unknown
// ones; a missing "to" is "missing field `to`", a key given twice "duplicate field `<key>`".

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view SERVE_FILE = "serve.json";
inline constexpr std::string_view SERVE_ADMINS_FILE = "serve-admins";
inline constexpr std::string_view SERVING_FILE = "serving.json";
inline constexpr std::size_t MAX_SERVED_FRONTS = 16;
// The port the front answers on, on each of the machine's addresses in the private network.
inline constexpr std::uint16_t HTTPS_FRONT_PORT = 443;
// "{}" is `MAX_SERVED_FRONTS`.
inline constexpr std::string_view TOO_MANY_SERVED = "a machine serves at most {} things";

// The fronts of `serve.json`; none when it is missing. Fails in context "reading <path>".
base::Result<std::vector<proto::Front>> read_serve_file(const std::filesystem::path& state_folder);

// Replaces `serve.json` with `fronts` ("creating <folder>", "writing <path>").
base::Result<void> write_serve_file(const std::filesystem::path& state_folder,
                                    const std::vector<proto::Front>& fronts);

// Replaces `file_name` of the HTTPS folder (the front's is `SERVING_FILE`) with `serving`, as
// `write_serve_file` does.
base::Result<void> write_serving_file(const std::filesystem::path& state_folder,
                                      std::string_view file_name, const proto::Serving& serving);

// The front's last report; none when `serving.json` is missing, unreadable or not a report.
std::optional<proto::Serving> read_serving_file(const std::filesystem::path& state_folder);

// Adds `front` at the end, in place of a front of the same name, and says whether it replaced
// one. Fails with the front check's text (nothing read or written), as `read_serve_file`, or
// with `TOO_MANY_SERVED` when 16 other fronts are there (the file unchanged).
base::Result<bool> serve_https_name(const std::filesystem::path& state_folder,
                                    const proto::Front& front);

// Removes the front of `name` (none: the machine's own name) and says whether there was one;
// the file is written only then.
base::Result<bool> stop_serving_https_name(const std::filesystem::path& state_folder,
                                           const std::optional<std::string>& name);

enum class ServeAdmins { On, Off };

// On writes the empty marker (and its folder); Off removes it, a missing one being no error
// and any other failure in context "removing the choice".
base::Result<void> set_serve_admins(const std::filesystem::path& state_folder, ServeAdmins choice);

// Whether the marker is there.
bool serve_admins_chosen(const std::filesystem::path& state_folder);

} // namespace quorvel::agent
