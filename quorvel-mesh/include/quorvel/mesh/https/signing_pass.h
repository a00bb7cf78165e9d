#pragma once
// The signing pass of an admin's app: it answers the machines' certificate asks that the
// control plane keeps, and renews certificates that end soon.
//
//     gate        current rules, this device signs the newest version, HTTPS on; else done
//                 without asking anything
//     fetch       the machines' records
//     need        an ask waits, or (without asks) a machine's certificate is not of an
//                 authority in force or ends within RENEWAL_HORIZON_MS; else done
//     authority   ensure_https_authority; none (HTTPS went off): done
//     per ask     checked against the rules copied out again and the names other machines
//                 hold; its certificates signed and given (`Give`). A refused ask or a failed
//                 signing is a problem of that machine only; a failed `Give` ends the pass,
//                 what was given before staying given.
//
// Nothing runs in parallel within a pass; the rules keeper is read, never held across an
// exchange.

#include "quorvel/mesh/https/https_ask_check.h"
#include "quorvel/mesh/https/https_authority.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::uint64_t RENEWAL_HORIZON_MS = 2'592'000'000;
inline constexpr std::string_view NO_CERTIFICATE_LOG = "no certificate: {}";
inline constexpr std::string_view SIGNED_CERTIFICATE_LOG = "signed a certificate";

struct SignedMachine {
  std::string machine;
  // Per want of its ask: the names its certificate covers, none for a want that got none.
  std::vector<std::vector<std::string>> names;

  friend bool operator==(const SignedMachine&, const SignedMachine&) = default;
};

struct MachineProblem {
  std::string machine;
  std::string text;

  friend bool operator==(const MachineProblem&, const MachineProblem&) = default;
};

struct SigningOutcome {
  std::vector<SignedMachine> signed_machines;
  std::vector<MachineProblem> problems;

  friend bool operator==(const SigningOutcome&, const SigningOutcome&) = default;
};

// The member's name of `machine` in the rules, else its check code.
std::string machine_display_name(const Document& document, const proto::EndpointId& machine);

// Whether `record`'s machine, a machine of the rules, needs a new certificate at `now_ms`: it
// holds some, and the first that decides is one no authority of `authorities` issued, or one
// that ends within RENEWAL_HORIZON_MS.
bool entry_needs_new_certificate(const Document& document, std::span<const base::Bytes> authorities,
                                 const proto::Entry& record, std::uint64_t now_ms);

// One ask worked out: the certificates to give, or the problem that stops them.
struct AnsweredAsk {
  AcceptedAsk accepted;
  // DER, one per want that keeps names, in the order of the wants.
  std::vector<base::Bytes> certs;
};

// Checks `record`'s ask and signs its certificates with `authority` at `now_ms`: the CPU work
// of one ask. Fails with the check's refusal or the first signing's failure.
base::Result<AnsweredAsk> answer_https_ask(const Document& document, const TakenNames& taken,
                                           const proto::Entry& record,
                                           const AuthoritySigner& authority, std::uint64_t now_ms);

// One pass (see above), each exchange with the control plane within `limit`. Fails as
// `list_https_records`, `ensure_https_authority` and the `Give` exchange do (an answer other
// than `Done`: "unexpected answer: ..."), and with HTTPS_NEEDS_SIGNED_RULES when the rules went
// away meanwhile.
boost::asio::awaitable<base::Result<SigningOutcome>>
sign_machine_certificates(RulesAsker asker, HttpsAsker ask_https,
                          std::filesystem::path state_folder, base::Clock::duration limit);

} // namespace quorvel::mesh
