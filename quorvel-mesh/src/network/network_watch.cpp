/*
 * Opens a watch on the network's peer map at the control plane and reads its replies.
 * open_network_stream connects, sends the watch request and gives a NetworkWatch that owns both
 * the connection and the event queue. wait_network_view then takes one reply at a time and sorts
 * it into a map, an error or no answer before the deadline.
 */
#include "quorvel/mesh/network/network_watch.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/network/control_questions.h"

#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace asio = boost::asio;

NetworkWatch::NetworkWatch(transport::Connection connection,
                           proto::WatchQueue<proto::PeerMapReply> events)
    : connection_(std::move(connection)), events_(std::move(events)) {}

// A moved-from optional still counts as holding a value, so a plain move would let the old
// object's destructor close a connection it no longer owns. The exchange empties it.
NetworkWatch::NetworkWatch(NetworkWatch&& other) noexcept
    : connection_(std::exchange(other.connection_, std::nullopt)),
      events_(std::move(other.events_)) {}

NetworkWatch::~NetworkWatch() {
  events_.close();
  if (connection_) {
    connection_->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  }
}

asio::awaitable<base::Result<proto::PeerMapReply>> NetworkWatch::next() {
  std::optional<base::Result<proto::PeerMapReply>> item = co_await events_.next();
  // An ended queue becomes a Cancelled error, so callers see the end of the watch as a failed
  // Result.
  if (!item) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::Cancelled);
  }
  co_return std::move(*item);
}

asio::awaitable<base::Result<NetworkWatch>>
open_network_stream(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  auto connecting =
      connect_for_question(std::move(node), std::move(control), proto::NETWORK_PROTOCOL, limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  proto::NetworkRequest request{proto::NetworkRequest::WatchMap{false}};
  auto opening = proto::open_watch<proto::PeerMapReply>(*connection, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    // No NetworkWatch exists yet to close the connection, so this path does it by hand.
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return std::move(opened.error());
  }
  co_return NetworkWatch(std::move(*connection), std::move(*opened));
}

asio::awaitable<base::Result<std::optional<proto::PeerMap>>>
wait_network_view(NetworkWatch& watch, base::Clock& clock, ControlDeadline deadline) {
  auto waiting = run_until_deadline(clock, deadline, watch.next());
  std::optional<base::Result<proto::PeerMapReply>> answer = co_await std::move(waiting);
  // Running out of time is not an error: the result holds an empty optional.
  if (!answer) {
    co_return std::nullopt;
  }
  if (!*answer) {
    co_return std::move(answer->error());
  }
  // Refusals must be handled first, because the std::get below throws for anything but a Map.
  if (auto* refused = std::get_if<proto::PeerMapReply::Refused>(&(*answer)->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  co_return std::move(std::get<proto::PeerMapReply::Map>((*answer)->value).map);
}

} // namespace quorvel::mesh
