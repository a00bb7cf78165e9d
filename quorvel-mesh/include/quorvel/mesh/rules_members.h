#pragma once
// Small operations on a document, its people directory and the verified state: a member as
// the control plane's device record, whether a peer is an admin's device now, whether a rule
// names a device, people by e-mail address, rule sides in their signed form, the run-as
// policy's entries of machines that go, and whether the rules hang on one computer. They hold
// no state of their own.

#include "quorvel/mesh/rules_chain.h"
#include "quorvel/mesh/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view NOT_IN_THIS_NETWORK = "{} is not in this network";

// `member` of `document` as a device record at `now`: a machine is an `Agent`, the role is
// `Admin` only for an admin of an admin person, `user` is "#" and the owner's number, and
// people's devices of a network with an age limit expire. The rest is empty.
proto::Device make_device_entry(const Document& document, const Member& member, std::uint64_t now);

// Whether `peer` is one of the newest version's signers and, among the members at `now`, one
// whose membership has not expired.
bool peer_is_current_admin_device(const Known& known, const EndpointId& peer, std::uint64_t now);

// Whether a rule of `document` names a device `name`, byte for byte.
bool rules_name_device(const Document& document, std::string_view name);

// The first entry whose address is `typed` trimmed and lower-cased.
std::optional<Entry> find_person_by_email(std::span<const Entry> people, std::string_view typed);

// A side as a person edits it (a person by address) in its signed form (a person by "#" and
// number); other sides as they are. Refusal: `NOT_IN_THIS_NETWORK` with the address as given.
base::Result<proto::Selector> resolve_principal(const Directory& directory,
                                                const proto::Selector& side);

// Removes, keeping the order of the rest, every use for one machine whose machine is among
// `machines`.
void drop_run_as_entries_of_machines(std::vector<proto::RunAsUse>& uses,
                                     std::span<const EndpointId> machines);

// Whether losing one computer would leave nobody able to change the rules: the newest version
// has no recovery key, and its signers come to fewer than two computers. A signer counts as the
// host name it reports in `devices` (a "-cli" at its end dropped, since the command-line device
// of a computer is that computer), or as its check code when it is not listed.
bool rules_hang_on_one_computer(const Known& known, std::span<const proto::Device> devices);

} // namespace quorvel::mesh
