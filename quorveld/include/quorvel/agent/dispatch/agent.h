#pragma once
// The agent of one serving pass: its shared state, and the handler of the agent protocol's two
// ids (`quorvel/agent/4` and `quorvel/agent/4/packed`).
//
// Every copy of an `Agent` shares every part with the one it was made from, so all handlers
// and all stream tasks see one Trust, one sessions table, one connection table, one rejection
// guard and one audit log.
//
// A connection is admitted only when its peer holds a right here (else 403 "unauthorized" and
// the peer counts as rejected), gets a connection slot (else 429 "too many connections") and,
// when the agent has its device key, proves its post-quantum key within 10 seconds (else 4033
// "no post-quantum proof"). Then each stream carries one request, at most 32 at a time, until
// the connection ends or the peer loses every right here (403).

#include "quorvel/agent/admission/connection_slots.h"
#include "quorvel/agent/admission/rejected_peers.h"
#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/commands/not_in_this_build.h"
#include "quorvel/agent/commands/one_answer_requests.h"
#include "quorvel/agent/terminal_sessions/sessions.h"
#include "quorvel/agent/trust/trust.h"
#include "quorvel/base/permits.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"

#include "quorvel/proto/agent_messages.h"
#include "quorvel/proto/audit_record.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

// Concurrent requests of one connection.
inline constexpr std::size_t STREAMS_PER_CONNECTION = 32;
// Request frames above LARGE_REQUEST_BYTES read at once on this machine.
inline constexpr std::size_t LARGE_REQUEST_PERMITS = 8;
// Administrator requests served at once, for all peers together.
inline constexpr std::size_t ADMIN_SLOTS = 16;

inline constexpr std::string_view ACCEPTED_TRUSTED_PEER = "accepted trusted peer";
inline constexpr std::string_view CONNECTION_ENDED = "connection ended: {}";
inline constexpr std::string_view ACCESS_REVOKED_DISCONNECTING = "access revoked; disconnecting";
inline constexpr std::string_view STREAM_FAILED = "stream failed: {}";
// The label of a stream's task until its request is known (then `command_label`).
inline constexpr std::string_view READING_A_REQUEST = "reading a request";

struct Agent;

// An agent stream: its two halves, packed on `quorvel/agent/4/packed`.
using AgentStream = mesh::AgentStream;

// The work that other parts of the agent do behind the requests, as `command_services` fills
// it; a slot stays a function so that a test can stand in for that part (a terminal, a screen,
// a file service) behind the real streams. An empty slot answers that the part is not in this
// build (`NOT_IN_THIS_BUILD`).
struct AgentServices {
  // The one answer of a `OneAnswerRequest`; failures come back as an `Error` answer.
  std::function<boost::asio::awaitable<proto::AgentReply>(
      const Agent& agent, crypto::EndpointId peer, OneAnswerRequest request,
      std::optional<std::string> account)>
      answer_request;
  // Prepares and starts the program of a `Shell` request in a pseudo-terminal for `peer`
  // (under `account` when given) and enters the session in `agent.sessions`; fails with the
  // start's or the plan's refusal, or the table's SESSION_LIMIT_REACHED.
  std::function<boost::asio::awaitable<base::Result<std::shared_ptr<Session>>>(
      const Agent& agent, crypto::EndpointId peer, proto::AgentCommand::Shell request,
      std::optional<std::string> account)>
      open_shell_session;
  // Serve the streams of `Run` and `Screen` whose request was read and checked, from the first
  // answer to the audit record of the end. A run also watches `connection`, the stream's, for
  // its close.
  std::function<boost::asio::awaitable<void>(
      const Agent& agent, crypto::EndpointId peer, proto::AgentCommand::Run request,
      std::optional<std::string> account, AgentStream& stream,
      transport::WeakConnection connection)>
      serve_run;
  std::function<boost::asio::awaitable<void>(const Agent& agent, crypto::EndpointId peer,
                                             proto::AgentCommand::Screen request,
                                             AgentStream& stream)>
      serve_screen;
  // Serve a download or an upload on its stream, racing the loss of its permission, and give
  // the outcome that the audit record keeps.
  std::function<boost::asio::awaitable<proto::Outcome>(const Agent& agent, crypto::EndpointId peer,
                                                       proto::DownloadRequest request,
                                                       AgentStream& stream)>
      serve_download;
  std::function<boost::asio::awaitable<proto::Outcome>(const Agent& agent, crypto::EndpointId peer,
                                                       proto::UploadRequest request,
                                                       AgentStream& stream)>
      serve_upload;
};

