#pragma once
// The account of the person using the app, as the network helper's `--owner` takes it: the
// account that may then use this computer's network service.

#include <string>

namespace quorvel::desktop {

// The real user id of the app, in decimal.
std::string current_account_id();

} // namespace quorvel::desktop
