#pragma once
// The first step of an update attempt: ask the control plane's update service which release
// this machine should run, check that the release key signed it for its channel and that it is
// made for this system, and, when its build is newer than the running one, download its
// installer into the updates folder while the update status shows the progress.

#include "quorvel/agent/updates/update_status.h"

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::agent {

// Each connection to the update service and each of its answers gets this long.
inline constexpr std::chrono::seconds UPDATE_SERVICE_LIMIT{30};

// Where the offer goes and what it is checked against.
struct FetchSetup {
  mesh::MeshNode node;
  mesh::ControlPlaneAddress control;
  // The updates folder; made when a download starts.
  std::filesystem::path dir;
  crypto::Ed25519PublicKey key;
  // The running build; only a greater one is downloaded.
  std::uint64_t build = 0;
  std::string target;
  // The installer's file name in `dir`.
  std::string file_name;
  std::shared_ptr<SharedUpdateStatus> status;
};

// A downloaded installer whose bytes match its signed release.
struct FetchedRelease {
  proto::SignedRelease release;
  std::filesystem::path installer;
};

// The percentage of a download: received * 100 / total, the product saturating, at most 100.
std::uint8_t download_percent(std::uint64_t received, std::uint64_t total);

// None when nothing newer than `build` is offered (nothing is created then). Otherwise sets
// Downloading 0, creates `dir` ("creating <dir>" on failure), downloads the installer to
// `dir`/`file_name` with the percentage in the status after each piece, and gives the release
// and the installer's path. Fails as `mesh::check_offered_update` and `mesh::download_release`.
boost::asio::awaitable<base::Result<std::optional<FetchedRelease>>>
fetch_offered_update(FetchSetup setup);

} // namespace quorvel::agent