// What an agent is built from.
struct AgentSetup {
  // The peers of `trusted_peers`.
  TrustedPeers local;
  std::chrono::seconds detach_grace{300};
  std::shared_ptr<Audit> audit;
  std::optional<std::filesystem::path> state_dir;
  bool other_logs = true;
  // This device's key: peers must then prove their post-quantum key.
  std::optional<mesh::DeviceKey> secret;
  // Where admitted connections are recorded for the connection map.
  std::shared_ptr<mesh::HalvesRegistry> reporter;
  AgentServices services;
};

struct Agent {
  std::shared_ptr<Trust> trust;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<Audit> audit;
  std::shared_ptr<Connections> connections;
  std::shared_ptr<Rejections> rejections;
  // Request frames longer than LARGE_REQUEST_BYTES are read only while holding one.
  std::shared_ptr<base::Permits> large_requests;
  // Administrator requests take one without waiting.
  std::shared_ptr<base::Permits> admin_slots;
  std::optional<std::filesystem::path> state_dir;
  bool other_logs = true;
  // Set by the first admitted peer, which starts the session reaper and the revocation
  // watcher.
  std::shared_ptr<std::atomic<bool>> reaper;
  std::optional<mesh::DeviceKey> secret;
  std::shared_ptr<mesh::HalvesRegistry> reporter;
  std::shared_ptr<const AgentServices> services;
  // The program's clock; outlives every agent.
  base::Clock* clock = nullptr;
};

// An agent with a new Trust of `setup.local`, an empty sessions table with the grace, and
// empty guards. Its tasks run on `executor`'s strands; `clock` must outlive the agent.
Agent make_agent(AgentSetup setup, boost::asio::any_io_executor executor, base::Clock& clock);

// Admits or refuses the connection's peer and serves its streams until the connection ends
// or the peer loses every right here. Refusals are told by the close code and logged; the
// result is always success.
boost::asio::awaitable<base::Result<void>> serve_agent_connection(Agent agent,
                                                                  transport::Connection connection);

// The router's handler of both agent protocol ids.
class AgentHandler final : public transport::ProtocolHandler {
public:
  explicit AgentHandler(Agent agent) : agent_(std::move(agent)) {}
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;
  const Agent& agent() const { return agent_; }

private:
  Agent agent_;
};

// Reports one refusal of `peer` to the agent's rejection guard (see rejected_peers.h).
void record_rejected_peer(const Agent& agent, const crypto::EndpointId& peer,
                          const boost::asio::any_io_executor& executor);

// The shared step of the agent protocol's and the feature handlers' acceptors: whether the
// peer passed `admit_pq_peer` (pq_admission.h) under "quorveld"; a refused peer is reported
// with `record_rejected_peer`. An agent without its device key admits every peer.
boost::asio::awaitable<bool> admit_with_pq_proof(const Agent& agent,
                                                 transport::Connection connection);

// The admission that the agent protocol's acceptor and the device handlers' share: a peer
// without any right here is closed with 401 and reported, one past the connection limits is
// closed with 429, then `admit_with_pq_proof`. The peer's connection slot while admitted.
boost::asio::awaitable<std::optional<AgentConnectionSlot>>
admit_peer_with_any_right(const Agent& agent, transport::Connection connection);

} // namespace quorvel::agent
