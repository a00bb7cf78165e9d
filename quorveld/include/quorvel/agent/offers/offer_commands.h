#pragma once
// `quorveld subnet offer | withdraw | list` and `quorveld exit offer | withdraw | status`: they
// edit the offer files of the state folder and say how far each offer got (not sent, waiting
// for an admin, refused, approved, or not in use at all). A running agent notices the files by
// itself.

#include "quorvel/agent/command_line/command_line.h"

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

// "{}" is the network.
inline constexpr std::string_view SUBNET_OFFERED =
    "this machine offers {}; a running agent notices by itself";
inline constexpr std::string_view SUBNET_OFFERED_ALREADY = "{} was offered already";
inline constexpr std::string_view SUBNET_NEEDS_APPROVAL =
    "nobody can use it before an admin approves it: in the app, or with `qv subnet approve`";
// "{}" is "--system " or nothing.
inline constexpr std::string_view SUBNET_LIST_HINT =
    "`quorveld {}subnet list` shows what became of it";
inline constexpr std::string_view SUBNET_WITHDRAWN =
    "this machine no longer offers {}; a running agent ends its connections in a moment";
inline constexpr std::string_view SUBNET_NOT_OFFERED = "this machine does not offer {}";
inline constexpr std::string_view SUBNET_NONE_OFFERED =
    "this machine offers no network: `quorveld {}subnet offer 192.168.1.0/24`";

inline constexpr std::string_view OFFER_IN_NO_NETWORK = "not in use: this machine is in no network";
inline constexpr std::string_view OFFER_RULES_NOT_SIGNED =
    "not in use: the rules of the network are not signed (an admin can turn that on)";
inline constexpr std::string_view OFFER_APPROVED = "approved";
inline constexpr std::string_view OFFER_NOT_SENT =
    "not sent yet: is the agent running, and the control plane there?";
inline constexpr std::string_view OFFER_REFUSED = "an admin said no";
inline constexpr std::string_view OFFER_WAITS = "waits for an admin";

inline constexpr std::string_view EXIT_OFFERED =
    "this machine offers to be an exit; a running agent notices by itself";
inline constexpr std::string_view EXIT_OFFERED_ALREADY = "this machine was offered already";
inline constexpr std::string_view EXIT_NEEDS_APPROVAL =
    "nobody can use it before an admin approves it: in the app, or with `qv exit approve`";
inline constexpr std::string_view EXIT_STATUS_HINT =
    "`quorveld {}exit status` shows what became of it";
inline constexpr std::string_view EXIT_WITHDRAWN =
    "this machine is no longer an exit; a running agent ends its connections in a moment";
inline constexpr std::string_view EXIT_NOT_OFFERED = "this machine is not offered as an exit";
inline constexpr std::string_view EXIT_NOT_AN_EXIT =
    "this machine is not an exit: `quorveld exit offer` offers it";
inline constexpr std::string_view EXIT_IN_NO_NETWORK =
    "offered, and not in use: this machine is in no network";
inline constexpr std::string_view EXIT_RULES_NOT_SIGNED =
    "offered, and not in use: the rules of the network are not signed (an admin can turn that on)";
inline constexpr std::string_view EXIT_APPROVED =
    "offered and approved: devices that a rule names leave through it";
inline constexpr std::string_view EXIT_REFUSED = "offered, and an admin said no";
inline constexpr std::string_view EXIT_WAITS = "offered, and waits for an admin";
inline constexpr std::string_view EXIT_NOT_SENT =
    "offered, and not sent yet: is the agent running, and the control plane there?";

inline constexpr std::size_t SUBNET_COLUMN_WIDTH = 20;

struct SubnetStatus {
  proto::Subnet subnet;
  std::string status;
  friend bool operator==(const SubnetStatus&, const SubnetStatus&) = default;
};

// The status of one offered network: approved by the rules, else not sent while the control
// plane never answered (`refused` none), else refused or waiting.
std::string subnet_offer_status_text(const proto::Subnet& subnet,
                                     const std::vector<proto::Subnet>& approved,
                                     const std::optional<std::vector<proto::Subnet>>& refused);

// Each offered network with its status, in the order given. Fails when the membership, the
// device key or the control plane's id cannot be read.
base::Result<std::vector<SubnetStatus>>
subnet_offer_statuses(const std::filesystem::path& folder,
                      const std::vector<proto::Subnet>& offers);

// What became of the exit offer. Fails as `subnet_offer_statuses`.
base::Result<std::string> exit_offer_status(const std::filesystem::path& folder);

// Hand each printed line (without its line feed) to `print`; `system_piece` is "--system " or
// nothing.
base::Result<void> run_subnet_command(const std::filesystem::path& folder,
                                      std::string_view system_piece, const SubnetCommand& command,
                                      const std::function<void(std::string_view)>& print);
base::Result<void> run_exit_command(const std::filesystem::path& folder,
                                    std::string_view system_piece, const ExitCommand& command,
                                    const std::function<void(std::string_view)>& print);

} // namespace quorvel::agent
