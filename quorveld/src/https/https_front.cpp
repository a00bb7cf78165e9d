/*
 * Serves this machine's HTTPS fronts in repeated passes. A pass reads the local choices from disk,
 * combines them with the signed rules into routes, reloads the certificate when a check is due,
 * brings the listeners in line with the machine's addresses and reports what is served. The loop
 * around it rests until a timer, an address change or a rule change wakes it. Routes reach the
 * listeners through a shared front state, while file work runs on a separate blocking executor. A
 * stop is looked for after each wait on that executor.
 */
#include "quorvel/agent/https/https_front.h"

#include "quorvel/agent/https/front_connections.h"
#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/serve_file.h"
#include "quorvel/agent/https/served_fronts.h"
#include "quorvel/agent/offers/offer_files.h"
#include "quorvel/agent/state/state_file_context.h"

#include "quorvel/mesh/control_client/https_requests.h"
#include "quorvel/mesh/https/https_names.h"

#include "quorvel/proto/network_text.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/log.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

const base::log::Logger& front_logger() {
  static const base::log::Logger logger{std::string(FRONT_LOG_TARGET)};
  return logger;
}

// What the files of one pass say.
struct PassFiles {
  std::vector<proto::Front> local;
  bool admins = false;
  std::vector<proto::Subnet> offers;
};

// A file that can't be read leaves its part empty and the pass goes on with the rest. Only the
// serve file's failure is logged; missing or unreadable offers simply count as none.
PassFiles read_pass_files(const fs::path& state_folder) {
  PassFiles files;
  auto local = read_serve_file(state_folder);
  if (local) {
    files.local = std::move(*local);
  } else {
    front_logger().warn(fmt::runtime(FRONT_FAILED), local.error().chain_text());
  }
  files.admins = serve_admins_chosen(state_folder);
  auto offers = read_network_list_file(state_folder, SUBNET_OFFERS_FILE);
  if (offers) {
    files.offers = std::move(*offers);
  }
  return files;
}

// Holds what must outlive a single pass: the open listeners, the time and result of the last
// certificate check, and the last report. The passes run one after another, so these fields have
// no lock.
class FrontTask {
public:
  FrontTask(HttpsFrontSetup setup, std::shared_ptr<Certs> certs, std::shared_ptr<FrontState> state)
      : setup_(std::move(setup)), certs_(std::move(certs)), state_(std::move(state)) {}

  // Listeners are shared objects, so dropping the map entries need not end them; they are aborted
  // explicitly.
  ~FrontTask() {
    for (auto& [address, listener] : listeners_) {
      listener->abort();
    }
  }

