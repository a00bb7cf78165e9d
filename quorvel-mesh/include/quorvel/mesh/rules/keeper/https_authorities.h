#pragma once
// The HTTPS authorities of a network on a device that leaves it.
//
// The state folder records in `https-trusted` which of the network's authorities were put
// into this computer's trust store (each named as the store names it, a sequence of texts in
// the compact encoding), so that they can be taken out again; an admin's device also keeps
// its authority's key in `https-authority.key`, and an agent its HTTPS files in the folder
// `https`. Leaving takes the authorities out of the store first and forgets the record only
// when that worked, so that a failed attempt can be made again.

#include "quorvel/sys/machine_authorities.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view HTTPS_TRUSTED_FILE = "https-trusted";
inline constexpr std::string_view HTTPS_AUTHORITY_KEY_FILE = "https-authority.key";
inline constexpr std::string_view HTTPS_FOLDER = "https";
inline constexpr std::string_view AUTHORITIES_STILL_TRUSTED =
    "the network's authorities are still trusted on this computer";

// Records `names` in `folder`'s `https-trusted`; no names remove the record (a failure to
// remove it is ignored). Fails in the context "writing <path>".
base::Result<void> save_trusted_authorities(const std::filesystem::path& folder,
                                            std::span<const std::string> names);

// The recorded names; none when the record is missing or cannot be read.
std::vector<std::string> read_trusted_authorities(const std::filesystem::path& folder);

// Removes the record.
base::Result<void> forget_trusted_authorities(const std::filesystem::path& folder);

// Deletes the folder `https` of `folder` with everything in it; errors are ignored.
void remove_https_folder(const std::filesystem::path& folder);

// Takes the recorded authorities out of `store` and then forgets the record, deletes the
// authority's key and the `https` folder (those two whatever happened before, their errors
// ignored). Fails with `AUTHORITIES_STILL_TRUSTED` around the store's failure, the record then
// staying. Nothing recorded and nothing there: nothing happens. Blocks on the file system.
base::Result<void> untrust_network_authorities(const std::filesystem::path& folder,
                                               const sys::AuthorityFolder& store);

} // namespace quorvel::mesh
