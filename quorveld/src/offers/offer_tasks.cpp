/*
 * Keeps the control plane informed of what this machine offers while the agent runs. For subnets
 * and for the exit alike, one task polls the state folder and publishes changes into a watch
 * value, and a second one waits on that value, asks the control plane and records the answer as
 * marker files. Those markers feed the status commands, and they also remember across restarts
 * that a withdrawal still has to be told. Call read_offer_watches first: spawn_offer_tasks needs
 * its watches, already filled from the folder.
 */
#include "quorvel/agent/offers/offer_tasks.h"

#include "quorvel/agent/offers/offer_files.h"

#include "quorvel/mesh/control_client/rules_questions.h"

#include "quorvel/proto/debug_text.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/log.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

constexpr unsigned MOST_DOUBLINGS = 4;
constexpr std::uint32_t SLOW_AFTER_FAILURES = 9;

// Built on first use, which keeps it independent of the order in which static objects are
// initialised.
const base::log::Logger& offers_logger() {
  static const base::log::Logger logger{"quorveld::offers"};
  return logger;
}

// A reply of the wrong kind counts as a failed announcement, so it is retried with the same pauses
// as a lost connection.
base::Error unexpected_answer(const proto::SubnetReply& reply) {
  return base::Error(fmt::format(fmt::runtime(mesh::UNEXPECTED_ANSWER), proto::debug_text(reply)),
                     base::ErrorKind::InvalidData);
}

// What one announcement came to: the control plane's answer was recorded, or why not.
using Announced = base::Result<void>;

// What was sent, not the reply, decides the outcome on disk: after an empty list the file goes
// away, after any other it is written with the networks the control plane refused.
Announced record_subnet_answer(const fs::path& folder, const std::vector<proto::Subnet>& sent,
                               base::Result<proto::SubnetReply> reply) {
  if (!reply) {
    return std::move(reply.error());
  }
  const auto* offered = std::get_if<proto::SubnetReply::Offered>(&reply->value);
  if (offered == nullptr) {
    return unexpected_answer(*reply);
  }
  if (sent.empty()) {
    // With the file gone and no offers left, announce_subnet_offers has nothing more to tell and
    // falls silent.
    remove_subnet_refused_file(folder);
    return base::ok();
  }
  // Even with nothing refused the file tells that the control plane knows the offers.
  if (auto written = write_network_list_file(folder, SUBNET_REFUSED_FILE, SUBNET_REFUSED_HEADER,
                                             offered->subnets);
      !written) {
    // Still a success for the loop, as the control plane did answer. The next regular announcement
    // writes the file again.
    offers_logger().warn("{}", written.error());
  }
  return base::ok();
}

Announced record_exit_answer(const fs::path& folder, bool sent,
                             base::Result<proto::SubnetReply> reply) {
  if (!reply) {
    return std::move(reply.error()).context("{}", EXITS_NEED_UPDATE);
  }
  const auto* answer = std::get_if<proto::SubnetReply::ExitOffered>(&reply->value);
  if (answer == nullptr) {
    return unexpected_answer(*reply);
  }
  if (!sent) {
    remove_exit_marker_files(folder);
    return base::ok();
  }
  // The answer's flag says whether an admin refused the offer.
  const bool refused = answer->offered;
  std::error_code ignored;
  // The opposite marker goes first, so that the two do not stand side by side: on a refusal
  // EXIT_KNOWN_FILE is removed and EXIT_REFUSED_FILE written. The new marker is empty because just
  // its presence is read.
  fs::remove(folder / (refused ? EXIT_KNOWN_FILE : EXIT_REFUSED_FILE), ignored);
  const fs::path marker = folder / (refused ? EXIT_REFUSED_FILE : EXIT_KNOWN_FILE);
  if (auto written = sys::write_state_file(marker, {}, sys::FileSecrecy::Plain); !written) {
    offers_logger().warn("writing {}: {}", marker.string(), written.error());
  }
  return base::ok();
}

