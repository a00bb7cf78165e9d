#pragma once
// The file requests with exactly one answer: `Stat` answers `Stat`, `List` answers `List` and
// `Change` answers `Changed`, or any of them `Error` with the failure's code and text. The
// file work runs on the service's blocking executor; a change holds a transfer slot from before
// it is prepared until its answer. The caller writes the answer and records the outcome.

#include "quorvel/agent/files/file_service.h"

#include "quorvel/proto/agent_messages.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::agent {

boost::asio::awaitable<proto::AgentReply> answer_stat(FileService& service,
                                                      proto::StatRequest request);
boost::asio::awaitable<proto::AgentReply> answer_list(FileService& service,
                                                      proto::ListRequest request);
// `right` is the peer's write permission, asked again while a deletion walks.
boost::asio::awaitable<proto::AgentReply>
answer_change(FileService& service, proto::ChangeRequest request, PeerRight right);

} // namespace quorvel::agent
