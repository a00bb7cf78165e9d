/*
 * Runs the updates page's requests as coroutines: asking devices for their versions, sending
 * updates to chosen devices, and reading or changing the network's update channel. Each one first
 * awaits an asker and returns that step's error before it sends anything. The two device requests
 * then fetch a version client from a cache shared behind a mutex, while the channel request goes
 * to a control target built from the asker.
 */
#include "quorvel/desktop/updates_page/updates_actions.h"

#include "quorvel/mesh/control_client/admin_requests.h"

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds CHANNEL_LIMIT{20};

base::Result<std::shared_ptr<const mesh::VersionClient>>
updates_version_client(const UpdatesLinks& links, const mesh::RulesAsker& asker) {
  std::shared_ptr<const mesh::VersionClient> client;
  {
    // Only the cache lookup is locked. No co_await happens under the lock, because a std::mutex
    // must be released by the thread that took it and a coroutine may resume on another one.
    const std::lock_guard lock(links.versions->mu);
    client = mesh::get_version_client(links.versions->cache, asker, links.own);
  }
  if (!client) {
    return base::Error(std::string(NO_VERSION_CLIENT), base::ErrorKind::NotFound);
  }
  return client;
}

} // namespace

// The parameters are taken by value, so the coroutine frame keeps its own copies while the page
// changes between frames.
asio::awaitable<base::Result<mesh::UpdatePlan>>
run_version_query(UpdatesLinks links, std::optional<std::vector<std::string>> wanted) {
  auto making_asker = links.asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  base::Result<std::shared_ptr<const mesh::VersionClient>> client =
      updates_version_client(links, *who);
  if (!client) {
    co_return std::move(client.error());
  }
  auto planning = mesh::plan_device_updates(std::move(*client), std::move(wanted));
  co_return co_await std::move(planning);
}

asio::awaitable<base::Result<mesh::UpdateOutcome>>
run_update_devices(UpdatesLinks links, std::vector<std::string> keys) {
  auto making_asker = links.asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  base::Result<std::shared_ptr<const mesh::VersionClient>> client =
      updates_version_client(links, *who);
  if (!client) {
    co_return std::move(client.error());
  }
  auto updating = mesh::update_devices(std::move(*client), std::move(keys));
  co_return co_await std::move(updating);
}

asio::awaitable<base::Result<proto::UpdateChannel>> run_update_channel_change(RulesAskerMaker asker,
                                                                              ChannelAsk ask) {
  auto making_asker = asker();
  base::Result<mesh::RulesAsker> who = co_await std::move(making_asker);
  if (!who) {
    co_return std::move(who.error());
  }
  const mesh::ControlTarget target{who->node, who->control, CHANNEL_LIMIT};
  switch (ask) {
  case ChannelAsk::Dev:
  case ChannelAsk::Stable: {
    // Only Dev and Stable enter this block, so whatever is not Dev is Stable.
    const proto::UpdateChannel channel =
        ask == ChannelAsk::Dev ? proto::UpdateChannel::Dev : proto::UpdateChannel::Stable;
    auto changing = mesh::change_update_channel(target, channel);
    co_return co_await std::move(changing);
  }
  case ChannelAsk::Read: {
    // A change that sets nothing answers with the settings in force.
    auto reading = mesh::change_network_settings(target, proto::SettingsChange{});
    base::Result<mesh::NetworkSettings> settings = co_await std::move(reading);
    if (!settings) {
      co_return std::move(settings.error());
    }
    co_return settings->update_channel;
  }
  }
  // Reached only when `ask` holds none of the three values handled above.
  co_return base::Error("unknown channel question", base::ErrorKind::InvalidInput);
}

} // namespace quorvel::desktop