// The loop both announcers share: `request` gives what to tell the control plane of a value,
// or none when there is nothing to tell, and `record` keeps the control plane's answer.
template <class Value, class Request, class Record>
asio::awaitable<base::Result<void>>
announce(const OfferTasksSetup& setup, std::shared_ptr<const base::WatchValue<Value>> watch,
         std::string_view not_known, Request request, Record record) {
  // With throwing turned off, a cancelled wait does not surface as an exception at the next
  // co_await, so the loop has to look for a stop itself.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Counts failures in a row. A round with nothing to tell leaves it as it is; a recorded answer
  // sets it back to zero.
  std::uint32_t failures = 0;
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    // The value and its version are taken together before the question. Waiting below on this
    // version means that a change made while the question was under way still ends the wait.
    const typename base::WatchValue<Value>::Seen seen = watch->current();
    base::Clock::duration pause = OFFER_REPEAT_INTERVAL;
    std::optional<Announced> announced;
    // Asked afresh each round, because the answer depends on marker files that the previous round
    // may have written or removed.
    if (std::optional<proto::SubnetRequest> told = request(seen.value)) {
      auto asking = setup.ask(std::move(*told));
      base::Result<proto::SubnetReply> reply = co_await std::move(asking);
      announced = record(seen.value, std::move(reply));
    }
    if (announced && *announced) {
      failures = 0;
    } else if (announced) {
      // Logged for the first failure of a streak only, so a long outage does not fill the log.
      if (failures == 0) {
        offers_logger().info(fmt::runtime(not_known), announced->error());
      }
      // Uses the count before it is raised, so the first failure waits for offer_retry_pause(0),
      // the shortest pause.
      pause = offer_retry_pause(failures);
      // Stops at the largest value. Wrapping to 0 would bring back the short pauses and repeat the
      // log line.
      if (failures < std::numeric_limits<std::uint32_t>::max()) {
        ++failures;
      }
    }
    // The question above may have taken a stop that the wait below would not see.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    auto waiting = setup.clock->wait_for(pause);
    auto changing = watch->changed_since(seen.version);
    // The first to finish cancels the other. A changed offer thus cuts short even a long pause and
    // is told at once.
    auto woken = co_await (std::move(waiting) || std::move(changing));
    // Only an error ends the loop; an elapsed pause and a changed value both lead to another
    // round.
    if (woken.index() == 0 && !std::get<0>(woken)) {
      co_return std::move(std::get<0>(woken).error());
    }
    if (woken.index() == 1 && !std::get<1>(woken)) {
      co_return std::move(std::get<1>(woken).error());
    }
  }
}

} // namespace

// Counts 0 to 4 give 1, 2, 4, 8 and 16 times OFFER_FIRST_RETRY, counts 5 to 8 stay at 16 times,
// and from 9 on it is OFFER_SLOW_RETRY. Capping the exponent also keeps the shift within the width
// of the type.
base::Clock::duration offer_retry_pause(std::uint32_t failures) {
  if (failures >= SLOW_AFTER_FAILURES) {
    return OFFER_SLOW_RETRY;
  }
  return OFFER_FIRST_RETRY * (1U << std::min<std::uint32_t>(failures, MOST_DOUBLINGS));
}

asio::awaitable<base::Result<void>>
watch_subnet_offers_file(fs::path folder, std::shared_ptr<SubnetOffersWatch> watch,
                         base::Clock& clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // The last error logged. The same error at the next poll stays quiet, while a good read clears
  // it, so a fault that comes back is reported again.
  std::optional<std::string> logged;
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    // Sleeps before the first read, as read_offer_watches has already filled the watch.
    auto sleeping = clock.wait_for(OFFER_POLL_INTERVAL);
    if (base::Result<void> slept = co_await std::move(sleeping); !slept) {
      co_return slept;
    }
    // Stays empty when the read fails, so a file that cannot be read or parsed is published as no
    // offers at all, until it reads well again.
    std::vector<proto::Subnet> offers;
    if (auto read = read_network_list_file(folder, SUBNET_OFFERS_FILE); read) {
      logged.reset();
      offers = std::move(*read);
    } else if (std::string text = read.error().chain_text(); text != logged) {
      offers_logger().warn(fmt::runtime(NO_NETWORK_OFFERED), text);
      logged = std::move(text);
    }
    // Setting an equal list would wake the announcer for nothing. The comparison goes by position,
    // so the same networks in another order count as a change.
    if (offers != watch->current().value) {
      offers_logger().with("networks", offers.size()).info("{}", OFFERS_CHANGED);
      watch->set(std::move(offers));
    }
  }
}

