/*
 * Takes in versions of a network's signed rules from one of its devices: the first version of a
 * network that has none, or versions that continue the stored ones. `give_locked` decides
 * everything inside one store job, going from access over version numbers and the chain to what
 * may be kept, and stores last. Its result carries the reply and, when versions were stored, what
 * remains to be done. The activity texts become records within the same job; the announcement and
 * the log line wait for the commit. Proofs of recovery codes and versions known to be lost are
 * remembered from one request to the next in `StoreJobState`.
 */
#include "quorvel/control/trust/give_request.h"

#include "refusals/refusal.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/lost_versions.h"
#include "quorvel/control/networks/store/signed_document_views.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store_error.h"
#include "quorvel/control/trust/rules_change_words.h"
#include "quorvel/control/trust/trust_access.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/permissions.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// Tells the giver the newest number the store holds, 0 when the network has no version yet.
proto::TrustReply behind(std::uint64_t newest) {
  return proto::TrustReply{proto::TrustReply::Behind{newest}};
}

proto::TrustReply done() {
  return proto::TrustReply{proto::TrustReply::Done{}};
}

base::log::Logger give_logger(const crypto::EndpointId& by, const std::string& network) {
  return trust_logger().with("by", by.to_string()).with("network", network);
}

bool names_signer(const proto::Header& header, const crypto::EndpointId& id) {
  return std::ranges::find(header.signers, id) != header.signers.end();
}

// What is left to do once the strand is released: the log line, the activity of the caller and
// the announcement of its network.
struct LeftToDo {
  // A view that is read after the job has ended, so it must point at a text that outlives the job,
  // such as a constant.
  std::string_view event;
  // Empty for a network's first version, whose log line then carries no number.
  std::optional<std::uint64_t> version;
  std::vector<std::string> activity;
};

// `row` and `kept` are filled together when versions were stored and are both empty otherwise. A
// reply of `Done` alone does not mean that something was stored: a version the store already had
// gets it too.
struct Handled {
  base::Result<proto::TrustReply> reply;
  // The caller as the store knew it while the versions were kept.
  std::optional<DeviceRow> row;
  std::optional<LeftToDo> kept;
};

Handled answer_only(base::Result<proto::TrustReply> reply) {
  return Handled{std::move(reply), std::nullopt, std::nullopt};
}

// Whether the caller proved the recovery code of the newest version; a proof of an older code
// counts for nothing here. Runs on the store's strand.
bool is_recovering_locked(const StoreJobState& jobs, const mesh::Known& known,
                          const crypto::EndpointId& id) {
  std::optional<crypto::EndpointId> proved = jobs.recovering.lookup(id);
  return proved && newest_recovery_is(known, *proved);
}

// The first version of a network without signed rules.
Handled give_first_version_locked(Store& store, const crypto::EndpointId& id, const DeviceRow& row,
                                  const proto::RulesVersions& bundle, std::uint64_t now_ms) {
  // Without signed rules there are no signers to ask about, so here the right to begin comes from
  // the device being an active admin's.
  if (!is_active_admin_device(row.device)) {
    return answer_only(
        refusal(proto::ControlErrorCode::Forbidden, std::string(proto::ONLY_ADMIN_DEVICES)));
  }
  base::Result<mesh::Known> verified = mesh::check_first_rules_version(bundle_as_state(bundle));
  if (!verified) {
    return answer_only(refusal(proto::ControlErrorCode::Invalid, verified.error().message()));
  }
  const proto::SignedHeader& first = bundle.headers.front();
  // A first version stands alone: one header, number 1, nothing named before it, made by the
  // giver, who must also be among its signers, and with the directory present. A bundle with
  // versions 1 and 2 is refused even if both are well signed.
  if (bundle.headers.size() != 1 || first.header.number != 1 ||
      first.header.before != proto::Bytes32{} || first.by != id ||
      !names_signer(first.header, id) || !verified->directory) {
    return answer_only(
        refusal(proto::ControlErrorCode::Invalid, std::string(NO_FIRST_VERSION_OF_RULES)));
  }
  auto known = std::make_shared<const mesh::Known>(std::move(*verified));
  base::Result<bool> matches = rules_match_tables(store, row.network, *known);
  if (!matches) {
    return answer_only(storage_error(matches.error()));
  }
  if (!*matches) {
    // The tables changed since the device drafted from them: it drafts again.
    return answer_only(behind(0));
  }
  auto stored = store_signed_rules(store, row.network, bundle.headers, known, now_ms);
  if (!stored) {
    return answer_only(storage_error(stored.error()));
  }
  const proto::Header& header = first.header;
  std::string text = fmt::format(fmt::runtime(SIGNED_RULES_TURNED_ON),
                                 header.recovery ? WITH_RECOVERY_CODE : WITHOUT_RECOVERY_CODE,
                                 mesh::hash_signers(header));
  return Handled{done(), row, LeftToDo{RULES_SIGNED_FROM_NOW, std::nullopt, {std::move(text)}}};
}

