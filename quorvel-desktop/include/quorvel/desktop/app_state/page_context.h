#pragma once
// What a page of the rail is given when the App hands it the frame or one of its commands, and
// the one line that a page draws while its drawing is not in this build. Each page is a room of
// its own that keeps the contract written down in ARCHITECTURE.md; `pages/pages.h` lists them.

#include "quorvel/desktop/app_state/app_state.h"
#include "quorvel/desktop/app_state/page.h"
#include "quorvel/desktop/saved_machines/hosts_file.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include "quorvel/crypto/endpoint_id.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// Which page the window shows.
struct PageChoice {
  Page current = Page::Machines;
  // Whether the person (or the start) chose the pages: then the welcome screen steps aside.
  bool chosen = false;
};

// What an admin's action asks the control plane and the rules with: this device's node, key,
// control plane and rules keeper, as they are when the action starts.
using RulesAskerMaker = std::function<boost::asio::awaitable<base::Result<mesh::RulesAsker>>()>;

struct PageContext {
  AppState& state;
  // A page that a command brings sets it here.
  PageChoice& shown;
  // The machines saved by ID outside the network.
  std::vector<Host>& saved_machines;
  // This device's id, in a network or not.
  crypto::EndpointId device_id;
  // The GUI's frame number.
  std::uint64_t frame = 0;
  // Makes tickets and invitations with the network session; none while there is none.
  std::optional<mesh::CreateInvite> create_invite = std::nullopt;
  // None while this device is in no network.
  std::optional<RulesAskerMaker> rules_asker = std::nullopt;
  // This device's key, which its connections to agents prove.
  std::shared_ptr<const mesh::DeviceKey> device_key = nullptr;
  // This app's own update, for what the app answers about its own version.
  std::shared_ptr<mesh::OwnUpdates> own_updates = nullptr;
};

// "{}" is the page's title.
inline constexpr std::string_view NOT_IN_BUILD_FORMAT = "{} is not in this build yet";

// Draws the one line of a page whose drawing is not in this build.
void draw_page_not_in_build(Page page);

} // namespace quorvel::desktop
