/*
 * Decides whether a machine's signed ask for certificates is accepted, and which of its names may
 * be signed. The check goes from the signature and the network to the size limits, then to whether
 * the rules give the names to the machine, and last to names that other machines already hold.
 * That last step needs an index of taken names, built beforehand from the records through a cache
 * of parsed certificates. The records themselves come from the control plane through an asker that
 * hides the node and the address.
 */
#include "quorvel/mesh/https/https_ask_check.h"

#include "quorvel/mesh/control_client/https_requests.h"
#include "quorvel/mesh/control_client/https_service.h"
#include "quorvel/mesh/https/https_names.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <variant>

namespace quorvel::mesh {
namespace {

base::Error ask_refusal(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::PermissionDenied);
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

} // namespace

HttpsAsker https_asker_of(MeshNode node, ControlPlaneAddress control) {
  return [node = std::move(node), control = std::move(control)](proto::HttpsRequest request,
                                                                base::Clock::duration limit) {
    return ask_https_service(node, control, std::move(request), limit);
  };
}

boost::asio::awaitable<base::Result<std::vector<proto::Entry>>>
list_https_records(const HttpsAsker& ask, base::Clock::duration limit) {
  base::Result<proto::HttpsReply> reply =
      co_await ask(proto::HttpsRequest{proto::HttpsRequest::List{}}, limit);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // A reply of another kind is not treated as an empty list, which would read as a network without
  // records.
  auto* list = std::get_if<proto::HttpsReply::List>(&reply->value);
  if (list == nullptr) {
    co_return unexpected_https_answer(*reply);
  }
  co_return std::move(list->entries);
}

std::vector<base::Bytes> rules_authority_certificates(const Document& document) {
  std::vector<base::Bytes> certs;
  for (const proto::Authority* authority : list_network_https_authorities(document)) {
    certs.push_back(authority->cert);
  }
  return certs;
}

// Gives the text of the refusal, or nothing when the ask fits. The limits are inclusive and name
// lengths count bytes, not characters. The key is only measured here, not parsed. Running this
// before the name checks bounds the work that one ask can cause.
std::optional<std::string> check_ask_limits(const proto::Ask& ask) {
  if (ask.wants.empty() || ask.wants.size() > MAX_ASK_WANTS) {
    return fmt::format(fmt::runtime(TOO_MANY_WANTS_FORMAT), MAX_ASK_WANTS);
  }
  for (const proto::Want& want : ask.wants) {
    const bool names_fit = !want.names.empty() && want.names.size() <= MAX_WANT_NAMES &&
                           std::ranges::all_of(want.names, [](const std::string& name) {
                             return name.size() <= MAX_WANT_NAME_BYTES;
                           });
    if (!names_fit) {
      return fmt::format(fmt::runtime(TOO_MANY_NAMES_FORMAT), MAX_WANT_NAMES);
    }
    if (want.key.empty() || want.key.size() > MAX_WANT_KEY_BYTES) {
      return std::string(WANT_KEY_CANNOT_BE_RIGHT);
    }
  }
  return std::nullopt;
}

// Accepts a want in two shapes: any number of the machine's own names within the limit, or exactly
// one name behind it. With own names a and b and c behind, [a, b] and [c] pass, while [a, c] is
// refused.
std::optional<std::string> check_want_names(const Document& document,
                                            const proto::EndpointId& machine,
                                            std::span<const std::string> names,
                                            std::uint64_t now_ms) {
  const auto member = std::ranges::find(document.devices, machine, &Member::id);
  if (member == document.devices.end() || member->place != proto::Place::Machine) {
    return std::string(ONLY_MACHINES_GET_CERTIFICATES);
  }
  // An empty list must stop here: `all_of` is true for no names, so an empty want would otherwise
  // be accepted.
  if (names.empty() || names.size() > MAX_WANT_NAMES) {
    return fmt::format(fmt::runtime(TOO_MANY_NAMES_FORMAT), MAX_WANT_NAMES);
  }
  const std::vector<std::string> own = machine_own_names(document, machine, now_ms);
  const std::vector<std::string> behind = machine_behind_names(document, machine, now_ms);
  if (std::ranges::all_of(names, [&own](const std::string& name) { return holds(own, name); })) {
    return std::nullopt;
  }
  if (names.size() == 1 && holds(behind, names.front())) {
    return std::nullopt;
  }
  // The refusal prefers a name that is in neither list. When each name is known but the mix is not
  // allowed, as in [a, c], there is no such name and the first one is reported.
  const auto stranger = std::ranges::find_if(
      names, [&](const std::string& name) { return !holds(own, name) && !holds(behind, name); });
  const std::string& named = stranger != names.end() ? *stranger : names.front();
  return fmt::format(fmt::runtime(NOT_A_NAME_OF_MACHINE_FORMAT), named);
}

std::size_t CertificateFactsCache::BytesHash::operator()(const base::Bytes& bytes) const {
  return std::hash<std::string_view>{}(base::as_text(bytes));
}

// An authority that cannot be parsed is left out without an error, so its certificates do not
// count as issued by the network.
CertificateFactsCache::CertificateFactsCache(const std::vector<base::Bytes>& authorities) {
  for (const base::Bytes& der : authorities) {
    if (auto authority = crypto::Certificate::parse(der)) {
      authorities_.push_back(std::move(*authority));
    }
  }
}

// Parses each distinct certificate once, keyed by its bytes. An unreadable one is stored too, with
// `parsed` empty, so it is not tried again. The result refers to the cached entry, which lets the
// issuer check store its answer there.
HeldCertificate& CertificateFactsCache::facts_of(const base::Bytes& cert) {
  if (auto found = facts_.find(cert); found != facts_.end()) {
    return found->second;
  }
  HeldCertificate held;
  if (auto parsed = crypto::Certificate::parse(cert)) {
    // Only the names and the end: writing out the key or the constraints costs more than
    // reading the whole certificate.
    if (auto alternatives = parsed->subject_alt_names()) {
      for (const crypto::GeneralName& entry : *alternatives) {
        if (entry.kind == crypto::GeneralName::Kind::Dns) {
          held.names.emplace_back(base::as_text(entry.value));
        }
      }
    }
    // Seconds become milliseconds: 1700000000 gives 1700000000000. A missing end, or one not after
    // 1970, leaves the field at its initial value.
    if (auto end = parsed->not_after(); end && end->time_since_epoch().count() > 0) {
      held.not_after_ms = static_cast<std::uint64_t>(end->time_since_epoch().count()) * 1000;
    }
    // The move comes last, because the names and the end are still read from `parsed` above.
    held.parsed.emplace(std::move(*parsed));
  }
  return facts_.emplace(cert, std::move(held)).first->second;
}

// An unset `by_authority` means not checked yet. The first call tries the authorities and keeps
// the answer, false included, so later calls compare nothing.
bool CertificateFactsCache::issued_by_authority(HeldCertificate& held) const {
  if (!held.by_authority) {
    held.by_authority =
        held.parsed && std::ranges::any_of(authorities_, [&held](const crypto::Certificate& by) {
          return held.parsed->is_issued_exactly_by(by);
        });
  }
  return *held.by_authority;
}

std::unordered_set<std::string> asked_names(std::span<const proto::Entry> records) {
  std::unordered_set<std::string> names;
  for (const proto::Entry& record : records) {
    if (record.ask) {
      for (const proto::Want& want : record.ask->ask.wants) {
        names.insert(want.names.begin(), want.names.end());
      }
    }
  }
  return names;
}

// Maps each name to the machines that hold a live network certificate for it. A null `asked`
// indexes every such certificate; otherwise one counts only if it shares a name with `asked`.
TakenNames::TakenNames(std::span<const proto::Entry> records, CertificateFactsCache& cache,
                       std::uint64_t now_ms, const std::unordered_set<std::string>* asked) {
  for (const proto::Entry& record : records) {
    for (const auto& cert : record.certs) {
      HeldCertificate& held = cache.facts_of(cert);
      const bool matters =
          asked == nullptr || std::ranges::any_of(held.names, [asked](const std::string& name) {
            return asked->contains(name);
          });
      // The end is exclusive, so a certificate whose `not_after_ms` equals `now_ms` has expired.
      // The issuer check stands last because it is the costly one, and runs only for certificates
      // that pass the other tests.
      if (!held.parsed || now_ms >= held.not_after_ms || !matters ||
          !cache.issued_by_authority(held)) {
        continue;
      }
      // Each name of the certificate is entered, including names outside `asked`. A machine with
      // several certificates for one name is listed once.
      for (const std::string& name : held.names) {
        std::vector<proto::EndpointId>& holders = holders_[name];
        if (std::ranges::find(holders, record.machine) == holders.end()) {
          holders.push_back(record.machine);
        }
      }
    }
  }
}

// A machine's own certificate does not block it, so it can renew. With A as the only holder, the
// name is free for A and taken for B; with both as holders, it is taken for both.
bool TakenNames::taken_from(const proto::EndpointId& machine, const std::string& name) const {
  const auto found = holders_.find(name);
  return found != holders_.end() &&
         std::ranges::any_of(found->second,
                             [&machine](const proto::EndpointId& by) { return by != machine; });
}

// A name the rules do not give to the machine refuses the whole ask, while a name held by another
// machine is only dropped, as long as some name remains.
base::Result<AcceptedAsk> check_https_ask(const Document& document, const TakenNames& taken,
                                          const proto::Entry& record, std::uint64_t now_ms) {
  if (!record.ask || record.ask->ask.machine != record.machine ||
      !proto::verify_signed_ask(*record.ask)) {
    return ask_refusal(std::string(ASK_NOT_SIGNED_BY_MACHINE));
  }
  const proto::Ask& ask = record.ask->ask;
  if (!std::ranges::equal(ask.network, document.id)) {
    return ask_refusal(std::string(ASK_FOR_ANOTHER_NETWORK));
  }
  if (std::optional<std::string> broken = check_ask_limits(ask)) {
    return ask_refusal(std::move(*broken));
  }
  for (const proto::Want& want : ask.wants) {
    if (auto refused = check_want_names(document, ask.machine, want.names, now_ms)) {
      return ask_refusal(std::move(*refused));
    }
  }
  AcceptedAsk accepted;
  bool any_kept = false;
  for (const proto::Want& want : ask.wants) {
    // Each want gets its list, even one that stays empty, so that `names` lines up with
    // `ask.wants` by index. For wants [a, b] and [c] with c taken, `names` is [[a, b], []] and
    // `dropped` is [c].
    std::vector<std::string>& to_sign = accepted.names.emplace_back();
    for (const std::string& name : want.names) {
      if (taken.taken_from(ask.machine, name)) {
        accepted.dropped.push_back(name);
      } else {
        to_sign.push_back(name);
        any_kept = true;
      }
    }
  }
  // Each want has at least one name by now, so keeping none means that all were dropped and the
  // message has names to show.
  if (!any_kept) {
    return ask_refusal(
        fmt::format(fmt::runtime(NAMES_STILL_TAKEN_FORMAT), fmt::join(accepted.dropped, ", ")));
  }
  return accepted;
}

// Builds the cache and the index for this one record. Passing the asked names spares the issuer
// check for certificates that cannot matter to it.
base::Result<AcceptedAsk> check_https_ask(const Document& document,
                                          std::span<const proto::Entry> records,
                                          const proto::Entry& record, std::uint64_t now_ms) {
  CertificateFactsCache cache(rules_authority_certificates(document));
  const std::unordered_set<std::string> asked = asked_names(std::span(&record, 1));
  const TakenNames taken(records, cache, now_ms, &asked);
  return check_https_ask(document, taken, record, now_ms);
}

} // namespace quorvel::mesh
