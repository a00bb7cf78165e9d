#pragma once
// `quorveld join TICKET [KEY]`: reads the ticket (or a control plane ID and a join key), binds a
// node of this machine's key for the join alone, joins, and prints what came of it.

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

// The ticket argument that has the ticket read from standard input: a ticket on a command line
// is readable by every account of the computer while the join runs.
inline constexpr std::string_view JOIN_TICKET_FROM_INPUT = "-";

// The ticket in `input`: all of it up to its end, without white space at either end.
std::string read_ticket_from_input(std::istream& input);

// Joins with `ticket` (and `key`, when the ticket is a control plane ID) within JOIN_LIMIT on
// a runtime of its own and hands each line of `joined_lines` to `print`; `system` when the
// command acts on the machine-wide agent. Fails with the ticket's reading, the device key's
// loading or making, the node's bind, or the join's failure, before anything is printed.
base::Result<void> run_join_command(const std::filesystem::path& state_folder,
                                    const std::string& ticket,
                                    const std::optional<std::string>& key, bool system,
                                    const std::function<void(std::string_view)>& print);

} // namespace quorvel::agent