Handled give_locked(Store& store, StoreJobState& jobs, const crypto::EndpointId& id,
                    const proto::RulesVersions& bundle, std::uint64_t now_ms) {
  // The request brings just an endpoint id; the network and the device's rights are read here, in
  // the same job that stores the versions.
  base::Result<std::optional<DeviceRow>> read = get_device(store, id, now_ms);
  if (!read) {
    return answer_only(to_internal_control_error(read.error()).to_error());
  }
  if (!*read) {
    return answer_only(
        refusal(proto::ControlErrorCode::Forbidden, std::string(GIVER_NOT_ENROLLED)));
  }
  const DeviceRow& row = **read;
  auto loaded = load_known_rules(store, row.network);
  if (!loaded) {
    return answer_only(to_internal_control_error(loaded.error()).to_error());
  }
  if (*loaded == nullptr) {
    return give_first_version_locked(store, id, row, bundle, now_ms);
  }
  const mesh::Known& known = **loaded;
  const std::uint64_t newest = known.newest_number();
  // `back` and `front` need at least one header; `answer_give` has refused an empty bundle before
  // the job starts.
  const proto::SignedHeader& last_header = bundle.headers.back();
  const std::uint64_t first = bundle.headers.front().header.number;
  const std::uint64_t last = last_header.header.number;

  const bool signer = is_newest_signer(known, id);
  // A signer is never treated as recovering, even with a proof on record, so it stays under the
  // usual access check and may name other signers.
  const bool recovering = !signer && is_recovering_locked(jobs, known, id);
  const bool outside = mesh::signed_outside_chain(known, bundle.headers);

  // A rules admin may hand in versions signed outside the chain only when they make it a
  // signer; a recovering device skips the access check, having proved more than it asks.
  const bool rules_admin = outside && device_is_rules_admin(known, row);
  bool admin = false;
  // Versions signed outside the chain that do not name the giver fall to the second branch, where
  // even a rules admin must pass the usual access check. `admin` then stays false, and that
  // decides below whether such versions may be kept.
  if (outside && names_signer(last_header.header, id) && (rules_admin || recovering)) {
    admin = rules_admin;
  } else if (!recovering) {
    if (auto access = check_device_access(store, row, known.newest()); !access) {
      return answer_only(std::move(access.error()));
    }
  }

  // Nothing new is offered. With 7 as the newest, a bundle ending in the very same version 7 is a
  // repeat and gets `Done`; one ending in 5, or in a different version 7, gets `Behind` with 7.
  if (newest >= last) {
    return answer_only(last_header.header == known.newest().header ? done() : behind(newest));
  }
  // The bundle must join on without a gap. With 7 as the newest, one that starts at 9 is answered
  // `Behind`, one that starts at 8 fits, and one that starts at 5 overlaps and goes on to the
  // chain check.
  if (first > newest + 1) {
    return answer_only(behind(newest));
  }

  // Comes after the number checks, so a stale or gapped bundle is answered without checking its
  // chain. `checked` is the complete state that is stored at the end if nothing below refuses it.
  base::Result<mesh::Known> checked =
      mesh::check_rules_chain(known, bundle_as_state(bundle), now_ms);
  if (!checked) {
    return answer_only(refusal(proto::ControlErrorCode::Invalid, checked.error().message()));
  }
  if (checked->document.name != known.document.name) {
    return answer_only(
        refusal(proto::ControlErrorCode::Invalid, std::string(NETWORK_HAS_ANOTHER_NAME)));
  }
  if (std::optional<std::string> machine = check_machine_rules(known.document, checked->document)) {
    give_logger(id, row.network).info(MACHINE_RULE_REFUSED);
    return answer_only(refusal(proto::ControlErrorCode::Invalid, std::move(*machine)));
  }
  // A failed comparison is refused as well: it leaves open whether the new document would lose
  // sections.
  base::Result<bool> drops = drops_newer_extensions(known.document_bytes, bundle.document);
  if (!drops) {
    return answer_only(refusal(proto::ControlErrorCode::Invalid, drops.error().message()));
  }
  if (*drops) {
    give_logger(id, row.network).info(OLDER_PROGRAM_REFUSED);
    return answer_only(
        refusal(proto::ControlErrorCode::Invalid, std::string(CHANGE_BY_OLDER_PROGRAM)));
  }

  const bool foreign = outside && !recovering && !admin;
  const bool with_directory = checked->directory.has_value();
  // Outside the chain and without a recovery, versions are kept just from a rules admin they make
  // a signer, and with a directory. In the other cases the directory alone decides. A signer's
  // versions without one are therefore neither foreign nor kept, and end in the refusal for the
  // missing people list.
  const bool keep = outside && !recovering ? admin && with_directory : with_directory;

  // Versions that other devices hold and the store lacks: nothing may be kept past them, and
  // an offer that cannot be kept either must at least go beyond them.
  for (const LostKind kind : {LostKind::Chain, LostKind::Foreign}) {
    // A lost version is no obstacle once the store has reached its number, or when the bundle
    // contains that very version by number and hash. A foreign one counts just against offers that
    // are themselves signed outside the chain.
    std::optional<LostVersion> lost = jobs.lost.find(row.network, kind);
    if (!lost || lost->number <= newest || (kind == LostKind::Foreign && !outside) ||
        bundle_has_version(bundle.headers, lost->number, lost->hash)) {
      continue;
    }
    // With 4 as the newest and 6 lost, a bundle with just version 5 could be kept but is refused,
    // naming 5 to 6 as lost. An offer that cannot be kept passes when it ends at 7, and is then
    // remembered in place of an older one.
    if (keep || lost->number >= last) {
      return answer_only(
          refusal(proto::ControlErrorCode::Internal,
                  fmt::format(fmt::runtime(VERSIONS_LOST), newest + 1, lost->number)));
    }
  }

  if (!keep) {
    give_logger(id, row.network).with("version", last).info(RULES_CANNOT_BE_KEPT);
    // A client's foreign versions are refused before the memory is written, so they cannot make
    // the loop above turn down later offers.
    if (foreign && row.device.kind == proto::DeviceKind::Client) {
      return answer_only(
          refusal(proto::ControlErrorCode::Forbidden, std::string(RECOVERY_NEEDS_ADMIN_SIGN_IN)));
    }
    // The hash is remembered with the number, so a later bundle is recognised by holding this
    // exact version and not merely one of the same number.
    jobs.lost.remember(row.network, foreign ? LostKind::Foreign : LostKind::Chain,
                       LostVersion{last, mesh::hash_rules_header(last_header.header)});
    if (foreign) {
      return answer_only(
          refusal(proto::ControlErrorCode::Forbidden, std::string(RECOVERY_NEEDS_ADMIN_SIGN_IN)));
    }
    return answer_only(refusal(proto::ControlErrorCode::Invalid, std::string(PEOPLE_LIST_MISSING)));
  }

  // The lists are compared whole, so the recovering device must be the sole signer of the last
  // version; itself plus one other is refused. Earlier versions in the bundle are not looked at
  // here.
  if (recovering && last_header.header.signers != std::vector<proto::EndpointId>{id}) {
    return answer_only(
        refusal(proto::ControlErrorCode::Invalid, std::string(RECOVERY_NAMES_ONLY_ITSELF)));
  }
  // The bundle may overlap what the store has. `last` is above `newest` by now, so a header
  // remains to be added, which `front` and `back` below rely on.
  const std::vector<proto::SignedHeader> added = headers_after_newest(bundle.headers, known);
  auto stored = store_signed_rules(
      store, row.network, added, std::make_shared<const mesh::Known>(std::move(*checked)), now_ms);
  if (!stored) {
    return answer_only(storage_error(stored.error()));
  }
  // Only now is the memory of lost versions of no more use: a refusal above keeps it.
  jobs.lost.forget(row.network);
  // The proof is used up by the recovery it allowed. The device needs it no longer, being the
  // signer of the version just stored.
  if (recovering) {
    jobs.recovering.remove(id);
  }

  // The number is set here, unlike for a first version, so the log line names the last version
  // kept.
  LeftToDo kept{RULES_CHANGED, last, {}};
  // One version from its signer speaks for itself in the change texts.
  if (added.size() != 1 || !(signer || recovering) || admin) {
    kept.activity.push_back(fmt::format(fmt::runtime(GAVE_VERSIONS), added.front().header.number,
                                        added.back().header.number));
  }
  // `known` is still the state from before the store call, so the texts describe the step from it
  // to what was stored.
  for (std::string& text : describe_rules_change(known, **stored, now_ms)) {
    kept.activity.push_back(std::move(text));
  }
  return Handled{done(), row, std::move(kept)};
}

