/*
 * Collects the service's status and its details into one view and puts that view into the shared
 * slot. The status decides what else is asked: names and subnets only while the network is on, the
 * exit whenever the service runs. The slot is set once, after the last ask, so its readers get no
 * half-filled view.
 */
#include "quorvel/desktop/network_service/network_service_view.h"

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// The value of a typed ask, or nothing when it failed.
template <class T> std::optional<T> unless_failed(base::Result<std::optional<T>> asked) {
  // A failed detail looks the same as a missing one, so it does not spoil the status already in
  // the view.
  return asked ? std::move(*asked) : std::nullopt;
}

} // namespace

asio::awaitable<void> refresh_network_service_state(NetworkServicePlace place,
                                                    std::shared_ptr<NetworkServiceSlot> slot,
                                                    std::function<void()> repaint) {
  using Request = ip::NetworkPipeRequest;
  NetworkServiceView view;
  // Named: g++ 12 frees a temporary made in a co_await expression twice.
  Request status_request{Request::Status{}};
  base::Result<std::optional<ip::ServiceStatus>> status =
      co_await ask_for_status(std::move(status_request), place);
  if (!status) {
    view.status = status.error().chain_text();
  } else if (!*status) {
    view.status = NetworkServiceView::NotRunning{};
  } else {
    // Read before the next line moves the status away.
    const bool on = (*status)->on;
    view.status = std::move(**status);
    // This asker repeats the status before each request, so a network that is on takes up to 1 + 3
    // * 2 = 7 exchanges.
    const AskNetworkService ask = network_service_asker(std::move(place));
    if (on) {
      Request names{Request::Names{}};
      view.names = unless_failed(co_await ask_names_state(ask, std::move(names)));
      Request subnets{Request::Subnets{}};
      view.subnets = unless_failed(co_await ask_subnets_state(ask, std::move(subnets)));
    }
    Request exit{Request::Exit{}};
    view.exit = unless_failed(co_await ask_exit_state(ask, std::move(exit)));
  }
  slot->set(std::optional<NetworkServiceView>(std::move(view)));
  // Comes after the slot is set, so that the new frame finds the new view. An empty function must
  // not be called.
  if (repaint) {
    repaint();
  }
}

} // namespace quorvel::desktop
