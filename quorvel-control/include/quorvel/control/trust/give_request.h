#pragma once
// Handing in new versions of a network's signed rules: `Give`, with the first version that
// turns signed rules on, and the checks it shares with `Restore` (restore_request.h).
//
// A `Give` on a signed network, one job on the store's strand, checks in this order:
//
//     access     versions signed outside the chain, whose last one names the caller among
//                its signers, from a rules admin or a device that proved the recovery code;
//                from a recovering device anything; else `check_device_access`
//     numbers    ending at or below the newest held: Done when the last is the newest held,
//                else Behind; starting past the next one: Behind
//     the model  the chain after the held rules (quorvel-mesh), the network's name, no new rule
//                that gives a machine more than ports, no section of a newer program dropped
//     lost       no version that devices offered before and that could not be kept is skipped
//                (lost_versions.h)
//     keeping    with the people directory (for versions signed outside the chain, only from a
//                rules admin): stored, the lost versions forgotten, recorded and announced;
//                without it the offer is remembered as lost and refused
//
// The first version comes only from an admin device: one version, number 1, signed by the
// caller and naming it, with the people directory, whose document still says what the
// network's tables say (else Behind 0).

#include "quorvel/control/server/control_server.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::control {

// Refusals. Invalid unless said otherwise.
inline constexpr std::string_view NO_VERSION_GIVEN = "there is no version";
// Forbidden: the caller's row is gone by the time its versions are looked at.
inline constexpr std::string_view GIVER_NOT_ENROLLED = "this device is not enrolled";
inline constexpr std::string_view NETWORK_HAS_ANOTHER_NAME = "the network has another name";
// The machine's name, the rule's number and its permissions.
inline constexpr std::string_view MACHINE_GETS_PORTS_ONLY =
    "machines get ports only: {} is a machine, and rule #{} would let it {} on other devices; "
    "let it reach ports of other machines with a rule between machines";
// The machine's name and the rule's number.
inline constexpr std::string_view MACHINE_PORT_RULE_DOES_NOTHING =
    "{} is a machine, and rules for ports are for client devices: rule #{} would do nothing; add "
    "a rule between machines instead";
inline constexpr std::string_view CHANGE_BY_OLDER_PROGRAM =
    "an admin's device with a newer version of Quorvel changed this network before, and this "
    "version would undo a part of that without knowing; update Quorvel on this device, and then "
    "try again";
// Internal; the first and the last number lost.
inline constexpr std::string_view VERSIONS_LOST =
    "the control plane lost versions {} to {} of the rules, and other devices know them already. "
    "Use an admin's device that knows them first, and then try again";
inline constexpr std::string_view RECOVERY_NAMES_ONLY_ITSELF =
    "with the recovery code a device can only name itself";
// Forbidden.
inline constexpr std::string_view RECOVERY_NEEDS_ADMIN_SIGN_IN =
    "a recovery code only works on a device where an admin signed in";
inline constexpr std::string_view PEOPLE_LIST_MISSING =
    "the list of people is missing, which only admins' devices have";
inline constexpr std::string_view NO_FIRST_VERSION_OF_RULES =
    "this is no first version of the rules";

// Info events of the service's log target, with the fields "by" and "network" (and "version"
// where a number is known).
inline constexpr std::string_view MACHINE_RULE_REFUSED = "a rule from a machine was refused";
inline constexpr std::string_view OLDER_PROGRAM_REFUSED =
    "a change by an older program was refused";
inline constexpr std::string_view RULES_CHANGED = "rules changed";
inline constexpr std::string_view RULES_CANNOT_BE_KEPT = "rules are newer and cannot be kept";
inline constexpr std::string_view RULES_SIGNED_FROM_NOW = "rules are signed from now on";

// Activity texts: the first and the last number stored.
inline constexpr std::string_view GAVE_VERSIONS =
    "gave the control plane versions {} to {} of the rules";
// `WITH_RECOVERY_CODE` or `WITHOUT_RECOVERY_CODE`, and the signers' fingerprint.
inline constexpr std::string_view SIGNED_RULES_TURNED_ON =
    "turned on signed rules {} a recovery code: from now on only admins' devices change the "
    "network (fingerprint {})";
inline constexpr std::string_view WITH_RECOVERY_CODE = "with";
inline constexpr std::string_view WITHOUT_RECOVERY_CODE = "without";

// The parts of the running control plane that handed-in versions use.
struct GiveRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<StoreJobState> store_jobs;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// The answer to a Give of `bundle` from `id`: Done or Behind (see above); a refusal is a
// `proto::ControlError` as error reason. The caller passed the entry check already; its row is
// read again in the job on the store's strand.
boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_give(GiveRequestParts parts, crypto::EndpointId id, proto::RulesVersions bundle);

// The refusal text of the first new rule of `next` that lets a machine (named as a single
// device that `next` lists as a machine) do more than reach ports, or that gives one a port
// rule; rules whose number `previous` already has are never refused.
std::optional<std::string> check_machine_rules(const mesh::Document& previous,
                                               const mesh::Document& next);

// Whether `next` leaves out a section kind that `previous` carries: a program that does not
// know the section would undo what a newer one wrote there. Fails with the refusal of a
// document that does not read.
base::Result<bool> drops_newer_extensions(base::ByteView previous, base::ByteView next);

// Whether `headers` hold the version `number` whose header hash is `hash`.
bool bundle_has_version(std::span<const proto::SignedHeader> headers, std::uint64_t number,
                        const proto::Bytes32& hash);

// The bundle in the form the checks of quorvel-mesh read: its versions, document, directory
// and seals, and nothing else.
proto::TrustState bundle_as_state(const proto::RulesVersions& bundle);

} // namespace quorvel::control
