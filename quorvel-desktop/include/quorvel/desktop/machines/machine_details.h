#pragma once
// The "edit-machine" dialog's body: a machine's summary, then whether it stays awake, how this
// computer reaches it, and for an admin its tags and its removal; anyone else closes it with
// "Close". Each of its requests runs in the background, one of a kind at a time, and the body
// reads their outcomes on a later frame:
//
//     opened, machine online with access     ask the keep-awake state   -> keep-awake slot
//     switch flipped                         switch it                  -> the same slot
//     "Check the connection"                 the check                  -> its own slot
//     "Save tags"                            the tags change            -> a toast
//     "Yes, remove it"                       the removal                -> a toast, and it closes
//
// Window thread only.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/actions/typed_action_slot.h"
#include "quorvel/desktop/admin_actions/machine_agent_checks.h"
#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/exits/exits_section.h"
#include "quorvel/desktop/kit/status_lines.h"
#include "quorvel/desktop/page_parts/machine_removal.h"
#include "quorvel/desktop/run_as/run_as_section.h"
#include "quorvel/desktop/subnets/networks_behind.h"

#include "quorvel/mesh/agent_client/connection_check.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view KEEP_AWAKE_DESCRIPTION =
    "It stays reachable instead of going to sleep when nobody uses it. The screen may still turn "
    "off. A Mac also stays awake with its lid closed, on battery until 20% are left, so do not "
    "put it in a bag like that. Other laptops may still sleep when you close them.";
inline constexpr std::string_view AWAKE_NOT_KNOWN = "Whether it stays awake is not known. {}";
inline constexpr std::string_view MAY_STILL_SLEEP = "It may still go to sleep: {}";
inline constexpr std::string_view NOT_REACHED = "Not reached: {}";
inline constexpr std::string_view TAGS_FIELD = "Tags, separated by commas";
inline constexpr std::string_view TAGS_HINT = "prod, eu";
inline constexpr std::string_view TAGS_NOTE =
    "Access rules can allow things on every machine with a tag.";
inline constexpr std::string_view NOBODY_REACHES_IT =
    "Nobody in the network can reach it afterwards.";

// What the details keep of one open machine.
struct MachineDetails {
  std::string name;
  crypto::EndpointId id;
  // The keep-awake state as the machine last told it, or why it could not.
  std::optional<base::Result<proto::AwakeState>> awake;
  std::shared_ptr<KeepAwakeSlot> awake_slot;
  bool awake_asked = false;
  bool awake_running = false;
  std::optional<StartedTypedAction<mesh::ConnectionCheckReport>> check;
  std::optional<base::Result<mesh::ConnectionCheckReport>> checked;
  std::string tags;
  std::optional<StartedAction> tags_change;
  MachineRemoval removal;
  // "Show logs" was pressed in this frame; the page opens them.
  bool show_logs = false;
  // The account for commands chosen in this frame; the page starts the change.
  std::optional<RunAsStart> account_change;
};

// The details of `machine`, its tags as the field starts with them.
MachineDetails machine_details_of(const proto::Device& machine);

// What the body needs beyond the page.
struct MachineDetailsView {
  AppState& state;
  std::shared_ptr<const mesh::DeviceKey> key;
  std::optional<RulesAskerMaker> rules_asker;
  bool admin = false;
  // The page's networks behind machines; none draws no section.
  NetworksBehind* networks_behind = nullptr;
  // The page's exits; none draws no exit state.
  ExitsState* exits = nullptr;
  // The page's accounts for commands; none draws no account row.
  const RunAsPageState* run_as = nullptr;
};

// One line per way: the marker ("*" in use), the kind ("relay " or "direct"), the round trip in
// whole milliseconds, the remote address, and the adapter it leaves by when known.
std::vector<std::string> describe_connection_ways(std::span<const mesh::ConnectionWay> ways);
// The checked ways as the reachability line reads them: each a live path of the connection,
// so open, relayed when it is not direct, in the order the check reports them.
std::vector<kit::ConnectionWay> reachability_ways(std::span<const mesh::ConnectionWay> ways);
// The dot of the connection's summary line: green when the way in use is direct and
// `describe_other_vpn_route` has no note for the connection.
bool connection_summary_is_green(const mesh::ConnectionCheckReport& report);
// "this computer's internet: …" and "{machine}'s internet: …", each when known.
std::vector<std::string> describe_internet_routes(const mesh::ConnectionCheckReport& report,
                                                  std::string_view machine);

// Takes the outcomes that arrived, starts the keep-awake question once, and draws the body in
// its order: keep-awake; while online the connection and, with the read right, the logs; the
// account that commands run as; for an admin's device that knows its own id the tags, the
// networks behind it, its exit row and the tags' and removal's buttons, for any other "Close".
// True when the body asks to close.
bool show_machine_details(MachineDetails& details, const proto::Device& machine,
                          const MachineDetailsView& view);

} // namespace quorvel::desktop
