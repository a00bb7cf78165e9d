#pragma once
// Asking a machine which serial ports it has: one connection on `quorvel/device/1`, the
// post-quantum exchange, one `ListPorts` request and one answer, then the connection is closed
// with code 0 "done". Nothing is retried; a person who wants another try asks again.
//
//     connect                      within DEVICE_CONNECT_LIMIT (20 s)
//     post-quantum exchange        the machine's proof within PQ_PROOF_TIME_LIMIT (10 s)
//     ListPorts  ---->
//                <----  answer     within DEVICE_ANSWER_TIME_LIMIT (20 s) of the request,
//                                  a body of at most DEVICE_ANSWER_LIMIT, refused before it
//                                  is read when it announces more

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/device_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace quorvel::mesh {

// The machine's ports in the order it sent them. Fails with MACHINE_NOT_ANSWERING_TEXT (around
// the attempt's failure, or of kind TimedOut), the post-quantum exchange's error, the
// connection's error when no stream opens, the frame writer's error, MACHINE_DID_NOT_ANSWER_TEXT
// (kind TimedOut), MACHINE_REFUSES_DEVICE_TEXT when the machine closed the connection with 403
// before the answer came, READING_MACHINE_ANSWER_TEXT around the reader's error, the
// machine's own text of a `Declined` answer, or MACHINE_ANSWERED_ELSE_TEXT for `Opened`.
// Stopping it stops it at its current step; what it opened goes with it.
boost::asio::awaitable<base::Result<std::vector<proto::SerialPortInfo>>>
list_serial_ports(MeshNode node, DeviceKey key, crypto::EndpointId machine);

} // namespace quorvel::mesh
