/*
 * Asks the network for its people and for what they may use, through the caller's asker and under
 * the admin action limit, and hands failures back as results.
 */
#include "quorvel/desktop/admin_actions/people_fetch.h"

#include "quorvel/desktop/admin_actions/admin_action.h"

#include "quorvel/mesh/computers/network_lists.h"

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::vector<proto::User>>> fetch_people(mesh::RulesAsker asker) {
  co_return co_await mesh::list_network_people(std::move(asker), ADMIN_ACTION_LIMIT);
}

asio::awaitable<base::Result<PeopleAccess>> fetch_people_access(mesh::RulesAsker asker) {
  auto listing = mesh::list_access_rules_for_view(asker, ADMIN_ACTION_LIMIT);
  base::Result<std::vector<proto::Rule>> rules = co_await std::move(listing);
  if (!rules) {
    co_return std::move(rules.error());
  }
  // The port rules start empty and stay so when the second fetch fails, so a caller cannot tell
  // that failure from a network without port rules.
  PeopleAccess access{std::move(*rules), {}};
  auto fetching = mesh::fetch_port_rules(std::move(asker), ADMIN_ACTION_LIMIT);
  base::Result<std::vector<proto::PortRule>> port_rules = co_await std::move(fetching);
  // The page still shows who may use what by the access rules alone.
  if (port_rules) {
    access.port_rules = std::move(*port_rules);
  }
  co_return access;
}

} // namespace quorvel::desktop
