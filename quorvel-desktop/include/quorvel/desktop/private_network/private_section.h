#pragma once
// The "Private network" card of the This computer tab: whether every program on this computer
// may reach the network through the network service, the service's names and subnets switches,
// and the exit that internet traffic leaves through. The upkeep runs in every frame's logic,
// whatever page shows:
//
//     keep_private_network_current   outcomes of the changes, then a status load every 1 s for
//                                    10 s after a change (else every 10 s), then at most once
//                                    the turn-on that the app makes by itself, never asking for
//                                    an administrator
//     show_private_network_section   the card's body, while the tab shows
//
// What the service reports is read as it comes: its status record, the names, subnets and exit
// reports. The app keeps no copy of the service's settings; a switch shows the last answer.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/network_service/ask_network_service.h"
#include "quorvel/desktop/network_service/network_service_view.h"
#include "quorvel/desktop/network_service/network_set_up.h"
#include "quorvel/desktop/tray/tray_menu.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view PRIVATE_SWITCH_TITLE =
    "Let all programs on this computer use my network";
inline constexpr std::string_view PRIVATE_SWITCH_DESCRIPTION =
    "Browsers, databases and other programs reach your machines by name or address, on the "
    "ports that a rule allows.";
inline constexpr std::string_view PRIVATE_CHANGE_RUNS =
    "One moment. Your system may ask for an administrator.";
inline constexpr std::string_view PRIVATE_NEEDS_NETWORK = "This needs a network. Join one first.";
inline constexpr std::string_view NETWORK_HELPER_MISSING =
    "The network service (quorvel_net) is missing. Install Quorvel with its setup to get it.";
inline constexpr std::string_view SERVICE_NOT_SET_UP =
    "The network service is not set up. Turning this on sets it up. Your system may ask for an "
    "administrator once.";
inline constexpr std::string_view SETS_IT_UP_FORMAT = "Turning this on sets it up for you: {}.";
inline constexpr std::string_view CONNECTED_ELSEWHERE_FORMAT =
    "It is connected to {} now. Turning it on here moves it to this network.";
inline constexpr std::string_view PRIVATE_OFF = "Off.";
inline constexpr std::string_view PRIVATE_NOT_WORKING = "On, but not working yet.";
inline constexpr std::string_view PRIVATE_SERVER_SILENT_FORMAT =
    "On, but Quorvel\u2019s server does not answer right now.{}";
inline constexpr std::string_view PRIVATE_ON_FORMAT = "On.{}";
inline constexpr std::string_view THIS_COMPUTER_IS_FORMAT = " This computer is {} in {}.";
inline constexpr std::string_view CONNECT_AGAIN = "Connect again";
inline constexpr std::string_view IS_COPIED_FORMAT = "{} is copied";
inline constexpr std::string_view IPV4_ONLY_HERE =
    "Another program uses your network\u2019s IPv4 range on this computer, so the IPv4 addresses "
    "that Quorvel shows here are only valid here. Names and IPv6 addresses are the same "
    "everywhere.";
inline constexpr std::string_view NAMES_SWITCH_TITLE = "Use the DNS settings of my network";
inline constexpr std::string_view NAMES_SWITCH_DESCRIPTION =
    "Names, servers and block lists that admins set for everybody. Names of your machines work "
    "either way.";
inline constexpr std::string_view NETWORK_HAS_NO_SERVERS = "Your network has none right now.";
inline constexpr std::string_view SERVERS_ANSWER_SOME =
    "In use. Names that they are not about are asked of this computer\u2019s own servers.";
inline constexpr std::string_view SERVERS_ANSWER_ALL = "In use. Your network\u2019s servers answer "
                                                       "all names.";
inline constexpr std::string_view NAMES_BLOCKED_FORMAT = " {} names are blocked.";
inline constexpr std::string_view SUBNETS_SWITCH_TITLE = "Use networks behind my machines";
inline constexpr std::string_view SUBNETS_SWITCH_DESCRIPTION =
    "Printers, cameras and servers without Quorvel, which a machine makes reachable. Only what a "
    "rule allows you goes there.";