// Announces the network of the kept versions, whose records were stored with them, and logs
// them.
void finish_kept(const GiveRequestParts& parts, const DeviceRow& row, const LeftToDo& kept) {
  // Uses the row read inside the job, so the network announced is the one the versions were stored
  // for.
  announce_network_change(*parts.live, row.network);
  base::log::Logger logger = give_logger(row.device.id, row.network);
  if (kept.version) {
    logger = logger.with("version", *kept.version);
  }
  logger.info(fmt::runtime(kept.event));
}

} // namespace

asio::awaitable<base::Result<proto::TrustReply>>
answer_give(GiveRequestParts parts, crypto::EndpointId id, proto::RulesVersions bundle) {
  if (bundle.headers.empty()) {
    co_return refusal(proto::ControlErrorCode::Invalid, std::string(NO_VERSION_GIVEN));
  }
  // The kept versions and the caller's records of them, in order, are stored together.
  auto give = [jobs = parts.store_jobs, id, bundle = std::move(bundle),
               now_ms = parts.clock.unix_time_ms()](
                  Store& store, ControlActivities& noted) -> base::Result<Handled> {
    // A refusal is an ordinary value of the job, not its error. It has no `kept`, so no activity
    // is noted for it.
    Handled handled = give_locked(store, *jobs, id, bundle, now_ms);
    if (handled.kept && handled.row) {
      for (const std::string& text : handled.kept->activity) {
        noted.push_back({handled.row->network, handled.row->device, text});
      }
    }
    return handled;
  };
  base::Result<Handled> handled =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(give));
  // This is a failure of the job or its commit, as opposed to the reply that `give_locked` chose.
  // It is tested first, so a `Done` is never sent for versions that were not committed.
  if (!handled) {
    co_return storage_error(handled.error());
  }
  if (handled->kept && handled->row) {
    // Straight after the commit, with no wait between: a cancellation cannot drop it.
    finish_kept(parts, *handled->row, *handled->kept);
  }
  co_return std::move(handled->reply);
}

