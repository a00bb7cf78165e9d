#pragma once
// The values of the pipe's answers, each a snapshot of the service's state at the moment of
// the answer: every source is read and released before the next. While the private network
// does not run, what only the running network knows is empty, absent, false or zero; the
// settings always show.

#include "quorvel/network/service/service_state.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include <string_view>

namespace quorvel::network {

class ResolverShared;

// The first of the names answer's problems while the network's servers for all names do not
// answer and are needed.
inline constexpr std::string_view SERVERS_SILENT_OWN_USED =
    "The network\u2019s DNS servers do not answer. This computer uses its own until they do.";
inline constexpr std::string_view SERVERS_SILENT_ENCRYPTED_ONLY =
    "The network\u2019s DNS servers do not answer. This network only allows encrypted DNS, so "
    "names on the internet do not work until they do.";

// The resolver's part of the names answer: the block lists' count and problems, the warning
// about silent servers, the settings' problem and the two flags; `network_names` is left true
// for the caller to replace.
ip::NamesReport describe_dns_state(const ResolverShared& resolver);

// With the service's lock held.
ip::ServiceStatus build_service_status(const ServiceState& state);
// Whether the status reads the network map saved in the state folder: a member's, while the
// running network knows no map.
bool status_reads_saved_map(const ServiceState& state);
ip::NamesReport build_names_report(const ServiceState& state);
ip::SubnetsReport build_subnets_report(const ServiceState& state);
ip::ExitReport build_exit_report(const ServiceState& state);

} // namespace quorvel::network
