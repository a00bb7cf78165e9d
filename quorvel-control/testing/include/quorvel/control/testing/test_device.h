#pragma once
// A device of the tests that speaks the control protocol as a real one does: a key of its own,
// a QUIC endpoint on this machine, one connection to a control plane, one stream for each
// request, and a watch that reads events and hands in reports.
//
// Every call runs on the executor the device was made on. Name what you pass rather than
// making it inside a co_await expression: g++ 12 destroys such temporaries twice.

#include "quorvel/mesh/rules_signing.h"

#include "quorvel/transport/connection.h"
#include "quorvel/transport/endpoint.h"
#include "quorvel/transport/transport_address.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/control_watch_stream.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/exchange.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::testing {

// Where a control plane is reached: its id, its UDP addresses and relays.
struct ControlPlaneAt {
  crypto::EndpointId id;
  transport::TransportAddresses addresses;
};

// What a join ticket's text tells a device: the control plane and the key to send.
struct TicketTarget {
  ControlPlaneAt at;
  std::string key;
};

// Reads a join ticket as a device does. Fails with the ticket reader's texts.
base::Result<TicketTarget> read_join_ticket(std::string_view text);

// An open watch: events come down, reports go up.
class TestWatch {
public:
  using Stream =
      proto::UploadingWatch<proto::ControlWatchEvent, proto::SendStreamOf<transport::Connection>>;
  explicit TestWatch(Stream stream) : stream_(std::move(stream)) {}

  // The next event, waiting for it; fails with the error that ended the watch ("the control
  // plane ended the watch" around the stream's), and with kind Cancelled after that.
  boost::asio::awaitable<base::Result<proto::ControlWatchEvent>> next();

  // One report, one frame, as the watch's intake reads them.
  boost::asio::awaitable<base::Result<void>> report(proto::ControlWatchUpload upload);
  boost::asio::awaitable<base::Result<void>> report_addrs(proto::DeviceAddrs addrs);
  boost::asio::awaitable<base::Result<void>> report_audit(std::vector<proto::SignedRecord> records);
  boost::asio::awaitable<base::Result<void>> report_half(proto::Half half);

  // Ends the reports; the control plane then ends the watch.
  boost::asio::awaitable<base::Result<void>> finish();

private:
  Stream stream_;
};

class TestDevice {
public:
  // A device with a fresh key, its endpoint bound on `executor` to any port of every IPv4
  // address of this machine. Fails as the key's making or the endpoint's bind does.
  static base::Result<TestDevice> create(boost::asio::any_io_executor executor);

  const crypto::EndpointId& id() const { return endpoint_.id(); }
  // Its key as Ed25519 signer (the endpoint's key) with an ML-DSA-65 pair beside it, to sign
  // what the device writes (its activity records).
  const mesh::SigningKeys& keys() const { return *keys_; }

  // Connects to the control plane on the control protocol; later calls use this connection.
  boost::asio::awaitable<base::Result<void>> reach(ControlPlaneAt at);
  // Reads the ticket and connects to the control plane it names; gives the ticket's key.
  boost::asio::awaitable<base::Result<std::string>> reach_ticket(std::string ticket);

  // One request, one stream: the control plane's reply, a refusal being `Error`. Fails when
  // the exchange does ("opening stream", the frame's error, "reading control response").
  boost::asio::awaitable<base::Result<proto::ControlReply>> ask(proto::ControlRequest request);
  // The same with the envelope as given, of any version.
  boost::asio::awaitable<base::Result<proto::ControlReply>>
  ask(proto::ControlRequestEnvelope envelope);
  // Enrols with `key` (`Join`).
  boost::asio::awaitable<base::Result<proto::ControlReply>> join(std::string key,
                                                                 proto::DeviceInfo info);
  // Opens the device's watch on a stream of its own.
  boost::asio::awaitable<base::Result<TestWatch>> watch(proto::DeviceInfo info);

  // Closes the connection and the endpoint.
  boost::asio::awaitable<void> close();

private:
  TestDevice(transport::Endpoint endpoint, std::unique_ptr<mesh::SigningKeys> keys)
      : endpoint_(std::move(endpoint)), keys_(std::move(keys)) {}

  base::Result<transport::Connection*> connection();

  transport::Endpoint endpoint_;
  std::unique_ptr<mesh::SigningKeys> keys_;
  std::optional<transport::Connection> connection_;
};

} // namespace quorvel::control::testing
