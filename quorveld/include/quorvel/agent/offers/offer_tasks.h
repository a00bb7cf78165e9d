#pragma once
// The running agent's side of what this machine offers. For the subnets and for the exit it
// runs a pair of tasks:
//
//     watcher     looks at the offer file every OFFER_POLL_INTERVAL and publishes its value
//                 (the offered networks, or whether the exit is offered) when it changed; the
//                 signed-rules task derives the approvals from these values
//     announcer   tells the control plane the current value, records its answer in the answer
//                 files (`subnet_refused`, `exit_known`, `exit_refused`), tells it again every
//                 OFFER_REPEAT_INTERVAL and at once after a change, and backs off while the
//                 control plane cannot be reached
//
// The offer commands only edit the files; these tasks are how a running agent notices.

#include "quorvel/proto/address.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds OFFER_POLL_INTERVAL{2};
inline constexpr std::chrono::seconds OFFER_REPEAT_INTERVAL{3600};
inline constexpr std::chrono::seconds OFFER_SLOW_RETRY{300};
inline constexpr std::chrono::milliseconds OFFER_FIRST_RETRY{500};

// "{}" is the failure.
inline constexpr std::string_view NO_NETWORK_OFFERED = "no network is offered: {}";
inline constexpr std::string_view OFFERS_CHANGED = "what this machine offers changed";
inline constexpr std::string_view EXIT_OFFER_CHANGED = "whether this machine is an exit changed";
inline constexpr std::string_view OFFERS_NOT_KNOWN =
    "the control plane does not know yet what this machine offers: {}";
inline constexpr std::string_view EXIT_NOT_KNOWN =
    "the control plane does not know yet whether this machine is an exit: {}";
inline constexpr std::string_view EXITS_NEED_UPDATE =
    "the control plane does not know about exits yet; it may need an update";

using SubnetOffersWatch = base::WatchValue<std::vector<proto::Subnet>>;
using ExitOfferWatch = base::WatchValue<bool>;
// One question to the control plane's offer service.
using AskOfferService =
    std::function<boost::asio::awaitable<base::Result<proto::SubnetReply>>(proto::SubnetRequest)>;

struct OfferTasksSetup {
  std::filesystem::path state_folder;
  AskOfferService ask;
  base::Clock* clock = nullptr;
};

// The pause after `failures` failed announcements in a row (counted before this one): 500 ms
// doubled up to four times, then OFFER_SLOW_RETRY from the tenth on.
base::Clock::duration offer_retry_pause(std::uint32_t failures);

// The watchers: they publish through `watch` when the file's value changed, until stopped.
boost::asio::awaitable<base::Result<void>>
watch_subnet_offers_file(std::filesystem::path folder, std::shared_ptr<SubnetOffersWatch> watch,
                         base::Clock& clock);
boost::asio::awaitable<base::Result<void>>
watch_exit_offer_file(std::filesystem::path folder, std::shared_ptr<ExitOfferWatch> watch,
                      base::Clock& clock);

// The announcers, until stopped.
boost::asio::awaitable<base::Result<void>>
announce_subnet_offers(OfferTasksSetup setup, std::shared_ptr<const SubnetOffersWatch> watch);
boost::asio::awaitable<base::Result<void>>
announce_exit_offer(OfferTasksSetup setup, std::shared_ptr<const ExitOfferWatch> watch);

struct OfferWatches {
  std::shared_ptr<SubnetOffersWatch> subnets;
  std::shared_ptr<ExitOfferWatch> exit;
};

// The two values as the files of `folder` hold them now; a subnet file that does not read is
// logged and offers nothing. Blocks.
OfferWatches read_offer_watches(const std::filesystem::path& folder);
// Starts the four tasks on `watches` under `tasks`, which stops them with the pass.
void spawn_offer_tasks(const OfferTasksSetup& setup, const OfferWatches& watches,
                       base::StopSource& tasks);

} // namespace quorvel::agent