// Gives the text for the first new rule that starts from a single machine, access rules before
// port rules, or nothing when there is no objection. New means that the id is not in `previous`:
// if that has access rules 1 and 2, a machine's rule 2 passes and its rule 3 is reported. A
// network that already has such rules can thus still change others.
std::optional<std::string> check_machine_rules(const mesh::Document& previous,
                                               const mesh::Document& next) {
  // The machine that `side` names as a single device of `next`, if it is one.
  auto machine_named = [&](const proto::Selector& side) -> const mesh::Member* {
    const auto* device = std::get_if<proto::Selector::Device>(&side.value);
    if (device == nullptr) {
      return nullptr;
    }
    // Searches the devices of `next`, so a machine that joins in the same change is recognised
    // too.
    const auto found = std::ranges::find_if(next.devices, [&](const mesh::Member& member) {
      return member.name == device->name && member.place == proto::Place::Machine;
    });
    return found == next.devices.end() ? nullptr : &*found;
  };
  std::set<std::uint64_t> old_access;
  for (const proto::Rule& rule : previous.access) {
    old_access.insert(rule.id);
  }
  std::set<std::uint64_t> old_ports;
  for (const proto::PortRule& rule : previous.ports) {
    old_ports.insert(rule.id);
  }
  for (const proto::Rule& rule : next.access) {
    const mesh::Member* machine = machine_named(rule.spec.from);
    if (machine != nullptr && !old_access.contains(rule.id)) {
      return fmt::format(fmt::runtime(MACHINE_GETS_PORTS_ONLY), machine->name, rule.id,
                         proto::permission_set_text(rule.spec.allow));
    }
  }
  for (const proto::PortRule& rule : next.ports) {
    const mesh::Member* machine = machine_named(rule.spec.from);
    if (machine != nullptr && !old_ports.contains(rule.id)) {
      return fmt::format(fmt::runtime(MACHINE_PORT_RULE_DOES_NOTHING), machine->name, rule.id);
    }
  }
  return std::nullopt;
}

base::Result<bool> drops_newer_extensions(base::ByteView previous, base::ByteView next) {
  return mesh::document_drops_sections(previous, next);
}

// The number is compared first, so a hash is computed just for a header with the number sought.
// The same number with another hash is a different version and does not count.
bool bundle_has_version(std::span<const proto::SignedHeader> headers, std::uint64_t number,
                        const proto::Bytes32& hash) {
  return std::ranges::any_of(headers, [&](const proto::SignedHeader& header) {
    return header.header.number == number && mesh::hash_rules_header(header.header) == hash;
  });
}

// Copies the four parts of the bundle into the form that the rules checks take; whatever else the
// state holds keeps its default.
proto::TrustState bundle_as_state(const proto::RulesVersions& bundle) {
  proto::TrustState state;
  state.headers = bundle.headers;
  state.document = bundle.document;
  state.directory = bundle.directory;
  state.seals = bundle.seals;
  return state;
}

} // namespace quorvel::control
