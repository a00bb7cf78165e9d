#pragma once
// What this machine offers its network, in small files of the state folder: the subnets it may
// make reachable (`subnet_offers`), itself as an exit (`exit_offer`), and what the control plane
// last answered (`subnet_refused`, `exit_known`, `exit_refused`). The offer commands edit the
// first two; the running agent reads them and writes the answers.

#include "quorvel/proto/address.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view SUBNET_OFFERS_FILE = "subnet_offers";
inline constexpr std::string_view SUBNET_REFUSED_FILE = "subnet_refused";
inline constexpr std::string_view EXIT_OFFER_FILE = "exit_offer";
inline constexpr std::string_view EXIT_KNOWN_FILE = "exit_known";
inline constexpr std::string_view EXIT_REFUSED_FILE = "exit_refused";

inline constexpr std::string_view SUBNET_OFFERS_HEADER =
    "# Networks that Quorvel may make reachable through this machine, if an admin approves "
    "them.\n";
inline constexpr std::string_view SUBNET_REFUSED_HEADER = "# An admin said no to these.\n";
inline constexpr std::string_view EXIT_OFFER_TEXT =
    "# This machine offers to be an exit: other devices of the network may leave through it to "
    "the internet, if an admin approves it\n# and a rule lets them. Remove this file, or run "
    "`quorveld exit withdraw`, to stop.\n";

inline constexpr std::size_t MAX_SUBNET_OFFERS = 32;
// "{}" is MAX_SUBNET_OFFERS.
inline constexpr std::string_view TOO_MANY_SUBNET_OFFERS =
    "a machine can offer at most {} networks";

// The networks of a list file in file order, each once: a "#" starts a comment, blanks around a
// network and empty lines are skipped. A missing file is the empty list. Fails in context
// "reading <path>" when the file cannot be read or is not UTF-8, and in context "in <path>"
// when a line is not a network (nothing of the file is used then).
base::Result<std::vector<proto::Subnet>> read_network_list_file(const std::filesystem::path& folder,
                                                                std::string_view name);

// Replaces the file with `header` and one network a line, through "<name>.new" beside it.
// Fails in context "writing <path>".
base::Result<void> write_network_list_file(const std::filesystem::path& folder,
                                           std::string_view name, std::string_view header,
                                           const std::vector<proto::Subnet>& subnets);

// Adds `subnet` to `subnet_offers`: false when it is listed already. Refuses a reserved network
// before the file is read, and a new one beyond MAX_SUBNET_OFFERS.
base::Result<bool> add_subnet_offer(const std::filesystem::path& folder,
                                    const proto::Subnet& subnet);
// Takes `subnet` out of `subnet_offers`: false when it was not listed (nothing is written).
base::Result<bool> withdraw_subnet_offer(const std::filesystem::path& folder,
                                         const proto::Subnet& subnet);

// The networks an admin refused; none while the control plane never answered (no file). A
// file that cannot be read counts as an answer that refused nothing.
std::optional<std::vector<proto::Subnet>> read_subnet_refused(const std::filesystem::path& folder);
// Deletes `subnet_refused`; every failure is ignored.
void remove_subnet_refused_file(const std::filesystem::path& folder);

// Whether an entry `name` of any kind is in `folder`: how the answer markers count.
bool offer_marker_exists(const std::filesystem::path& folder, std::string_view name);

// Whether `exit_offer` is there as a regular file (a folder or a link of that name is not).
bool exit_offer_exists(const std::filesystem::path& folder);
// Creates `exit_offer`: false when it was there. Fails in context "writing <path>".
base::Result<bool> offer_exit(const std::filesystem::path& folder);
// Deletes `exit_offer`: false when there was none. Fails in context "removing the offer".
base::Result<bool> withdraw_exit_offer(const std::filesystem::path& folder);
// Deletes `exit_refused`, then `exit_known`; every failure is ignored.
void remove_exit_marker_files(const std::filesystem::path& folder);

} // namespace quorvel::agent
