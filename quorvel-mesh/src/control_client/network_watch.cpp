#include "quorvel/mesh/control_client/network_watch.h"

#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"

#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace asio = boost::asio;

template <class Reply>
NetworkWatchOf<Reply>::NetworkWatchOf(transport::Connection connection,
                                      proto::WatchQueue<Reply> events)
    : connection_(std::move(connection)), events_(std::move(events)) {}

template <class Reply>
NetworkWatchOf<Reply>::NetworkWatchOf(NetworkWatchOf&& other) noexcept
    : connection_(std::exchange(other.connection_, std::nullopt)),
      events_(std::move(other.events_)) {}

template <class Reply> NetworkWatchOf<Reply>::~NetworkWatchOf() {
  events_.close();
  if (connection_) {
    connection_->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  }
}

template <class Reply> asio::awaitable<base::Result<Reply>> NetworkWatchOf<Reply>::next() {
  std::optional<base::Result<Reply>> item = co_await events_.next();
  if (!item) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::Cancelled);
  }
  co_return std::move(*item);
}

template class NetworkWatchOf<proto::PeerMapReply>;
template class NetworkWatchOf<proto::PortsReply>;
template class NetworkWatchOf<proto::DnsReply>;

namespace {

template <class Reply>
asio::awaitable<base::Result<NetworkWatchOf<Reply>>>
open_watch_of(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
              proto::NetworkRequest request) {
  auto connecting =
      connect_for_question(std::move(node), std::move(control), proto::NETWORK_PROTOCOL, limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto opening = proto::open_watch<Reply>(*connection, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return std::move(opened.error());
  }
  co_return NetworkWatchOf<Reply>(std::move(*connection), std::move(*opened));
}

} // namespace

asio::awaitable<base::Result<NetworkWatch>> open_network_stream(MeshNode node,
                                                                ControlPlaneAddress control,
                                                                base::Clock::duration limit,
                                                                bool serving) {
  return open_watch_of<proto::PeerMapReply>(
      std::move(node), std::move(control), limit,
      proto::NetworkRequest{proto::NetworkRequest::WatchMap{serving}});
}

asio::awaitable<base::Result<PortGrantsWatch>>
open_port_grants_watch(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  return open_watch_of<proto::PortsReply>(std::move(node), std::move(control), limit,
                                          proto::NetworkRequest{proto::NetworkRequest::Watch{}});
}

asio::awaitable<base::Result<std::optional<proto::PeerMap>>>
wait_network_view(NetworkWatch& watch, base::Clock& clock, ControlDeadline deadline) {
  auto waiting = run_until_deadline(clock, deadline, watch.next());
  std::optional<base::Result<proto::PeerMapReply>> answer = co_await std::move(waiting);
  if (!answer) {
    co_return std::nullopt;
  }
  if (!*answer) {
    co_return std::move(answer->error());
  }
  if (auto* refused = std::get_if<proto::PeerMapReply::Refused>(&(*answer)->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  co_return std::move(std::get<proto::PeerMapReply::Map>((*answer)->value).map);
}

} // namespace quorvel::mesh
