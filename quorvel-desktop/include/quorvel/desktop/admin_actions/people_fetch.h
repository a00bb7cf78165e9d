#pragma once
// What the People page fetches for its two loaders: the network's people, and the rules from
// which each person's usable machines are worked out. Neither fetch changes anything; each
// brings this device's copy of the signed rules current first.
//
// Only an admin's device that signs the rules and holds the people directory reads people and
// rules from its own draft of the rules; every other device takes the control plane's.

#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace quorvel::desktop {

// The network's people in the order of the answer (the Activity page's people too).
boost::asio::awaitable<base::Result<std::vector<proto::User>>> fetch_people(mesh::RulesAsker asker);

struct PeopleAccess {
  std::vector<proto::Rule> rules;
  // Empty when the rules for ports could not be read: the access rules still count.
  std::vector<proto::PortRule> port_rules;

  friend bool operator==(const PeopleAccess&, const PeopleAccess&) = default;
};

// The access rules and the rules for ports. Fails as the access rules' list does (with
// "unexpected response: " for a `ListRules` answer of another kind); a failure of the rules
// for ports is dropped.
boost::asio::awaitable<base::Result<PeopleAccess>> fetch_people_access(mesh::RulesAsker asker);

} // namespace quorvel::desktop
