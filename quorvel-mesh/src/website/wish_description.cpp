#include "quorvel/mesh/website/wish_description.h"

#include "quorvel/mesh/website/wish_making.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::mesh {

boost::asio::awaitable<WishPlan> describe_website_wish(RulesAsker asker, proto::AskedWish wish,
                                                       DescribeComputerUpdates describe_updates) {
  auto previewing = preview_wish(std::move(asker), WISH_DESCRIPTION_LIMIT, wish, std::nullopt);
  base::Result<WishPlan> plan = co_await std::move(previewing);
  if (!plan) {
    base::log::write(base::log::Level::Debug, WISH_LOG_TARGET,
                     fmt::format(fmt::runtime(READING_RULES_FOR_WISH), plan.error().chain_text()));
    co_return WishPlan{{}, {}, std::string(CANNOT_READ_RULES), false};
  }
  if (plan->problem) {
    co_return std::move(*plan);
  }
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
      continue;
    }
    shown.insert(shown.end(), lines->begin(), lines->end());
  }
  co_return std::move(*plan);
}

} // namespace quorvel::mesh
