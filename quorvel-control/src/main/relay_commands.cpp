/*
 * Sets, lists and clears relays, either the general list or that of one network. run_relay_command
 * opens the store and picks the path by command type; set and clear branch again on whether a
 * network was named. Network changes go through commit_recorded_here with an activity entry, while
 * general ones are written directly. Each successful command ends by printing the relays read back
 * from the store.
 */
#include "quorvel/control/main/relay_commands.h"

#include "program/control_log.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/relays/relays.h"
#include "quorvel/control/server/recorded_changes.h"

#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/transport/addresses/relay_url.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::control {
namespace {

base::Result<void> print(int fd, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return sys::write_text(fd, text);
}

// Gathers the general relays first, then a line for each row of list_network_relays. An empty
// general list shows as the public relays, not as nothing.
base::Result<std::vector<std::string>> show_relays(Store& store) {
  auto relays = get_relay_urls(store);
  if (!relays) {
    return relays.error();
  }
  std::vector<std::string> lines;
  if (relays->empty()) {
    lines.emplace_back(SHOW_PUBLIC_RELAYS);
  }
  for (const std::string& relay : *relays) {
    // A '#' marks an entry that carries a key. The key itself is cut from the printed URL and only
    // its presence is shown.
    bool keyed = relay.find('#') != std::string::npos;
    lines.push_back(
        fmt::format(SHOW_RELAY, strip_relay_url_keys({relay}).front(), keyed ? SHOW_WITH_KEY : ""));
  }
  auto networks = list_network_relays(store);
  if (!networks) {
    return networks.error();
  }
  for (const NetworkRelaysRow& row : *networks) {
    lines.push_back(fmt::format(SHOW_NETWORK_RELAYS, row.name,
                                fmt::join(strip_relay_url_keys(row.relays), ", "),
                                row.fallback ? SHOW_FALLBACK : SHOW_ONLY_THESE));
  }
  return lines;
}

// Reads the store after the change, so the output shows what is stored now. The caller's lines
// come first; `list` passes none.
base::Result<void> print_with_relays(Store& store, std::vector<std::string> lines) {
  auto shown = show_relays(store);
  if (!shown) {
    return shown.error();
  }
  lines.insert(lines.end(), shown->begin(), shown->end());
  return print(sys::STANDARD_OUTPUT, lines);
}

// The caller must have checked that set.network is present. The URLs are checked against the
// network before anything is warned about or written.
base::Result<void> set_network(Store& store, const mesh::SigningKeys& signer, const RelaySet& set) {
  auto network = find_network_by_name(store, *set.network);
  if (!network) {
    return network.error();
  }
  if (auto refused = check_relay_urls(store, *network, set.urls)) {
    return base::Error(*refused, base::ErrorKind::InvalidInput);
  }
  auto old = list_device_names(store, *network);
  if (!old) {
    return old.error();
  }
  // The warning does not stop the command, and a failure to print it is ignored. It goes to
  // standard error, apart from the relay list.
  if (!old->empty()) {
    (void)print(sys::STANDARD_ERROR,
                {fmt::format(OLD_DEVICES_WARNING, *set.network, fmt::join(*old, ", "))});
  }
  // Handed to commit_recorded_here below. The entry lists the URLs without their keys and is noted
  // only once the relays are written.
  auto relays = [&network, &set](Store& store, ControlActivities& noted) -> base::Result<void> {
    if (auto stored = set_network_relays(store, *network, set.urls, set.fallback); !stored) {
      return stored;
    }
    noted.push_back(
        {*network, std::nullopt,
         fmt::format(OWN_RELAYS_ACTIVITY, fmt::join(strip_relay_url_keys(set.urls), ", "),
                     set.fallback ? FALLBACK_ACTIVITY : WAIT_ACTIVITY)});
    return {};
  };
  if (auto stored = commit_recorded_here(store, base::unix_time_ms(), signer, relays); !stored) {
    return stored.error();
  }
  return print_with_relays(
      store, {fmt::format(NETWORK_RELAYS_SET, *set.network), std::string(NETWORK_RELAYS_SET_2)});
}

base::Result<void> clear_network(Store& store, const mesh::SigningKeys& signer,
                                 const std::string& name) {
  auto network = find_network_by_name(store, name);
  if (!network) {
    return network.error();
  }
  auto clear = [&network](Store& store, ControlActivities& noted) -> base::Result<void> {
    // An empty list means no relays of its own, so make_join_ticket takes the general ones for
    // this network again.
    if (auto stored = set_network_relays(store, *network, {}, false); !stored) {
      return stored;
    }
    noted.push_back({*network, std::nullopt, std::string(RELAYS_CLEARED_ACTIVITY)});
    return {};
  };
  if (auto stored = commit_recorded_here(store, base::unix_time_ms(), signer, clear); !stored) {
    return stored.error();
  }
  return print_with_relays(store, {fmt::format(NETWORK_RELAYS_CLEARED, name)});
}

base::Result<void> set_relays(Store& store, const mesh::SigningKeys& signer, const RelaySet& set) {
  if (set.network) {
    return set_network(store, signer, set);
  }
  // Parsed just to refuse bad entries; what is stored is the text as given, keys included.
  if (auto read = mesh::parse_relay_entries(set.urls); !read) {
    return read.error();
  }
  if (auto stored = set_relay_urls(store, set.urls); !stored) {
    return stored.error();
  }
  return print_with_relays(store, {std::string(RELAYS_SET)});
}

base::Result<void> clear_relays(Store& store, const mesh::SigningKeys& signer,
                                const RelayClear& clear) {
  if (clear.network) {
    return clear_network(store, signer, *clear.network);
  }
  // An empty general list brings the public relays back, as show_relays words it.
  if (auto stored = set_relay_urls(store, {}); !stored) {
    return stored.error();
  }
  return print_with_relays(store, {std::string(PUBLIC_RELAYS_AGAIN)});
}

} // namespace

base::Result<void> run_relay_command(const RelayCommands& command,
                                     const std::filesystem::path& db_path,
                                     const mesh::SigningKeys& signer) {
  auto opened = open_store(db_path);
  if (!opened) {
    return opened.error();
  }
  // Refers into opened, which stays alive through the visit.
  Store& store = *opened;
  return std::visit(base::Overloaded{
                        [&](const RelaySet& set) { return set_relays(store, signer, set); },
                        [&](const RelayList&) { return print_with_relays(store, {}); },
                        [&](const RelayClear& clear) { return clear_relays(store, signer, clear); },
                    },
                    command);
}

} // namespace quorvel::control