inline constexpr std::string_view THROUGH_MACHINE_FORMAT = "through {}";
inline constexpr std::string_view NOT_IN_USE_FORMAT = "Not in use: {}";
inline constexpr std::string_view NO_USABLE_SUBNETS = "There are none that you may use right now.";
inline constexpr std::string_view MORE_SUBNETS_FORMAT = "And {} more.";
inline constexpr std::string_view NOT_CONNECTED_NOW =
    "Quorvel is not connected to your network right now. Try again in a moment.";
inline constexpr std::string_view PRIVATE_TURNED_ON =
    "Programs on this computer can use your network";
inline constexpr std::string_view PRIVATE_TURNED_OFF =
    "Programs on this computer no longer use your network";
inline constexpr std::string_view DID_NOT_TURN_ITSELF_ON_FORMAT =
    "the private network did not turn itself on: {}";

inline constexpr std::string_view INTERNET_THROUGH = "Internet through";
inline constexpr std::string_view INTERNET_THROUGH_TEXT =
    "Send all internet traffic of this computer through one of your machines. Your machines and, "
    "if you like, your local network are still reached directly.";
inline constexpr std::string_view EXIT_OFF = "off";
inline constexpr std::string_view EXIT_ANY = "any";
inline constexpr std::string_view EXIT_DIRECTLY = "Directly (no exit)";
inline constexpr std::string_view EXIT_ANY_LABEL = "Any exit that is there";
inline constexpr std::string_view EXIT_NOT_ALLOWED_FORMAT = "{} (not allowed now)";
inline constexpr std::string_view LAN_SWITCH_TITLE = "Reach my local network directly";
inline constexpr std::string_view LAN_SWITCH_DESCRIPTION =
    "Printers and other devices next to this computer. Turn it off on networks that you do not "
    "trust.";
inline constexpr std::string_view NO_EXIT_KILL_SWITCH =
    "No exit can be used now, so the kill switch stops internet traffic until one is back or you "
    "choose Directly.";
inline constexpr std::string_view NO_EXIT_NOW = "No exit can be used now.";
inline constexpr std::string_view LEAVES_THROUGH_FORMAT = "Internet traffic leaves through {}.";
inline constexpr std::string_view KILL_SWITCH_STILL_ON =
    "The kill switch is still on: internet traffic stops.";
inline constexpr std::string_view LEAVES_DIRECTLY =
    "Internet traffic leaves this computer directly.";

// How often the status is loaded: every second for this long after a change finished, then
// every 10 seconds.
inline constexpr std::chrono::seconds PRIVATE_QUICK_REFRESH{1};
inline constexpr std::chrono::seconds PRIVATE_QUICK_REFRESH_FOR{10};
inline constexpr std::chrono::seconds PRIVATE_SLOW_REFRESH{10};

// What the app knows of the service's status.
struct PrivateStatus {
  struct NotLoaded {
    friend bool operator==(const NotLoaded&, const NotLoaded&) = default;
  };
  // No service answers: it is not set up, or not running.
  struct NotSetUp {
    friend bool operator==(const NotSetUp&, const NotSetUp&) = default;
  };
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Answered {
    // Shared, so that a frame's copy costs nothing.
    std::shared_ptr<const ip::ServiceStatus> status;
  };
  std::variant<NotLoaded, NotSetUp, Failed, Answered> value;
};

// What the section asks of the world; tests hand in their own.
struct PrivateNetworkServices {
  // The service's status with the names, subnets and exit that go with it.
  std::function<boost::asio::awaitable<base::Result<NetworkServiceView>>()> load;
  // Sets the service up as the mode allows, then on (with a session) or off (without).
  std::function<boost::asio::awaitable<base::Result<void>>(NetworkSetUpMode,
                                                           std::optional<TurnOnSession>)>
      change;
  // The names, subnets, exit and LAN changes.
  AskNetworkService ask;
  // The network helper program next to the app, when it is there.
  std::function<std::optional<std::filesystem::path>()> helper_program;
};

