#pragma once
// What the HTTPS section of the network's settings shows, gathered in one background run:
// whether HTTPS is on, the network's authorities in force and who made them, whether this
// computer trusts them (and how many authorities of the network it still trusts that the rules
// no longer list), what the network service does about them, and to an admin's device every
// machine's certificate state and what it serves. Nothing is changed anywhere. The questions
// are handed in, so that tests answer them.

#include "quorvel/desktop/network_service/trust_https_here.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {

struct HttpsSectionAuthority {
  // The name of the admin's device that made it.
  std::string by;
  // When its certificate ends, milliseconds since 1970; 0 when it does not read.
  std::uint64_t not_after_ms = 0;

  friend bool operator==(const HttpsSectionAuthority&, const HttpsSectionAuthority&) = default;
};

struct HttpsMachineState {
  std::string machine;
  std::string text;

  friend bool operator==(const HttpsMachineState&, const HttpsMachineState&) = default;
};

struct HttpsMachineServing {
  std::string machine;
  // The names under which it may serve now.
  std::vector<std::string> names;
  // What admins chose for it in the rules.
  std::vector<proto::Front> chosen;
  // Its last report, when the control plane has one.
  std::optional<proto::Serving> reported;
  std::uint64_t reported_ms = 0;

  friend bool operator==(const HttpsMachineServing&, const HttpsMachineServing&) = default;
};

struct HttpsSection {
  std::vector<HttpsSectionAuthority> authorities;
  // Filled only for an admin's device of a network with HTTPS on.
  std::vector<HttpsMachineState> machine_states;
  std::vector<HttpsMachineServing> serving;
  bool on = false;
  // Every authority in force is in this computer's root store; false without one.
  bool trusted_here = false;
  // Authorities of the network in this computer's root store that the rules no longer list.
  std::size_t stale_here = 0;
  // The network service did not answer the question about HTTPS.
  bool service_missing = false;
  // It keeps the network's authorities trusted here while the private network is on.
  bool service_trusts = false;

  friend bool operator==(const HttpsSection&, const HttpsSection&) = default;
};

// How long each question to the control plane may take.
inline constexpr std::chrono::seconds HTTPS_SECTION_LIMIT{20};

struct HttpsSectionSources {
  CurrentRules current;
  // One question on the control plane's certificate service, within HTTPS_SECTION_LIMIT; a
  // refusal fails.
  std::function<boost::asio::awaitable<base::Result<proto::HttpsReply>>(proto::HttpsRequest)>
      ask_https;
  AskNetworkService ask_service;
  // The certificates of this computer's root store, read on the blocking pool.
  std::function<boost::asio::awaitable<base::Result<std::vector<base::Bytes>>>()> root_certificates;
  // The names under which a machine of the rules may serve at a time (the rule that the
  // checks of machines' asks use).
  std::function<std::vector<std::string>(const mesh::Document&, const crypto::EndpointId&,
                                         std::uint64_t now_ms)>
      machine_names;
  // This device.
  crypto::EndpointId own;
  std::function<std::uint64_t()> now_ms;
};

// One run. Fails with the rules' failure, HTTPS_NEEDS_SIGNED_RULES without signed rules, and
// the failure of the machines' list (an admin's device only; an answer of another kind as
// `mesh::unexpected_https_answer`). A root store that does not read trusts nothing; a network
// service that fails or gives no fitting answer is `service_missing`; a failed question about
// what the machines serve counts as no reports.
boost::asio::awaitable<base::Result<HttpsSection>> load_https_section(HttpsSectionSources sources);

} // namespace quorvel::desktop
