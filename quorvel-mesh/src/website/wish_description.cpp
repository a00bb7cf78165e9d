/*
 * Builds the plan shown for a wish from the website and adds version details to its update
 * changes. describe_website_wish first gets the plan from preview_wish, then asks the supplied
 * DescribeComputerUpdates function for lines and appends them to the matching view.
 * planned_updates_through makes such a function from a version client, with
 * describe_planned_updates doing the wording.
 */
#include "quorvel/mesh/website/wish_description.h"

#include "quorvel/mesh/website/wish_making.h"
#include "quorvel/mesh/website/wish_text.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::mesh {

std::vector<std::string> describe_planned_updates(const UpdatePlan& plan) {
  std::vector<std::string> lines;
  lines.reserve(plan.rows.size() + 1);
  for (const DeviceUpdateRow& row : plan.rows) {
    std::string line = fmt::format(fmt::runtime(COMPUTER_HAS),
                                   shorten_display_text(row.name, MAX_SHOWN_NAME_CHARS),
                                   shorten_display_text(row.version, MAX_SHOWN_NAME_CHARS));
    if (row.newest) {
      line += fmt::format(fmt::runtime(NEWEST_IS),
                          shorten_display_text(*row.newest, MAX_SHOWN_NAME_CHARS));
    }
    line += '.';
    // Being offline takes precedence, so an offline computer with nothing to update still gets
    // only the offline sentence. One that is online and can be updated gets no extra sentence.
    if (!row.online) {
      line += OFFLINE_UPDATES_LATER;
    } else if (!row.can_update) {
      line += NOTHING_TO_UPDATE;
    }
    lines.push_back(std::move(line));
  }
  // A failed release lookup adds one line for the whole plan, after the rows; the extra place
  // reserved above is for it.
  if (plan.release_error) {
    lines.emplace_back(NEWEST_NOT_KNOWN);
  }
  return lines;
}

DescribeComputerUpdates planned_updates_through(std::shared_ptr<const VersionClient> client) {
  // The coroutine reads client from the closure, so the returned function object must stay alive
  // until the awaitable has finished. describe_website_wish ensures this by holding it as a
  // parameter across its co_await.
  return [client = std::move(client)](std::vector<std::string> devices)
             -> boost::asio::awaitable<base::Result<std::vector<std::string>>> {
    auto planning = plan_device_updates(client, std::move(devices));
    base::Result<UpdatePlan> plan = co_await std::move(planning);
    if (!plan) {
      co_return std::move(plan.error());
    }
    co_return describe_planned_updates(*plan);
  };
}

boost::asio::awaitable<WishPlan> describe_website_wish(RulesAsker asker, proto::AskedWish wish,
                                                       DescribeComputerUpdates describe_updates) {
  auto previewing = preview_wish(std::move(asker), WISH_DESCRIPTION_LIMIT, wish, std::nullopt);
  base::Result<WishPlan> plan = co_await std::move(previewing);
  if (!plan) {
    base::log::write(base::log::Level::Debug, WISH_LOG_TARGET,
                     fmt::format(fmt::runtime(READING_RULES_FOR_WISH), plan.error().chain_text()));
    // The failure becomes a plan with a general problem text; the detailed cause goes only to the
    // debug log.
    co_return WishPlan{{}, {}, std::string(CANNOT_READ_RULES), false};
  }
  if (plan->problem) {
    co_return std::move(*plan);
  }
  // Views are matched to changes by position, and the double bound keeps the index valid if there
  // are fewer views than changes.
  for (std::size_t i = 0; i < wish.changes.size() && i < plan->views.size(); ++i) {
    const auto* update = std::get_if<proto::WishChange::Update>(&wish.changes[i].value);
    if (update == nullptr) {
      continue;
    }
    std::vector<std::string> ids;
    for (const EndpointId& id : update->devices) {
      ids.push_back(base::to_hex(id.bytes()));
    }
    auto describing = describe_updates(std::move(ids));
    base::Result<std::vector<std::string>> lines = co_await std::move(describing);
    std::vector<std::string>& shown = plan->views[i].lines;
    if (!lines) {
      base::log::write(base::log::Level::Debug, WISH_LOG_TARGET,
                       fmt::format(fmt::runtime(ASKING_VERSIONS), lines.error().chain_text()));
      shown.emplace_back(VERSIONS_NOT_ASKED);
      // Failing to get versions costs only this change its details; the plan and the remaining
      // changes carry on.
      continue;
    }
    shown.insert(shown.end(), lines->begin(), lines->end());
  }
  co_return std::move(*plan);
}

} // namespace quorvel::mesh
