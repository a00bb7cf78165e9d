/*
 * Signs HTTPS certificates for machines that asked for one. sign_machine_certificates first checks
 * that this device may sign, lists the records, gets the authority and then takes the asks one at
 * a time. Each ask goes through answer_https_ask on the blocking pool, and its certificates are
 * sent through ask_https before the next ask begins. A refused ask becomes a problem in the
 * outcome and the pass goes on, while a failed exchange ends the pass with an error. When no
 * record holds an ask, entry_needs_new_certificate decides whether the authority step still runs.
 */
#include "quorvel/mesh/https/signing_pass.h"

#include "quorvel/mesh/control_client/https_requests.h"
#include "quorvel/mesh/https/authority_keeper.h"
#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/saturating.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

const base::log::Logger& pass_logger() {
  static const base::log::Logger logger{std::string(HTTPS_LOG_TARGET)};
  return logger;
}

// Only the newest header's signer list counts; having signed earlier rules does not make this
// true.
bool signs_newest(const Known& known, const proto::EndpointId& own) {
  const auto& signers = known.newest().header.signers;
  return std::ranges::find(signers, own) != signers.end();
}

// An id missing from the device list gives false, just like a device whose place is not Machine.
bool is_machine_of(const Document& document, const proto::EndpointId& id) {
  const auto member = std::ranges::find(document.devices, id, &Member::id);
  return member != document.devices.end() && member->place == proto::Place::Machine;
}

} // namespace

// Falls back to the check code of the id when the document does not list the machine, so log lines
// and problems can still name it.
std::string machine_display_name(const Document& document, const proto::EndpointId& machine) {
  const auto member = std::ranges::find(document.devices, machine, &Member::id);
  if (member != document.devices.end()) {
    return member->name;
  }
  return format_check_code(machine.bytes());
}

// Stops at the first certificate that calls for a replacement. An entry without certificates gives
// false, and so does one whose machine the document does not list as a machine.
bool entry_needs_new_certificate(const Document& document, std::span<const base::Bytes> authorities,
                                 const proto::Entry& record, std::uint64_t now_ms) {
  if (!is_machine_of(document, record.machine)) {
    return false;
  }
  for (const auto& cert : record.certs) {
    const bool by_authority =
        std::ranges::any_of(authorities, [&cert](const base::Bytes& authority) {
          return is_signed_by(cert, authority);
        });
    if (!by_authority) {
      return true;
    }
    auto facts = read_certificate(cert);
    if (!facts) {
      continue;
    }
    // The sum saturates because a wrapped one would be small and make an expiring certificate look
    // fresh. The comparison is strict: with now_ms at 1000 and a horizon of, say, 500, an expiry
    // of 1499 is due and 1500 is not.
    if (facts->not_after_ms < base::saturating_add(now_ms, RENEWAL_HORIZON_MS)) {
      return true;
    }
  }
  return false;
}

// Needs record.ask to be set, which the pass ensures by collecting only such records. One failed
// signature fails the whole answer, so a caller never gets a partly signed one.
base::Result<AnsweredAsk> answer_https_ask(const Document& document, const TakenNames& taken,
                                           const proto::Entry& record,
                                           const AuthoritySigner& authority, std::uint64_t now_ms) {
  base::Result<AcceptedAsk> accepted = check_https_ask(document, taken, record, now_ms);
  if (!accepted) {
    return std::move(accepted.error());
  }
  AnsweredAsk answered{std::move(*accepted), {}};
  const auto& wants = record.ask->ask.wants;
  // Wants and accepted name lists are matched by index, so the shorter one sets the bound: three
  // wants and two name lists give two pairs.
  const std::size_t pairs = std::min(wants.size(), answered.accepted.names.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::vector<std::string>& names = answered.accepted.names[i];
    if (names.empty()) {
      continue;
    }
    auto cert = authority.sign(names, wants[i].key, now_ms);
    if (!cert) {
      return std::move(cert.error());
    }
    answered.certs.push_back(std::move(*cert));
  }
  return answered;
}

