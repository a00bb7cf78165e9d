/*
 * Gathers in one coroutine what the HTTPS section displays. It first reads the signed rules, then
 * this computer's root store and the local service, and only for an admin device of a network with
 * HTTPS on does it ask about the machines. Failing to get the rules or the list of entries ends
 * the load with an error; failures of the store, the service or the serving reports only leave
 * their part of the section unfilled. Later steps use the document and the authorities in force
 * that the first step found.
 */
#include "quorvel/desktop/loaders/https_section.h"

#include "quorvel/mesh/control_client/https_requests.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/keeper/network_https_authorities.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/proto/authority_root_store.h"
#include "quorvel/proto/https_authority.h"
#include "quorvel/proto/https_certificate.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// An ID that is no longer among the devices is shown by its check code, so the result does not
// depend on the member still being listed.
std::string https_member_name(const mesh::Document& document, const crypto::EndpointId& id) {
  for (const mesh::Member& member : document.devices) {
    if (member.id == id) {
      return member.name;
    }
  }
  return mesh::format_check_code(id.bytes());
}

std::uint64_t https_certificate_end(base::ByteView der) {
  base::Result<proto::MachineCertificate> read = proto::parse_machine_certificate(der);
  // An unreadable certificate yields 0 as its end and does not fail the whole section.
  return read ? read->not_after_ms : 0;
}

// Certificates of `store` that are authorities for the network's domains and that no authority
// of the rules carries, in force or not.
std::size_t count_stale_authorities(const mesh::Document& document,
                                    const std::vector<base::Bytes>& store) {
  const std::vector<std::string> domains = mesh::collect_network_https_domains(document);
  std::size_t stale = 0;
  for (const base::Bytes& cert : store) {
    const bool listed =
        std::ranges::any_of(document.https.authorities, [&cert](const proto::Authority& authority) {
          return authority.cert == cert;
        });
    // A store with one listed authority, one unlisted authority for these domains and one
    // unrelated certificate counts as 1.
    if (!listed && proto::check_network_authority(cert, std::span<const std::string>(domains))) {
      ++stale;
    }
  }
  return stale;
}

} // namespace

// `sources` is taken by value because the coroutine frame then owns it; a reference could dangle
// once the caller goes on during a suspension.
asio::awaitable<base::Result<HttpsSection>> load_https_section(HttpsSectionSources sources) {
  base::Result<std::shared_ptr<const mesh::Known>> rules = co_await sources.current();
  if (!rules) {
    co_return std::move(rules.error());
  }
  // A successful answer may still hold no rules; that case gets its own error kind, apart from a
  // failed read.
  if (*rules == nullptr) {
    co_return base::Error(std::string(HTTPS_NEEDS_SIGNED_RULES), base::ErrorKind::Unsupported);
  }
  // The rules stay alive through the run; the keeper is not held.
  const std::shared_ptr<const mesh::Known> known = std::move(*rules);
  const mesh::Document& document = known->document;

  HttpsSection section;
  section.on = document.https.on;
  std::vector<base::Bytes> in_force;
  for (const proto::Authority* authority : mesh::list_network_https_authorities(document)) {
    section.authorities.push_back(
        {https_member_name(document, authority->by), https_certificate_end(authority->cert)});
    in_force.push_back(authority->cert);
  }

  // Read once: the stale count needs the store even while no authority is in force.
  if (base::Result<std::vector<base::Bytes>> store = co_await sources.root_certificates()) {
    // With no authority in force there is nothing to trust, so this is false without asking the
    // store check about an empty list.
    section.trusted_here =
        !in_force.empty() && proto::all_authorities_in_root_store(in_force, *store);
    section.stale_here = count_stale_authorities(document, *store);
  }

  base::Result<std::optional<bool>> service = co_await ask_service_to_trust_https(
      sources.ask_service, ip::NetworkPipeRequest{ip::NetworkPipeRequest::Https{}});
  // Three layers are opened here: an error and an empty optional both count as a missing service,
  // while an answer of false is a real answer and goes into service_trusts.
  if (service && *service) {
    section.service_trusts = **service;
  } else {
    section.service_missing = true;
  }

  const std::vector<crypto::EndpointId> admins = mesh::admins_devices(document);
  // With HTTPS off, or on a device that is no admin, the section ends with the local findings and
  // no HTTPS request is sent.
  if (!section.on || std::ranges::find(admins, sources.own) == admins.end()) {
    co_return section;
  }

  base::Result<proto::HttpsReply> listed =
      co_await sources.ask_https(proto::HttpsRequest{proto::HttpsRequest::List{}});
  if (!listed) {
    co_return std::move(listed.error());
  }
  // A reply of another kind is an error here, as the machine states below cannot be worded without
  // the list.
  const auto* list = std::get_if<proto::HttpsReply::List>(&listed->value);
  if (list == nullptr) {
    co_return mesh::unexpected_https_answer(*listed);
  }
  // Read once, so that all machines are judged at the same moment.
  const std::uint64_t now_ms = sources.now_ms();
  // Carries each machine and its names over to the serving loop. The pointers lead into
  // document.devices, which `known` keeps alive across the co_await in between.
  std::vector<std::pair<const mesh::Member*, std::vector<std::string>>> machines;
  for (const mesh::Member& member : document.devices) {
    if (member.place != proto::Place::Machine) {
      continue;
    }
    std::vector<std::string> names = sources.machine_names(document, member.id, now_ms);
    const auto entry =
        std::ranges::find_if(list->entries, [&member](const proto::Entry& listed_entry) {
          return listed_entry.machine == member.id;
        });
    // A machine without an entry is described too, from a null pointer.
    section.machine_states.push_back(
        {member.name,
         proto::describe_https_ask_with_dates(
             in_force, entry == list->entries.end() ? nullptr : &*entry, names, now_ms)});
    // The names are moved only after the description above has used them.
    machines.emplace_back(&member, std::move(names));
  }

  // What the machines serve is shown from no reports when the question fails.
  std::vector<proto::MachineServing> reports;
  if (base::Result<proto::HttpsReply> serving =
          co_await sources.ask_https(proto::HttpsRequest{proto::HttpsRequest::AllServing{}})) {
    // An error or another kind of reply leaves `reports` empty; the records below then carry names
    // and chosen fronts but no report.
    if (auto* answer = std::get_if<proto::HttpsReply::Serving>(&serving->value)) {
      reports = std::move(answer->machines);
    }
  }
  for (auto& [member, names] : machines) {
    HttpsMachineServing record{.machine = member->name, .names = std::move(names)};
    // A machine may have several fronts in the rules; they are collected in the document's order.
    for (const mesh::MachineFront& front : document.fronts) {
      if (front.machine == member->id) {
        record.chosen.push_back(front.front);
      }
    }
    const auto report =
        std::ranges::find_if(reports, [&member](const proto::MachineServing& machine) {
          return machine.machine == member->id;
        });
    if (report != reports.end()) {
      record.reported = report->serving;
      record.reported_ms = report->at_ms;
    }
    section.serving.push_back(std::move(record));
  }
  co_return section;
}

} // namespace quorvel::desktop
