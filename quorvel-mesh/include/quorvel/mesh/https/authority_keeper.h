#pragma once
// The HTTPS authority of this admin's device: its key in `https-authority.key` of the state
// folder, its certificate in the signed rules (the `Https` section's authority by this device).
//
//     no signed rules            HTTPS_NEEDS_SIGNED_RULES, nothing written
//     HTTPS off                  nothing
//     stored key fits            (not forced) the stored key matches this device's authority
//                                in the rules, which covers every current domain, has not
//                                ended and passes the network's check: kept as it is
//     otherwise                  a new authority; its key goes to `https-authority.key.new`
//                                (made new, 0600, never through a link, on disk before it
//                                counts) in the 0700 state folder; the signed change replaces
//                                this device's authority in the rules; only once the rules
//                                took it does the key replace `https-authority.key`. A failed
//                                change removes the new key and leaves the old key and rules.
//
// Calls for one state folder run one after the other, so two of them never write the new key
// at once, and the second sees what the first kept.

#include "quorvel/mesh/https/https_authority.h"
#include "quorvel/mesh/https/https_texts.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view HTTPS_LOG_TARGET = "quorvel_mesh::https";
inline constexpr std::string_view NEW_AUTHORITY_KEY_SUFFIX = ".new";
inline constexpr std::string_view NEW_AUTHORITY_LOG =
    "this admin's device has a new authority for HTTPS";

// Whether an authority read as `facts` still serves for `domains` at `now_ms`: it read, it
// permits every one of `domains` and it has not ended.
bool authority_still_fits(const base::Result<CertificateFacts>& facts,
                          std::span<const std::string> domains, std::uint64_t now_ms);

// The authority in force after the call (see above), or none while HTTPS is off. `force`
// makes a new one whenever HTTPS is on. Each exchange with the control plane is bounded by
// `limit`. Fails with HTTPS_NEEDS_SIGNED_RULES, the making of the authority's failures,
// "creating <path>" and "keeping <path>" around the file system's, and the signed change's
// (`proto::ONLY_ADMIN_DEVICES`, `OTHERS_KEEP_CHANGING_RULES`, ...).
boost::asio::awaitable<base::Result<std::optional<HttpsAuthority>>>
ensure_https_authority(RulesAsker asker, std::filesystem::path state_folder, bool force,
                       base::Clock::duration limit);

} // namespace quorvel::mesh