  // One pass; false when a stop came first, and the pass went no further.
  asio::awaitable<bool> pass() {
    base::Clock& clock = *setup_.clock;
    // The shared pointer keeps this version of the rules alive across the waits below, even if the
    // keeper moves on to a newer one.
    const std::shared_ptr<const mesh::Known> known = setup_.keeper->known();
    // The folder is copied into the closure because it runs on the blocking executor.
    auto reading = [folder = setup_.state_folder] {
      return read_pass_files(folder);
    };
    PassFiles files = co_await base::run_blocking(setup_.blocking, std::move(reading));
    if (co_await base::stop_was_requested()) {
      co_return false;
    }

    ServedFronts served;
    std::optional<std::string> problem;
    if (known && known->document.https.on) {
      const mesh::Document& document = known->document;
      std::vector<proto::Front> by_admins;
      // The document covers the whole network; only the fronts assigned to this machine are passed
      // on as the admins' choices.
      for (const mesh::MachineFront& front : document.fronts) {
        if (front.machine == setup_.machine) {
          by_admins.push_back(front.front);
        }
      }
      const std::vector<std::string> names =
          mesh::machine_own_names(document, setup_.machine, base::unix_time_ms(clock.wall_now()));
      FrontChoices choices;
      choices.local = files.local;
      choices.by_admins = by_admins;
      choices.admins_may_choose = files.admins;
      choices.names = names;
      choices.rules = &document;
      choices.machine = setup_.machine;
      choices.offers = files.offers;
      served = compute_served_fronts(choices);
    } else if (!files.local.empty()) {
      // A problem is named only if the serve file holds fronts. With no local fronts, HTTPS being
      // off or rules being absent is reported as nothing served and no problem.
      problem = std::string(known ? FRONT_HTTPS_OFF : HTTPS_NEEDS_SIGNED_RULES);
    }

    if (!served.routes.empty()) {
      // The first pass with routes always checks. After that, passes may come much more often than
      // the check, for example on each address change, and the interval keeps them from reloading
      // the files every time.
      if (!checked_at_ || clock.now() - *checked_at_ >= FRONT_CERTIFICATE_CHECK) {
        checked_at_ = clock.now();
        auto reload = [certs = certs_] {
          return certs->reload();
        };
        base::Result<Certs::Loaded> loaded =
            co_await base::run_blocking(setup_.blocking, std::move(reload));
        if (co_await base::stop_was_requested()) {
          co_return false;
        }
        if (!loaded) {
          check_problem_ = loaded.error().chain_text();
        } else if (*loaded == Certs::Loaded::No) {
          check_problem_ = std::string(FRONT_NO_CERTIFICATE_YET);
        } else {
          check_problem_.reset();
        }
      }
      // The last check's result is carried into passes that skip the check; otherwise a missing
      // certificate would vanish from the report and come back at the next check. No earlier
      // problem is overwritten, since one is set above only when there are no routes.
      problem = check_problem_;
    }
    // This has to be read before the routes are moved away on the next line.
    const bool serving = !served.routes.empty();
    // Routes are set before listeners are started, so a new listener already finds them. An empty
    // set also goes through, which clears the routes when serving ends.
    state_->set_routes(std::move(served.routes));

    const std::vector<base::IpAddress> addresses = setup_.addresses->current().value;
    keep_listeners(serving, addresses);
    if (serving) {
      // A certificate problem takes precedence over the missing address, as the report has room
      // for one problem.
      if (addresses.empty() && !problem) {
        problem = std::string(FRONT_NETWORK_NOT_UP);
      }
      for (const base::IpAddress& address : addresses) {
        start_listener(address, problem);
      }
    }

    proto::Serving report{files.admins, std::move(served.served), std::move(problem)};
    co_return co_await tell(std::move(report));
  }

private:
  // Drops each listener that is no longer wanted: all of them when nothing is served, otherwise
  // those whose address is gone or that stopped running. It must run before start_listener, which
  // skips addresses still in the map; a dead listener removed here is thus started anew in the
  // same pass.
  void keep_listeners(bool serving, const std::vector<base::IpAddress>& addresses) {
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      const bool listed = std::ranges::any_of(addresses, [&](const base::IpAddress& address) {
        return to_asio_address(address) == it->first;
      });
      if (serving && listed && it->second->running()) {
        ++it;
        continue;
      }
      it->second->abort();
      // Erasing returns the next iterator, so the loop doesn't step forward itself here.
      it = listeners_.erase(it);
    }
  }

  void start_listener(const base::IpAddress& address, std::optional<std::string>& problem) {
    const asio::ip::address ip = to_asio_address(address);
    if (listeners_.contains(ip)) {
      return;
    }
    const tcp::endpoint endpoint(ip, setup_.port);
    auto started = FrontListener::start(setup_.network, endpoint, state_);
    if (!started) {
      // The first problem of a pass is kept. If two addresses both fail to bind, only the first is
      // reported, and both are tried again in the next pass because neither enters the map.
      if (!problem) {
        problem = fmt::format(fmt::runtime(FRONT_PORT_TAKEN), setup_.port, ip.to_string(),
                              started.error().message());
      }
      return;
    }
    front_logger().info(fmt::runtime(FRONT_SERVING_ON), endpoint_text(endpoint));
    listeners_.emplace(ip, std::move(*started));
  }

  // False when a stop came first, and the report went no further.
  asio::awaitable<bool> tell(proto::Serving report) {
    base::Clock& clock = *setup_.clock;
    // An unchanged report is sent again only once the interval has passed, and then without
    // rewriting the file or repeating the warning. A changed one is written, logged and sent at
    // once.
    if (reported_ && *reported_ == report) {
      if (clock.now() - reported_at_ < FRONT_REPORT_INTERVAL) {
        co_return true;
      }
    } else {
      // The closure takes its own copy, since the report is still needed for the request and for
      // the comparison next time.
      auto writing = [folder = setup_.state_folder, report] {
        return write_serving_file(folder, SERVING_FILE, report);
      };
      base::Result<void> written = co_await base::run_blocking(setup_.blocking, std::move(writing));
      if (!written) {
        front_logger().warn(fmt::runtime(FRONT_FAILED), written.error().chain_text());
      }
      if (report.problem) {
        front_logger().warn(fmt::runtime(FRONT_FAILED), *report.problem);
      }
      if (co_await base::stop_was_requested()) {
        co_return false;
      }
    }
    proto::HttpsRequest request{proto::HttpsRequest::Serving{report}};
    auto sending = setup_.report(std::move(request));
    base::Result<proto::HttpsReply> answer = co_await std::move(sending);
    // An answer of another type is turned into an error, so it is logged the same way as a failed
    // exchange.
    if (answer && !std::holds_alternative<proto::HttpsReply::Done>(answer->value)) {
      answer = base::Error(std::string(FRONT_OTHER_ANSWER), base::ErrorKind::InvalidData);
    }
    if (!answer) {
      front_logger().debug(fmt::runtime(FRONT_REPORT_FAILED), answer.error().chain_text());
    }
    // The report is remembered whatever the answer was, so an unchanged report that failed to send
    // waits for the full interval too.
    reported_ = std::move(report);
    reported_at_ = clock.now();
    if (co_await base::stop_was_requested()) {
      co_return false;
    }
    co_return true;
  }

  HttpsFrontSetup setup_;
  std::shared_ptr<Certs> certs_;
  std::shared_ptr<FrontState> state_;
  std::map<asio::ip::address, std::shared_ptr<FrontListener>> listeners_;
  // Empty until the first check, which makes that check due at once.
  std::optional<base::Clock::time_point> checked_at_;
  std::optional<std::string> check_problem_;
  std::optional<proto::Serving> reported_;
  base::Clock::time_point reported_at_{};
};

} // namespace

