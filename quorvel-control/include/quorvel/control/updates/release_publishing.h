#pragma once
// Publishing a release and promoting a build to the stable channel, the update service's
// requests of whoever holds the release key (no enrolment is asked; the signatures decide).
//
//     Publish  signature -> permit -> not older than the latest (an equal release is Published
//              at once) -> the replaced latest keeps a per-build record -> folder -> Ready
//              -> the installer's bytes into `incoming`, their digest checked -> renamed into
//              place -> per-build record, then latest record -> pruned -> Published
//     Stored   the stored releases of a build, one per platform target, in platform order
//     Promote  every element a stable signature of one build for a distinct platform target
//              -> permit -> each platform's stored release of that build equals its element
//              (all platforms, or none) -> stable never goes back -> stable records written
//              in platform order -> pruned -> Published
//
// Each refusal is the text of its error (the service answers it as Refused) and gives the
// permit back; what was renamed into place before a failure stays, harmlessly.

#include "quorvel/control/updates/release_store.h"
#include "quorvel/control/updates/update_server.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::control {

inline constexpr std::string_view MAKING_UPDATES_FOLDER = "making the folder for updates";
inline constexpr std::string_view STORING_THE_FILE = "storing the file";
// "{}" is the build of the latest release.
inline constexpr std::string_view BUILD_ALREADY_OUT = "build {} is already out";
inline constexpr std::string_view NOTHING_TO_PROMOTE = "nothing to promote";
inline constexpr std::string_view NOT_SIGNED_FOR_STABLE =
    "not signed with the release key for stable";
inline constexpr std::string_view BUILDS_APART = "builds {} and {} cannot become stable together";
inline constexpr std::string_view NO_RELEASES_FOR = "there are no releases for {}";
inline constexpr std::string_view TARGET_TWICE = "{} is there twice";
inline constexpr std::string_view NOT_THE_ONE_STORED = "build {} for {} is not the one stored";
inline constexpr std::string_view PLATFORMS_MISSING =
    "build {} cannot become stable without {}: all platforms ship together";
inline constexpr std::string_view STABLE_NEVER_GOES_BACK =
    "build {} is on stable already; stable never goes back";
// Info events.
inline constexpr std::string_view PUBLISHED_LOG = "published an update";
inline constexpr std::string_view BECAME_STABLE_LOG = "a build became stable";

boost::asio::awaitable<base::Result<void>> publish_release(UpdateState& state, UpdateStream& stream,
                                                           proto::SignedRelease signed_release);

// Blocking.
std::vector<proto::SignedRelease> stored_releases(const ReleaseStore& releases,
                                                  std::uint64_t build);

boost::asio::awaitable<base::Result<void>> promote_build(UpdateState& state, UpdateStream& stream,
                                                         std::vector<proto::SignedRelease> list);

} // namespace quorvel::control
