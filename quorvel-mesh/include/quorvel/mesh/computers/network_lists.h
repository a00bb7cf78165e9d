#pragma once
// The lists that the app's pages ask for now: the network's devices, people, join keys and
// access rules, each after bringing the signed rules current.
//
// Devices are the control plane's records joined with the verified rules (device_list.h). In a
// network whose rules are signed, people, join keys, access rules and rules for ports come from
// this device's own draft of the rules when it is one of their signers and holds the people
// directory, and from the control plane otherwise, which only mirrors the rules for everybody else.
// Each call may run beside others; none keeps anything.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace quorvel::mesh {

// The network's devices for the views, every question bounded by `limit`. While the keeper
// is not in step and holds nothing about signed rules, one connection asks whether the rules
// are signed and for the devices at once, both answers within `limit` of the connection
// standing ("the control plane does not answer" otherwise); when the rules are not signed,
// that is all. Otherwise the rules are brought current (a refusal of the control plane does not
// stop the list) beside the device request, which is asked once more on its own when its first
// answer is not the devices. Fails as the rules step does, with the failures of the requests,
// and with "unexpected response: " for an answer of another kind.
boost::asio::awaitable<base::Result<std::vector<proto::Device>>>
list_network_devices(RulesAsker asker, base::Clock::duration limit);

// The network's people, from this device's draft of the rules or from the control plane (see
// above). Fails as bringing the rules current does, with `NO_PEOPLE_LIST_YET` from the draft,
// as `request_once` does, and with "unexpected response: " for an answer of another kind.
boost::asio::awaitable<base::Result<std::vector<proto::User>>>
list_network_people(RulesAsker asker, base::Clock::duration limit);
// The same list, for the access page.
boost::asio::awaitable<base::Result<std::vector<proto::User>>>
list_people_for_view(RulesAsker asker, base::Clock::duration limit);

// The open join keys, the same way.
boost::asio::awaitable<base::Result<std::vector<proto::JoinKeyInfo>>>
list_join_keys_for_view(RulesAsker asker, base::Clock::duration limit);

// The access rules, the same way.
boost::asio::awaitable<base::Result<std::vector<proto::Rule>>>
list_access_rules_for_view(RulesAsker asker, base::Clock::duration limit);

// The rules for ports, the same way: from the draft in their shown form, else asked of the
// control plane's port-rules service (`ListPortRules`, `ask_network_question`). Fails as
// bringing the rules current does, as beginning the draft does, as the question does (a
// refusal as `ControlRefused`), and with "unexpected response: " for another answer than
// `PortRules`.
boost::asio::awaitable<base::Result<std::vector<proto::PortRule>>>
fetch_port_rules(RulesAsker asker, base::Clock::duration limit);

// The rules for ports from this device's copy of the signed rules alone, after bringing it
// current; the control plane's list of them is never asked for. From the draft in their shown
// form when this device signs the rules and holds the people directory, else as the copy holds
// them; none without signed rules. Fails as bringing the rules current does and as beginning
// the draft does.
boost::asio::awaitable<base::Result<std::vector<proto::PortRule>>>
port_rules_from_signed_rules(RulesAsker asker, base::Clock::duration limit);

} // namespace quorvel::mesh
