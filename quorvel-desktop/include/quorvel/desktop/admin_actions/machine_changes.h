#pragma once
// The admin's changes of one machine from the Machines page, each a background action that
// ends in the text the page shows:
//
//     set_machine_tags       rules not signed: `SetTags` to the control plane, answered `Tagged`
//                            signed rules: a signed change with `set_tags_in_draft`
//     remove_machine         `remove_device_as_admin`, by the machine's key
//     create_machine_ticket  a member machine's invitation for a day, once or for several
//
// The machine is always named by its key, so that a rename meanwhile does not change which
// device the change is for.

#include "quorvel/desktop/admin_actions/admin_action.h"

#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// A new machine's ticket works for a day.
inline constexpr std::uint64_t MACHINE_TICKET_SECS = 86400;

// "{}" is the machine's label.
inline constexpr std::string_view TAGS_SAVED = "Tags of {} saved";
inline constexpr std::string_view ENCODING_TICKET = "encoding ticket";

// Adds `added` to and takes `removed` from the tags of machine `id`; "Tags of {label} saved".
boost::asio::awaitable<base::Result<std::string>>
set_machine_tags(mesh::RulesAsker asker, crypto::EndpointId id, std::vector<std::string> added,
                 std::vector<std::string> removed, std::string label);

// Takes machine `id` out of the network; "{label} removed from the network".
boost::asio::awaitable<base::Result<std::string>>
remove_machine(mesh::RulesAsker asker, crypto::EndpointId id, std::string label);

// What a new machine's ticket is asked with.
mesh::InviteRequest machine_ticket_terms(bool reusable);

// The text of a new machine's join ticket ("qvj…"), made by `create_invite`.
boost::asio::awaitable<base::Result<std::string>>
create_machine_ticket(mesh::CreateInvite create_invite, bool reusable);

} // namespace quorvel::desktop