asio::awaitable<base::Result<void>>
watch_exit_offer_file(fs::path folder, std::shared_ptr<ExitOfferWatch> watch, base::Clock& clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    auto sleeping = clock.wait_for(OFFER_POLL_INTERVAL);
    if (base::Result<void> slept = co_await std::move(sleeping); !slept) {
      co_return slept;
    }
    const bool offered = exit_offer_exists(folder);
    if (offered != watch->current().value) {
      offers_logger().with("offered", offered).info("{}", EXIT_OFFER_CHANGED);
      watch->set(offered);
    }
  }
}

asio::awaitable<base::Result<void>>
announce_subnet_offers(OfferTasksSetup setup, std::shared_ptr<const SubnetOffersWatch> watch) {
  auto request = [&setup](const std::vector<proto::Subnet>& offers) {
    std::optional<proto::SubnetRequest> told;
    // An empty list is worth telling only while the file of an earlier answer exists. Offer A, get
    // an answer, withdraw A: the file is still there, so the empty list is sent once more, and
    // recording that answer removes the file.
    if (!offers.empty() || offer_marker_exists(setup.state_folder, SUBNET_REFUSED_FILE)) {
      told = proto::SubnetRequest{proto::SubnetRequest::Offer{offers}};
    }
    return told;
  };
  auto record = [&setup](const std::vector<proto::Subnet>& offers,
                         base::Result<proto::SubnetReply> reply) {
    return record_subnet_answer(setup.state_folder, offers, std::move(reply));
  };
  auto announcing =
      announce(setup, std::move(watch), OFFERS_NOT_KNOWN, std::move(request), std::move(record));
  // Awaited here and not handed back to the caller: both lambdas and `announce` refer to `setup`,
  // which lives in this coroutine's frame and has to outlast them.
  co_return co_await std::move(announcing);
}

asio::awaitable<base::Result<void>>
announce_exit_offer(OfferTasksSetup setup, std::shared_ptr<const ExitOfferWatch> watch) {
  auto request = [&setup](bool offered) {
    std::optional<proto::SubnetRequest> told;
    // Either marker shows that the control plane has answered for an offer before, so a withdrawal
    // is told until record_exit_answer has removed both.
    if (offered || offer_marker_exists(setup.state_folder, EXIT_KNOWN_FILE) ||
        offer_marker_exists(setup.state_folder, EXIT_REFUSED_FILE)) {
      told = proto::SubnetRequest{proto::SubnetRequest::OfferExit{offered}};
    }
    return told;
  };
  auto record = [&setup](bool offered, base::Result<proto::SubnetReply> reply) {
    return record_exit_answer(setup.state_folder, offered, std::move(reply));
  };
  auto announcing =
      announce(setup, std::move(watch), EXIT_NOT_KNOWN, std::move(request), std::move(record));
  co_return co_await std::move(announcing);
}

// A bad list file does not stop the start: it is logged and taken as no offers, as the polling
// task does later.
OfferWatches read_offer_watches(const fs::path& folder) {
  auto offers = read_network_list_file(folder, SUBNET_OFFERS_FILE);
  if (!offers) {
    offers_logger().warn(fmt::runtime(NO_NETWORK_OFFERED), offers.error());
  }
  return OfferWatches{std::make_shared<SubnetOffersWatch>(offers ? std::move(*offers)
                                                                 : std::vector<proto::Subnet>{}),
                      std::make_shared<ExitOfferWatch>(exit_offer_exists(folder))};
}

// Each follower and its announcer share one watch, which is their only link. The followers hold a
// bare reference to the clock, so it must outlive the tasks, whereas the announcers get their own
// copy of `setup`.
void spawn_offer_tasks(const OfferTasksSetup& setup, const OfferWatches& watches,
                       base::StopSource& tasks) {
  tasks.spawn("following the subnet offers",
              watch_subnet_offers_file(setup.state_folder, watches.subnets, *setup.clock));
  tasks.spawn("announcing the subnet offers", announce_subnet_offers(setup, watches.subnets));
  tasks.spawn("following the exit offer",
              watch_exit_offer_file(setup.state_folder, watches.exit, *setup.clock));
  tasks.spawn("announcing the exit offer", announce_exit_offer(setup, watches.exit));
}

} // namespace quorvel::agent
