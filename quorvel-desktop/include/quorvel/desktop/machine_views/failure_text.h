#pragma once
// A failure to reach a machine, told to the person: a time-out becomes one piece of advice, and
// the machine's endpoint id, which connection errors carry as 64 hexadecimal digits, becomes
// its name.

#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view DID_NOT_ANSWER =
    "It did not answer. Check that it is switched on and online, then try again.";

// `text` explained for the machine called `name`, its first letter in upper case; the caller
// makes it a sentence.
std::string explain_screen_failure(std::string_view text, std::string_view name);

} // namespace quorvel::desktop
