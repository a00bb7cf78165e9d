#include "quorvel/desktop/this_computer/here_cache.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/sys/state_folder.h"

#include "quorvel/base/ascii_text.h"

#include <system_error>
#include <utility>

namespace quorvel::desktop {

namespace {

std::optional<crypto::EndpointId> agent_key_id(const std::optional<std::filesystem::path>& folder) {
  if (!folder) {
    return std::nullopt;
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(*folder / mesh::DEVICE_KEY_FILE, error)) {
    return std::nullopt;
  }
  // Another program's key: read it, never make one, even when it vanished meanwhile.
  base::Result<mesh::DeviceKey> key = mesh::load_device_key(*folder);
  if (!key) {
    return std::nullopt;
  }
  return key->id();
}

} // namespace

HerePlaces here_places() {
  HerePlaces places;
  if (auto agent = sys::find_state_folder(sys::Program::Agent, sys::RunMode::User, std::nullopt)) {
    places.agent_folder = std::move(*agent);
  }
  places.service_folder = sys::service_folder(sys::Program::Agent);
  for (sys::Program program : {sys::Program::Agent, sys::Program::Network}) {
    if (auto folder = sys::service_folder(program)) {
      places.set_up_folders.push_back(std::move(*folder));
    }
  }
  return places;
}

bool set_up_here(const HerePlaces& places) {
  for (const std::filesystem::path& folder : places.set_up_folders) {
    std::error_code error;
    if (std::filesystem::exists(folder, error)) {
      return true;
    }
  }
  return false;
}

HereCache::HereCache(proto::DeviceInfo self, std::function<HerePlaces()> places, base::Clock& clock)
    : self_(std::move(self)), places_(std::move(places)), clock_(clock) {}

void HereCache::look() {
  last_look_ = clock_.now();
  const HerePlaces places = places_();
  agent_id_ = agent_key_id(places.agent_folder);
  std::error_code error;
  service_here_ =
      places.service_folder && std::filesystem::is_directory(*places.service_folder, error);
}

bool HereCache::is_here(const crypto::EndpointId& id, const proto::Device* device) {
  if (!last_look_ || clock_.now() - *last_look_ > HERE_LOOK_INTERVAL) {
    look();
  }
  if (agent_id_ && *agent_id_ == id) {
    return true;
  }
  if (device == nullptr || !service_here_) {
    return false;
  }
  return !device->info.hostname.empty() &&
         base::ascii_equal_ignoring_case(device->info.hostname, self_.hostname) &&
         device->info.os == self_.os && device->info.arch == self_.arch;
}

} // namespace quorvel::desktop
