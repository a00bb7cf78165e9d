#pragma once
// The HTTPS certificate service (`quorvel/https/1`), one request per connection on the shared
// core of request_connection.h (word "HTTPS", frames of at most HTTPS_FRAME_LIMIT). The
// control plane signs nothing: it keeps each machine's latest ask, the certificates an admin's
// device gave it and its latest report of what it serves, and checks who may do what:
//
//     Ask         an approved machine, for itself; the ask's shape checked; a rate token. The
//                 ask replaces the stored one; only a new or changed one is recorded as
//                 activity, logged and announced to the network's watchers
//     Mine        an approved device: the certificates last given to it (none: empty)
//     List        an admin device: every machine row of its network, by machine name
//     Give        an admin device: at most 16 certificates of 1 to 4096 bytes for a machine of
//                 its own network; the ask they answer is cleared while it is still that ask.
//                 Recorded and logged, not announced: the machine fetches them with Mine
//     Serving     an approved machine; the report checked; a rate token; stored and announced
//     AllServing  an admin device: what every machine of its network serves
//
// Every refusal and failure is the answer Refused with the control error; a request that does
// not decode is refused as coming from another version.

#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/request_connection.h"

#include "quorvel/transport/endpoint/router.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::size_t HTTPS_FRAME_LIMIT = 262144;
inline constexpr std::size_t MAX_GIVEN_CERTIFICATES = 16;
inline constexpr std::size_t MAX_GIVEN_CERTIFICATE_BYTES = 4096;
inline constexpr std::size_t MAX_ASK_WANTS = 16;
inline constexpr std::size_t MAX_WANT_NAMES = 32;
inline constexpr std::size_t MAX_WANT_NAME_BYTES = 253;
inline constexpr std::size_t MAX_WANT_KEY_BYTES = 1024;
inline constexpr std::size_t MAX_SERVING_FRONTS = 32;
inline constexpr std::size_t MAX_PROBLEM_BYTES = 1024;

inline constexpr std::string_view HTTPS_LOG_TARGET = "quorvel_control::https";
const base::log::Logger& https_logger();
inline constexpr std::string_view HTTPS_PROTOCOL_WORD = "HTTPS";
// "{}" is the failure's chain.
inline constexpr std::string_view HTTPS_STREAM_ENDED = "stream about certificates ended: {}";
inline constexpr std::string_view ASKS_FOR_CERTIFICATES_LOG = "asks for certificates";
inline constexpr std::string_view CERTIFICATES_GIVEN_LOG = "certificates given";

inline constexpr std::string_view ONLY_MACHINES_GET_CERTIFICATES = "only machines get certificates";
inline constexpr std::string_view MACHINE_ASKS_FOR_ITSELF = "a machine asks for itself";
inline constexpr std::string_view NOT_MACHINE_CERTIFICATES =
    "these cannot be a machine's certificates";
inline constexpr std::string_view NO_SUCH_MACHINE = "no such machine in this network";
inline constexpr std::string_view ONLY_MACHINES_SERVE = "only machines serve over HTTPS";
inline constexpr std::string_view SERVES_TOO_MANY = "a machine serves too many things";
inline constexpr std::string_view PROBLEM_TOO_LONG = "a problem is described at too much length";
inline constexpr std::string_view ASK_WANTS_COUNT =
    "a machine asks for between 1 and 16 certificates";
inline constexpr std::string_view ASK_NAMES_COUNT = "a certificate has between 1 and 32 names";
inline constexpr std::string_view ASK_KEY_WRONG = "a key in the ask cannot be right";
// Activity texts; "{}" are the names joined with ", ", or the machine's name.
inline constexpr std::string_view ASKS_FOR_A_CERTIFICATE = "asks for a certificate: {}";
inline constexpr std::string_view SIGNED_A_CERTIFICATE_FOR = "signed a certificate for {}: {}";
inline constexpr std::string_view SIGNED_CERTIFICATES_FOR = "signed certificates for {}";

const RequestService& https_service();

// The router's handler of the HTTPS certificate protocol.
class HttpsServer final : public RequestServer {
public:
  explicit HttpsServer(ControlServer server);
};

// The parts of the running control plane that the HTTPS certificate service uses.
struct HttpsServiceParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  Limits& limits;
  SetOnce<ControlIdentity>& identity;
};

// The parts of `server` that the HTTPS certificate service takes.
HttpsServiceParts https_service_parts(const ControlServer& server);

// The answer to `request` of device `peer` (see above); the error's reason is the refusal.
boost::asio::awaitable<base::Result<proto::HttpsReply>>
handle_https_request(HttpsServiceParts parts, crypto::EndpointId peer, proto::HttpsRequest request);

// None when the ask has the shape a machine's ask has; else the refusal's text.
std::optional<std::string> check_https_ask(const proto::Ask& ask);

// None when the report can be kept; else the refusal's text (the checks of a front's name,
// Host header and target among them).
std::optional<std::string> check_serving(const proto::Serving& serving);

} // namespace quorvel::control