asio::awaitable<base::Result<SigningOutcome>>
sign_machine_certificates(RulesAsker asker, HttpsAsker ask_https,
                          std::filesystem::path state_folder, base::Clock::duration limit) {
  SigningOutcome outcome;
  const proto::EndpointId own = asker.node.endpoint.id();
  {
    // The inner scope drops this snapshot before the first wait. Rules can change while the
    // coroutine is suspended, so later steps ask the keeper again.
    const std::shared_ptr<const Known> known = asker.keeper->known();
    if (!known || !signs_newest(*known, own) || !known->document.https.on) {
      co_return outcome;
    }
  }
  base::Result<std::vector<proto::Entry>> records = co_await list_https_records(ask_https, limit);
  if (!records) {
    co_return std::move(records.error());
  }
  const std::uint64_t now_ms = asker.node.runtime.clock->unix_time_ms();
  // These pointers refer into records, which must stay unchanged until the last ask is answered.
  std::vector<const proto::Entry*> asks;
  for (const proto::Entry& record : *records) {
    if (record.ask) {
      asks.push_back(&record);
    }
  }
  if (asks.empty()) {
    const std::shared_ptr<const Known> known = asker.keeper->known();
    if (!known) {
      co_return outcome;
    }
    const std::vector<base::Bytes> authorities = rules_authority_certificates(known->document);
    const bool needed = std::ranges::any_of(*records, [&](const proto::Entry& record) {
      return entry_needs_new_certificate(known->document, authorities, record, now_ms);
    });
    if (!needed) {
      co_return outcome;
    }
  }

  auto ensuring = ensure_https_authority(asker, state_folder, false, limit);
  base::Result<std::optional<HttpsAuthority>> authority = co_await std::move(ensuring);
  if (!authority) {
    co_return std::move(authority.error());
  }
  if (!*authority) {
    co_return outcome;
  }
  // Holding this pointer keeps the document alive for the reference below and for the work on the
  // blocking pool, even if the keeper moves on to newer rules.
  const std::shared_ptr<const Known> known = asker.keeper->known();
  if (!known) {
    co_return base::Error(std::string(HTTPS_NEEDS_SIGNED_RULES), base::ErrorKind::InvalidInput);
  }
  const Document& document = known->document;
  // The authority and every machine's certificates are read once for the whole pass.
  base::Result<AuthoritySigner> opened =
      AuthoritySigner::open((*authority)->key_pem, (*authority)->cert);
  if (!opened) {
    co_return std::move(opened.error());
  }
  CertificateFactsCache cache(rules_authority_certificates(document));
  const std::unordered_set<std::string> asked = asked_names(*records);
  const TakenNames taken(*records, cache, now_ms, &asked);

  for (const proto::Entry* record : asks) {
    const std::string name = machine_display_name(document, record->machine);
    const AuthoritySigner& signer = *opened;
    // The captured references point into this coroutine's frame. They hold because the work is
    // awaited before the iteration goes on.
    auto work = [&document, &taken, record, &signer, now_ms] {
      return answer_https_ask(document, taken, *record, signer, now_ms);
    };
    base::Result<AnsweredAsk> answered =
        co_await base::run_blocking(asker.node.runtime.blocking, work);
    if (!answered) {
      const std::string text = answered.error().chain_text();
      pass_logger().with("machine", name).warn(NO_CERTIFICATE_LOG, text);
      outcome.problems.push_back({name, text});
      continue;
    }
    proto::HttpsRequest give{
        proto::HttpsRequest::Give{record->machine, record->ask->ask.time_ms, answered->certs}};
    base::Result<proto::HttpsReply> reply = co_await ask_https(std::move(give), limit);
    if (!reply) {
      co_return std::move(reply.error());
    }
    if (!std::holds_alternative<proto::HttpsReply::Done>(reply->value)) {
      co_return unexpected_https_answer(*reply);
    }
    pass_logger().with("machine", name).info("{}", SIGNED_CERTIFICATE_LOG);
    // A signed machine can also appear among the problems: it got certificates for the accepted
    // names, and the dropped ones are reported here.
    if (!answered->accepted.dropped.empty()) {
      outcome.problems.push_back({name, fmt::format(fmt::runtime(NAMES_STILL_TAKEN_FORMAT),
                                                    fmt::join(answered->accepted.dropped, ", "))});
    }
    outcome.signed_machines.push_back({name, std::move(answered->accepted.names)});
  }
  co_return outcome;
}

} // namespace quorvel::mesh
