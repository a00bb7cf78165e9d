/*
 * Sends requests to the network service over its local pipe and sorts the results into an answer,
 * no value when there is no service to ask, or an error. Each request opens its own connection,
 * checks who serves it, and then runs one write and one read against a time limit. The status ask
 * narrows the reply to a status, and the asker built for other callers asks for the status first,
 * so that a refused request can be told from a service that fails. The typed asks for names,
 * subnets and exit go through that asker.
 */
#include "quorvel/desktop/network_service/ask_network_service.h"

#include "quorvel/ip/pipes/local_frame.h"

#include "quorvel/base/bytes.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// ask_if_running recognises this refusal by comparing the message, so each place that detects a
// refusal has to return this same text.
base::Error another_person() {
  return base::Error(std::string(ANOTHER_PERSON_SET_UP), base::ErrorKind::PermissionDenied);
}

// The service closes the pipe on callers that may not change it, so a pipe that ends or breaks
// in the middle of the exchange is its refusal.
bool ended_early(const base::Error& error) {
  return error.kind() == base::ErrorKind::UnexpectedEof ||
         error.kind() == base::ErrorKind::ConnectionReset;
}

asio::awaitable<base::Result<ip::NetworkPipeReply>> exchange(sys::LocalStream& stream,
                                                             ip::NetworkPipeRequest request) {
  // The write below only refers to these bytes, so the frame must live in this coroutine until the
  // write has finished.
  base::Bytes frame;
  if (base::Result<void> written = ip::write_local_frame<ip::NetworkPipeRequest>(
          frame, ip::LocalItem<ip::NetworkPipeRequest>(std::move(request)));
      !written) {
    co_return std::move(written.error()).context(ASKING_NETWORK_SERVICE);
  }
  auto [write_error, sent] =
      co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  if (write_error) {
    // A service that has already closed the pipe shows up here as a failed write, and further down
    // as a read that ends early. Both mean the same refusal.
    if (write_error == asio::error::broken_pipe || write_error == asio::error::connection_reset) {
      co_return another_person();
    }
    co_return base::error_from_code(write_error).context(ASKING_NETWORK_SERVICE);
  }
  base::Result<ip::LocalItem<ip::NetworkPipeReply>> item =
      co_await ip::read_local_frame<ip::NetworkPipeReply>(stream);
  if (!item) {
    if (ended_early(item.error())) {
      co_return another_person();
    }
    co_return std::move(item.error()).context(ASKING_NETWORK_SERVICE);
  }
  auto* reply = std::get_if<ip::NetworkPipeReply>(&*item);
  if (reply == nullptr) {
    co_return base::Error(std::string(NETWORK_SERVICE_GAVE_NO_ANSWER),
                          base::ErrorKind::InvalidData);
  }
  // The service's own error reply becomes a failed result here, so callers of ask_network_service
  // do not have to look for it among the replies.
  if (const auto* refused = std::get_if<ip::NetworkPipeReply::Error>(&reply->value)) {
    co_return base::Error(refused->text);
  }
  co_return std::move(*reply);
}

// The answer of `request` when it is of the kind `Answer`; none for no service or another kind.
template <class Answer>
asio::awaitable<base::Result<std::optional<Answer>>> ask_for_kind(const AskNetworkService& ask,
                                                                  ip::NetworkPipeRequest request) {
  base::Result<std::optional<ip::NetworkPipeReply>> answered = co_await ask(std::move(request));
  if (!answered) {
    co_return std::move(answered.error());
  }
  if (!*answered) {
    co_return std::nullopt;
  }
  // A reply of another kind counts as no answer here, while ask_for_status treats it as invalid
  // data.
  auto* kept = std::get_if<Answer>(&(*answered)->value);
  if (kept == nullptr) {
    co_return std::nullopt;
  }
  co_return std::optional<Answer>(std::move(*kept));
}

} // namespace

asio::awaitable<base::Result<std::optional<ip::NetworkPipeReply>>>
ask_network_service(ip::NetworkPipeRequest request, NetworkServicePlace place) {
  const std::filesystem::path path = ip::network_pipe_path(place.folders);
  base::Result<sys::LocalStream> connected = co_await ip::connect_network_pipe(place.folders);
  if (!connected) {
    // No pipe, or a pipe nobody listens on, means that no service runs. That is an ordinary
    // outcome without a value, so callers can tell it from a failure.
    switch (connected.error().kind()) {
    case base::ErrorKind::NotFound:
    case base::ErrorKind::ConnectionRefused:
      co_return std::nullopt;
    case base::ErrorKind::PermissionDenied:
      co_return another_person();
    default:
      co_return std::move(connected.error()).context(ASKING_NETWORK_SERVICE);
    }
  }
  sys::LocalStream& stream = *connected;
  // This comes before anything is written, because a request can carry something of value, such as
  // the ticket in a Join. A pipe served by another account gets no request.
  if (!sys::pipe_served_by(stream, path, place.account)) {
    co_return base::Error(std::string(ANOTHER_PROGRAM_ANSWERS), base::ErrorKind::PermissionDenied)
        .context(ASKING_NETWORK_SERVICE);
  }
  auto exchanging = exchange(stream, std::move(request));
  // Whichever ends first cancels the other, and a failed result counts as an end too. Index 0 is
  // the exchange and index 1 the clock, so even a clock wait that fails is reported as a timeout.
  // The limit covers the write and the read, not the connecting above.
  auto waiting = place.clock->wait_for(NETWORK_SERVICE_ANSWER_LIMIT);
  std::variant<base::Result<ip::NetworkPipeReply>, base::Result<void>> ended =
      co_await (std::move(exchanging) || std::move(waiting));
  if (ended.index() == 1) {
    co_return base::Error(std::string(DEADLINE_HAS_ELAPSED), base::ErrorKind::TimedOut)
        .context(NETWORK_SERVICE_DOES_NOT_ANSWER);
  }
  base::Result<ip::NetworkPipeReply> answered = std::move(std::get<0>(ended));
  if (!answered) {
    co_return std::move(answered.error());
  }
  co_return std::optional<ip::NetworkPipeReply>(std::move(*answered));
}

