#pragma once
// Questions to this computer's network service. The app holds no connection to it open: each
// question is one exchange on the service's pipe (connect, check that the service serves the
// pipe, write one request, read one answer, close).

#include "quorvel/ip/pipes/network_pipe_messages.h"
#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/sys/local_pipe.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ASKING_NETWORK_SERVICE = "asking the network service";
inline constexpr std::string_view NETWORK_SERVICE_DOES_NOT_ANSWER =
    "the network service does not answer";
inline constexpr std::string_view ANOTHER_PROGRAM_ANSWERS =
    "another program answers in the place of the network service";
inline constexpr std::string_view ANOTHER_PERSON_SET_UP =
    "another person set up the network service of this computer, and only they and an "
    "administrator can control it";
inline constexpr std::string_view NETWORK_SERVICE_GAVE_NO_ANSWER =
    "the network service gave no answer";
inline constexpr std::string_view DEADLINE_HAS_ELAPSED = "deadline has elapsed";
inline constexpr std::string_view SERVICE_DOES_NOT_START =
    "The network service was set up, but does not start.";

// How long one exchange may take, writing and reading together.
inline constexpr std::chrono::seconds NETWORK_SERVICE_ANSWER_LIMIT{60};
// How often, and how far apart, a service that was just set up is asked for its status before
// it counts as one that does not start.
inline constexpr int SERVICE_START_ASKS = 60;
inline constexpr std::chrono::milliseconds SERVICE_START_PAUSE{500};

// Where the network service is asked: its pipe's folders, the account it runs as (its pipe is
// trusted only when that account or root serves it), and the clock of the answer's limit.
// A coroutine hands a named place on, never a temporary: GCC 12 frees the parts of a
// temporary made in a co_await expression twice. So no function here takes a default place.
struct NetworkServicePlace {
  sys::PipeFolders folders = sys::PipeFolders::standard();
  std::string account = std::string(ip::NETWORK_SERVICE_ACCOUNT);
  base::Clock* clock = &base::SystemClock::instance();
};

// One exchange. None when no service runs (its pipe is missing or nobody listens). Fails with
// ANOTHER_PERSON_SET_UP when the pipe refuses this account or ends the exchange early,
// "asking the network service" over ANOTHER_PROGRAM_ANSWERS when the pipe is served by
// another account (nothing is written then), NETWORK_SERVICE_DOES_NOT_ANSWER over
// DEADLINE_HAS_ELAPSED after the limit, NETWORK_SERVICE_GAVE_NO_ANSWER for a packet in the
// place of an answer, the service's own text for its `Error`, and "asking the network service"
// over any other failure.
boost::asio::awaitable<base::Result<std::optional<ip::NetworkPipeReply>>>
ask_network_service(ip::NetworkPipeRequest request, NetworkServicePlace place);

// `ask_network_service` with a request that the service answers with its status; any other
// answer fails with NETWORK_SERVICE_GAVE_NO_ANSWER.
boost::asio::awaitable<base::Result<std::optional<ip::ServiceStatus>>>
ask_for_status(ip::NetworkPipeRequest request, NetworkServicePlace place);

// `request` only to a service that runs and answers this account: first its status, then the
// request. None when no service runs, or when it ends the exchange of the request as it does
// for callers who may not change it (ANOTHER_PERSON_SET_UP); other failures as they are.
boost::asio::awaitable<base::Result<std::optional<ip::NetworkPipeReply>>>
ask_if_running(ip::NetworkPipeRequest request, NetworkServicePlace place);

// One question to the network service, as `ask_if_running` asks it: none when no service runs
// or it will not answer this account. Handed in, so that tests answer it.
using AskNetworkService =
    std::function<boost::asio::awaitable<base::Result<std::optional<ip::NetworkPipeReply>>>(
        ip::NetworkPipeRequest)>;

// `ask_if_running` at `place`.
AskNetworkService network_service_asker(NetworkServicePlace place);

// The questions whose answers the settings pages show. Each keeps only its own kind of answer:
// none when no service runs or the service answers with another kind; the service's own
// refusal and the pipe's failures as they are.
// `Names` or `SetNetworkNames`.
boost::asio::awaitable<base::Result<std::optional<ip::NamesReport>>>
ask_names_state(const AskNetworkService& ask, ip::NetworkPipeRequest request);
// `Subnets` or `SetSubnets`.
boost::asio::awaitable<base::Result<std::optional<ip::SubnetsReport>>>
ask_subnets_state(const AskNetworkService& ask, ip::NetworkPipeRequest request);
// `Exit`, `SetLan` or `SetExit`.
boost::asio::awaitable<base::Result<std::optional<ip::ExitReport>>>
ask_exit_state(const AskNetworkService& ask, ip::NetworkPipeRequest request);
// `SetExit` with `exit` ("off", "any" or a machine's name).
boost::asio::awaitable<base::Result<std::optional<ip::ExitReport>>>
ask_service_to_choose_exit(const AskNetworkService& ask, std::string exit);

// After the service was set up: asks for its status up to SERVICE_START_ASKS times, pausing
// SERVICE_START_PAUSE on the place's clock after every ask that gave none (whatever failed is
// dropped). Fails with SERVICE_DOES_NOT_START.
boost::asio::awaitable<base::Result<void>> wait_for_network_service(NetworkServicePlace place);

} // namespace quorvel::desktop