// The pipe, the set-up and the helper of this computer.
PrivateNetworkServices standard_private_network_services();

enum class PrivateChange { TurningOn, TurningOff };

// The section's state; touched on the window thread only.
struct PrivateSection {
  PrivateNetworkServices services = standard_private_network_services();
  PrivateStatus private_status;
  std::optional<ip::NamesReport> names;
  std::optional<ip::SubnetsReport> subnets;
  std::optional<ip::ExitReport> exit_state;
  // An exit that another part of the app asked to use; started once no exit change runs.
  std::optional<std::string> pending_exit_choice;
  // The failure of the last on/off change that the person started.
  std::optional<std::string> error;
  std::optional<std::chrono::steady_clock::time_point> last_load;
  std::optional<std::chrono::steady_clock::time_point> last_change;
  std::optional<PrivateChange> change_direction;
  std::optional<StartedAction> change;
  std::optional<StartedTypedAction<NetworkServiceView>> loader;
  std::optional<StartedTypedAction<std::optional<ip::NamesReport>>> names_change;
  std::optional<StartedTypedAction<std::optional<ip::SubnetsReport>>> subnets_change;
  // The exit and the LAN changes share it: one of them at a time.
  std::optional<StartedTypedAction<std::optional<ip::ExitReport>>> exit_change;
  // The app tried to turn the private network on by itself; never cleared.
  bool auto_attempted = false;
  // The running on/off change is the app's own: its failure is only logged.
  bool auto_running = false;
};

// What the status says of the range this computer uses: nothing while the service does not run
// a network here.
PrivateNetworkHere private_network_here_of(const PrivateStatus& status);

// What the picker and the tray offer: "off", "any" while there are exits, each exit, then a
// choice that is none of these.
std::vector<ExitChoice> build_exit_choices(const ip::ExitReport& exit);

// The status line of the exit part and whether it is good (green), a warning (amber) or plain.
enum class LineTone { Good, Warning, Plain };
struct ToneLine {
  std::string text;
  LineTone tone = LineTone::Plain;
  friend bool operator==(const ToneLine&, const ToneLine&) = default;
};
ToneLine exit_state_line(const ip::ExitReport& exit);
// Whether the exit part shows at all.
bool internet_through_shown(const std::optional<ip::ExitReport>& exit);

// The status line of a service of this network.
ToneLine private_status_line(const ip::ServiceStatus& status);
// Whether the status is this network's (`control` is the control plane's id as text).
bool status_belongs_here(const ip::ServiceStatus& status, std::string_view control);
// The IPv4 address as this computer uses it: moved into the service's own range when another
// program holds the network's range here.
base::Ipv4Address shown_ipv4(const ip::ServiceStatus& status, const base::Ipv4Address& address);
// The grey line under the names switch, when it is on.
std::string names_in_use_line(const ip::NamesReport& names);
// A route's network: the address alone for a full prefix, else address "/" prefix.
std::string subnet_text(const ip::IpNetwork& network);

// Starts turning the private network on or off; a change still running is stopped and its
// outcome never shown. Turning on without a network session only sets NOT_CONNECTED_NOW.
void start_private_network_change(PrivateSection& section, PageContext& context, bool on,
                                  NetworkSetUpMode mode);

// The names, subnets and exit (or LAN) changes, each replacing the one of its kind still running.
void start_names_change(PrivateSection& section, PageContext& context, bool on);
void start_subnets_change(PrivateSection& section, PageContext& context, bool on);
void start_exit_change(PrivateSection& section, PageContext& context,
                       ip::NetworkPipeRequest request);

// The frame's upkeep, before any page is drawn; gives how soon the next frame is wanted.
std::chrono::steady_clock::duration
keep_private_network_current(PrivateSection& section, PageContext& context,
                             std::chrono::steady_clock::time_point now);

// The card's body for this frame.
void show_private_network_section(PrivateSection& section, PageContext& context);

} // namespace quorvel::desktop