asio::awaitable<base::Result<void>> run_https_front(HttpsFrontSetup setup) {
  using namespace asio::experimental::awaitable_operators;
  // A stop is the task's normal end: it reaches the task as the result of the wait it finds,
  // and the task looks for it after the blocking work of a pass, which takes no stop.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto certs = std::make_shared<Certs>(https_folder(setup.state_folder) / MACHINE_BOTH_FILE);
  auto tls = build_front_tls_config(certs);
  if (!tls) {
    // Without a TLS configuration there is nothing to serve with, so the task ends quietly after
    // the warning and reports no error to its caller.
    front_logger().warn(fmt::runtime(FRONT_FAILED), tls.error().chain_text());
    co_return base::ok();
  }
  base::Clock& clock = *setup.clock;
  auto changes = setup.keeper->subscribe(co_await asio::this_coro::executor);
  bool changes_open = true;
  // Addresses and limits are taken out here because the setup is moved into the task below. The
  // clock reference stays good, as it refers to the clock itself and not to the setup's pointer.
  std::shared_ptr<const MachineAddresses> addresses = setup.addresses;
  const FrontLimits limits = setup.limits;
  FrontTask task(std::move(setup), certs, new_front_state(std::move(*tls), limits));
  for (;;) {
    // The version is read before the pass. If the addresses change from version 7 to 8 while it
    // runs, the wait for a change since 7 still notices, and no change is lost.
    const std::uint64_t seen = addresses->current().version;
    if (!co_await task.pass()) {
      co_return base::stop_requested_error();
    }
    auto resting = clock.wait_for(FRONT_PASS_INTERVAL);
    auto moved = addresses->changed_since(seen);
    if (!changes_open) {
      // Whichever wait finishes first gives the index, and the other is cancelled: 0 is the timer,
      // 1 the addresses. An error from either ends the task.
      auto woken = co_await (std::move(resting) || std::move(moved));
      if (woken.index() == 0 && !std::get<0>(woken)) {
        co_return std::move(std::get<0>(woken));
      }
      if (woken.index() == 1 && !std::get<1>(woken)) {
        co_return std::move(std::get<1>(woken).error());
      }
      continue;
    }
    auto changed = changes.next();
    auto woken = co_await (std::move(resting) || std::move(moved) || std::move(changed));
    if (woken.index() == 0) {
      if (auto& waited = std::get<0>(woken); !waited) {
        co_return std::move(waited);
      }
    } else if (woken.index() == 1) {
      if (auto& seen_now = std::get<1>(woken); !seen_now) {
        co_return std::move(seen_now.error());
      }
    } else if (auto& next = std::get<2>(woken); !next) {
      // Cancellation means a stop and ends the task. Another error means the subscription is over,
      // and the loop carries on with the timer and addresses alone.
      if (next.error().kind() == base::ErrorKind::Cancelled) {
        co_return std::move(next.error());
      }
      changes_open = false;
    }
  }
}

HttpsFrontSetup https_front_setup(fs::path state_folder, const mesh::DeviceKey& key,
                                  std::shared_ptr<mesh::RulesKeeper> keeper, mesh::MeshNode node,
                                  mesh::ControlPlaneAddress control,
                                  std::shared_ptr<const MachineAddresses> addresses,
                                  base::Clock& clock, asio::any_io_executor blocking) {
  HttpsFrontSetup setup;
  setup.state_folder = std::move(state_folder);
  setup.machine = key.id();
  setup.keeper = std::move(keeper);
  setup.addresses = std::move(addresses);
  // The executor has to be copied before the node is moved into the closure below.
  setup.network = node.runtime.executor;
  setup.report = [node = std::move(node),
                  control = std::move(control)](proto::HttpsRequest request) {
    return mesh::request_https_certificate_from_control(node, control, std::move(request));
  };
  // Only a pointer is kept, so the clock must outlive the task that uses this setup.
  setup.clock = &clock;
  setup.blocking = std::move(blocking);
  return setup;
}

void spawn_https_front(base::StopSource& tasks, HttpsFrontSetup setup) {
  tasks.spawn("serving HTTPS fronts", run_https_front(std::move(setup)));
}

} // namespace quorvel::agent
