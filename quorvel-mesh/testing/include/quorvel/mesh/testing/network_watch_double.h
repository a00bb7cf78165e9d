#pragma once
// A stand-in for a control plane's network watch on loopback, for the tests of the tasks that
// watch it: it records each device's request and lets the test answer over the stream.

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/network_messages.h"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace quorvel::mesh::testing {

// A watch a device opened: its connection, the control plane's half for the answers, and the
// device's request.
struct OpenedWatch {
  transport::Connection connection;
  transport::SendStream send;
  proto::NetworkRequest request;
};

// Accepts on `control` until it closes, proves `control_key` on each connection and appends the
// request read from its first stream to `watches`. Both must outlive the task; connections whose
// handshake or request fails are left out.
boost::asio::awaitable<void> accept_network_watches(transport::Endpoint control,
                                                    const DeviceKey& control_key,
                                                    std::vector<OpenedWatch>& watches);

} // namespace quorvel::mesh::testing
