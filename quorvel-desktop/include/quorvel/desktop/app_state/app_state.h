#pragma once
// What every page function gets beside the drawing area: the runtime to start work on, the
// session as this frame sees it, this computer, the preferences, the command queue and the
// toasts. Window thread only; the per-frame logic refreshes it before the pages draw.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/app_state/app_command.h"
#include "quorvel/desktop/app_state/app_events.h"
#include "quorvel/desktop/app_state/app_folders.h"
#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/machine_views/device_addresses.h"
#include "quorvel/desktop/preferences/preferences_file.h"
#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/this_computer/here_cache.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace quorvel::desktop {

struct AppState {
  boost::asio::any_io_executor runtime;
  // Asks the window for a frame; any thread.
  RepaintRequest repaint;
  // The node the session works through now (a rebind replaces what the slot holds).
  std::shared_ptr<NodeSlot> node;
  // The session as the last frame's snapshot took it.
  SessionState session;
  // Whether the tray icon exists this frame.
  bool has_tray = false;
  // The preferences, whether the app starts at sign-in, and whether a tray may be there.
  PreferencesStore preferences;
  HereCache here;
  AppFolders folders;
  std::shared_ptr<AppChannel> events;
  AppCommands commands;
  Toasts toasts;
  // The private network service on this computer as its last status said, kept by the
  // private network's upkeep: the pages show the addresses this computer uses.
  PrivateNetworkHere private_network_here;

  // This device's endpoint id once it belongs to a network.
  std::optional<crypto::EndpointId> own_id() const;
};

} // namespace quorvel::desktop
