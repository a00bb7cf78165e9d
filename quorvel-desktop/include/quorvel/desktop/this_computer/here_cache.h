#pragma once
// Whether a machine of the network is the computer the app runs on: by the endpoint id of the
// agent's key here, or, when the agent runs as a service here, by the host name, system and
// architecture that the machine reported. A look at the disk happens at most once per
// `HERE_LOOK_INTERVAL`, so pages may ask for every row on every frame. Window thread only.

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace quorvel::desktop {

// Exactly this long after a look, the cache still answers from it.
inline constexpr std::chrono::seconds HERE_LOOK_INTERVAL{15};

// Where a look finds the agent of this computer.
struct HerePlaces {
  // The agent's own folder (`QUORVEL_AGENT_DIR`, else the user's data folder's
  // `Quorvel/agent`); none when neither can be found.
  std::optional<std::filesystem::path> agent_folder;
  // The folder of the agent run as a service.
  std::optional<std::filesystem::path> service_folder;
  // Any of these existing means the services are set up on this computer.
  std::vector<std::filesystem::path> set_up_folders;
};

// This computer's places, read from the environment at each call.
HerePlaces here_places();

class HereCache {
public:
  // `self` is this device's name (as host name), system and architecture, as
  // `device_name_and_version` gives them.
  explicit HereCache(proto::DeviceInfo self, std::function<HerePlaces()> places = here_places,
                     base::Clock& clock = base::SystemClock::instance());

  // Whether the machine `id` (with its record, when the session has one) is this computer.
  // Never fails: what a look cannot read counts as absent.
  bool is_here(const crypto::EndpointId& id, const proto::Device* device);

  const std::optional<crypto::EndpointId>& agent_id() const { return agent_id_; }
  bool service_here() const { return service_here_; }

private:
  void look();

  proto::DeviceInfo self_;
  std::function<HerePlaces()> places_;
  base::Clock& clock_;
  std::optional<crypto::EndpointId> agent_id_;
  bool service_here_ = false;
  std::optional<base::Clock::time_point> last_look_;
};

// Whether the network services are set up here: any of `places.set_up_folders` exists (as a
// file or a folder).
bool set_up_here(const HerePlaces& places);

} // namespace quorvel::desktop