asio::awaitable<base::Result<std::optional<ip::ServiceStatus>>>
ask_for_status(ip::NetworkPipeRequest request, NetworkServicePlace place) {
  base::Result<std::optional<ip::NetworkPipeReply>> answered =
      co_await ask_network_service(std::move(request), std::move(place));
  if (!answered) {
    co_return std::move(answered.error());
  }
  if (!*answered) {
    co_return std::nullopt;
  }
  // Requests that switch the service, such as On, Off and Join, also come through here, so they
  // too must be answered with a status.
  auto* status = std::get_if<ip::ServiceStatus>(&(*answered)->value);
  if (status == nullptr) {
    co_return base::Error(std::string(NETWORK_SERVICE_GAVE_NO_ANSWER),
                          base::ErrorKind::InvalidData);
  }
  co_return std::optional<ip::ServiceStatus>(std::move(*status));
}

asio::awaitable<base::Result<std::optional<ip::NetworkPipeReply>>>
ask_if_running(ip::NetworkPipeRequest request, NetworkServicePlace place) {
  // Named: g++ 12 frees a temporary made in a co_await expression twice.
  ip::NetworkPipeRequest status_request{ip::NetworkPipeRequest::Status{}};
  base::Result<std::optional<ip::ServiceStatus>> status =
      co_await ask_for_status(std::move(status_request), place);
  // A refusal of the status itself stays an error. Only a refusal of the second request, after the
  // status was answered, is turned into no value.
  if (!status) {
    co_return std::move(status.error());
  }
  if (!*status) {
    co_return std::nullopt;
  }
  base::Result<std::optional<ip::NetworkPipeReply>> answered =
      co_await ask_network_service(std::move(request), std::move(place));
  // The service answers everyone's status, and ends the exchange of a request that this
  // account may not make: that is no service to ask, not a failure.
  if (!answered && answered.error().message() == ANOTHER_PERSON_SET_UP) {
    co_return std::nullopt;
  }
  co_return answered;
}

AskNetworkService network_service_asker(NetworkServicePlace place) {
  return [place = std::move(place)](ip::NetworkPipeRequest request) {
    // Each call copies the place into the new coroutine, so the asker can be called again and a
    // running ask does not depend on the asker's own copy.
    return ask_if_running(std::move(request), place);
  };
}

// The asker is taken by reference, so it must outlive the awaitable returned here. The same holds
// for the asks below.
asio::awaitable<base::Result<std::optional<ip::NamesReport>>>
ask_names_state(const AskNetworkService& ask, ip::NetworkPipeRequest request) {
  co_return co_await ask_for_kind<ip::NamesReport>(ask, std::move(request));
}

asio::awaitable<base::Result<std::optional<ip::SubnetsReport>>>
ask_subnets_state(const AskNetworkService& ask, ip::NetworkPipeRequest request) {
  co_return co_await ask_for_kind<ip::SubnetsReport>(ask, std::move(request));
}

asio::awaitable<base::Result<std::optional<ip::ExitReport>>>
ask_exit_state(const AskNetworkService& ask, ip::NetworkPipeRequest request) {
  co_return co_await ask_for_kind<ip::ExitReport>(ask, std::move(request));
}

asio::awaitable<base::Result<std::optional<ip::ExitReport>>>
ask_service_to_choose_exit(const AskNetworkService& ask, std::string exit) {
  // The reply to a chosen exit is read as an exit report, just like the reply to a question about
  // the exit.
  ip::NetworkPipeRequest request{ip::NetworkPipeRequest::SetExit{std::move(exit)}};
  co_return co_await ask_exit_state(ask, std::move(request));
}

asio::awaitable<base::Result<void>> wait_for_network_service(NetworkServicePlace place) {
  for (int ask = 0; ask < SERVICE_START_ASKS; ++ask) {
    ip::NetworkPipeRequest request{ip::NetworkPipeRequest::Status{}};
    base::Result<std::optional<ip::ServiceStatus>> status =
        co_await ask_for_status(std::move(request), place);
    // Any status ends the wait, even one that says the network is off. A failed ask counts like a
    // missing service and is tried again, so its error is not passed on.
    if (status && *status) {
      co_return base::ok();
    }
    // The pause also follows the last ask, before the timeout is returned. A clock that fails ends
    // the wait at once.
    if (base::Result<void> slept = co_await place.clock->wait_for(SERVICE_START_PAUSE); !slept) {
      co_return std::move(slept.error());
    }
  }
  co_return base::Error(std::string(SERVICE_DOES_NOT_START), base::ErrorKind::TimedOut);
}

} // namespace quorvel::desktop
