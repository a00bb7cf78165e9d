#pragma once
// The agent's HTTPS task: while HTTPS is on in the signed rules, it keeps a certificate for
// the machine's names and for each host behind the machine whose request was handed in.
//
// Each pass works out the machine's names, checks `machine.crt` and the hosts' chains, and
// for whatever needs a certificate (a pending key in `machine.key.new`, or a host's request)
// first asks the control plane for what admins' devices gave this machine (`Mine`) and
// installs what fits, then asks for the rest with a signed `Ask`, which an admin's app signs
// when it runs. Passes are at least `HTTPS_PASS_GAP` apart, follow a change of the rules, and
// come at the latest after `HTTPS_ASKED_INTERVAL` while an ask is out, else
// `HTTPS_QUIET_INTERVAL`. A pass's report is logged when it differs from the last one.

#include "quorvel/agent/https/network_authorities.h"

#include "quorvel/mesh/https/https_texts.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view HTTPS_TASK_LOG_TARGET = "quorveld::https";
inline constexpr std::chrono::seconds HTTPS_PASS_GAP{10};
inline constexpr std::chrono::seconds HTTPS_ASKED_INTERVAL{60};
inline constexpr std::chrono::seconds HTTPS_QUIET_INTERVAL{600};

using mesh::HTTPS_NEEDS_SIGNED_RULES;
inline constexpr std::string_view NO_AUTHORITY_YET =
    "no admin's device has made an authority yet; one does when its app runs";
// "{}" is the host's name.
inline constexpr std::string_view NOT_A_RECORD_BEHIND =
    "{} is not a record that leads behind this machine";
// "{}" is the failure with its causes.
inline constexpr std::string_view HTTPS_PASS_FAILED = "certificates for HTTPS: {}";
// "{}" is the report's problem.
inline constexpr std::string_view HTTPS_OFF_HERE = "HTTPS is off here: {}";
inline constexpr std::string_view HTTPS_PROBLEM = "HTTPS: {}";
// "{}" is the path of `machine.crt`.
inline constexpr std::string_view HTTPS_CERTIFICATE_IN = "HTTPS certificate in {}";
inline constexpr std::string_view HTTPS_ASKED_FOR_CERTIFICATE =
    "asked for an HTTPS certificate; an admin's device signs it when its app runs";

// A host behind this machine with a request: the end of its certificate, or none while it
// waits for one.
struct BehindCertificate {
  std::string name;
  std::optional<std::chrono::system_clock::time_point> until;

  friend bool operator==(const BehindCertificate&, const BehindCertificate&) = default;
};

// The certificate of `machine.crt` as the status reads it.
struct MachineCertificateSeen {
  std::filesystem::path path;
  std::chrono::system_clock::time_point not_after;

  friend bool operator==(const MachineCertificateSeen&, const MachineCertificateSeen&) = default;
};

// The certificate states of the HTTPS folder at `now`: `machine.crt` (valid when in force and
// issued by an authority of `document` in force) and each host's chain, hosts by name.
struct HttpsCertificateStatus {
  std::optional<MachineCertificateSeen> certificate;
  bool valid = false;
  std::vector<BehindCertificate> behind;
};
HttpsCertificateStatus read_https_status(const std::filesystem::path& state_folder,
                                         const mesh::Document& document,
                                         std::chrono::system_clock::time_point now);

// What one pass found.
struct HttpsReport {
  bool on = false;
  std::vector<std::string> names;
  std::optional<MachineCertificateSeen> certificate;
  // The certificate is in force and an authority in force issued it.
  bool valid = false;
  // An ask was taken in this pass.
  bool asked = false;
  std::vector<BehindCertificate> behind;
  std::optional<std::string> problem;

  friend bool operator==(const HttpsReport&, const HttpsReport&) = default;
};

// Asks the control plane's HTTPS service; a refusal is a failure.
using AskHttpsService =
    std::function<boost::asio::awaitable<base::Result<proto::HttpsReply>>(proto::HttpsRequest)>;
// Signs bytes with this device's key.
using SignWithDeviceKey = std::function<base::Result<base::Bytes>(base::ByteView)>;

struct HttpsTaskSetup {
  std::filesystem::path state_folder;
  std::shared_ptr<mesh::RulesKeeper> keeper;
  proto::EndpointId machine;
  SignWithDeviceKey sign;
  AskHttpsService ask;
  // Outlives the task.
  base::Clock* clock = nullptr;
  // Where the file work runs.
  boost::asio::any_io_executor blocking;
};

// The hosts behind this machine with a request in `https/behind`, by name, each with the key
// of its request. A request that does not read is logged as a warning and left out.
struct BehindRequest {
  std::string name;
  base::Bytes public_key;

  friend bool operator==(const BehindRequest&, const BehindRequest&) = default;
};
std::vector<BehindRequest> list_behind_certificate_requests(const std::filesystem::path& https);

// One pass at `now` (see above). Fails when the HTTPS folder or the pending key cannot be
// made, when the control plane refuses or does not answer, and with "unexpected answer: ..."
// for an answer of the wrong kind.
boost::asio::awaitable<base::Result<HttpsReport>>
run_https_pass(const HttpsTaskSetup& setup, std::chrono::system_clock::time_point now);

// How a report is logged: `settling` tells that HTTPS turned on less than the settling time
// ago. Debug when nothing is worth telling.
base::log::Level https_report_level(const HttpsReport& report, bool settling);

// Starts the task of a serving pass on `tasks`: its questions go to `control` through `node`,
// its asks are signed with `key`. A key that cannot sign is logged, and no task starts.
void spawn_https_task(base::StopSource& tasks, std::filesystem::path state_folder,
                      std::shared_ptr<mesh::RulesKeeper> keeper, mesh::MeshNode node,
                      mesh::ControlPlaneAddress control, const mesh::DeviceKey& key,
                      base::Clock& clock, boost::asio::any_io_executor blocking);

// Passes until cancelled.
boost::asio::awaitable<base::Result<void>> run_https_task(HttpsTaskSetup setup);

} // namespace quorvel::agent
