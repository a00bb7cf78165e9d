#pragma once
// What the welcome screen says when a join failed: one sentence in the person's words, what is
// wrong and what to do. The failure itself, with all its causes, goes to the log, scrubbed of
// this computer's names and of secrets such as the ticket's key.

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view NOT_A_JOIN_TICKET =
    "This is not a join ticket. Paste the whole ticket you were given.";
inline constexpr std::string_view CONTROL_PLANE_SILENT =
    "The network's control plane does not answer. Check the connection and try again.";

// Where the join failed: reading what the person pasted (its words, its relays), or later.
enum class JoinFailureAt { ReadingTicket, Joining };

// The text for `failure`, which is logged. A ticket that does not read is NOT_A_JOIN_TICKET;
// a control plane that cannot be reached or does not answer is CONTROL_PLANE_SILENT; any other
// failure (the control plane's own refusal, a ticket meant for another way of signing in)
// keeps its text, which is written for people already.
std::string join_failure_text(const base::Error& failure, JoinFailureAt at);

} // namespace quorvel::desktop
