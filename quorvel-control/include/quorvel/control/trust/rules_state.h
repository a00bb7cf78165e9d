#pragma once
// The answer that tells a device what it lacks of its network's signed rules, in pages:
//
//     page       the versions after the device's newest, at most MAX_PAGE_HEADERS headers and
//                MAX_PAGE_BYTES of headers and seals (the first header always), `more` when
//                further versions exist
//     last page  the newest document; the people directory for a signer of the newest version;
//                the claims and `sealing`; for a signer also every waiting device, the checked
//                numbers and the bindings of listed devices; for a person's other device only
//                the waiting non-machine devices of the same person
//
// Runs on the store's strand; every refusal is a `proto::ControlError` as error reason.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/signed_rules_messages.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::control {

inline constexpr std::size_t MAX_PAGE_HEADERS = 5000;
inline constexpr std::size_t MAX_PAGE_BYTES = std::size_t{4} * 1024 * 1024;
inline constexpr std::size_t MAX_ANSWERED_BINDINGS = 64;

// Internal: the device holds a version older than every stored one.
inline constexpr std::string_view NO_VERSIONS_THAT_OLD =
    "the control plane has no versions that old any more";

// Unsigned, Behind (the device holds a newer version than the store), a refusal of the access
// check, or the State page after `after` (see above).
base::Result<proto::TrustReply> answer_rules_state(Store& store, const DeviceRow& row,
                                                   std::optional<std::uint64_t> after,
                                                   std::uint64_t now_ms);

// The page after `after` of `known`, the network's rules: Behind or State, with the document
// and (`with_directory`) the directory on the last page; claims, waiting devices, checked
// numbers and bindings stay empty.
base::Result<proto::TrustReply> build_rules_state(Store& store, std::string_view network,
                                                  const mesh::Known& known,
                                                  std::optional<std::uint64_t> after,
                                                  bool with_directory);

// Keeps the waiting devices that are not `row`'s own, not machines, and of `row`'s person.
void keep_own_waiting_devices(std::vector<proto::Waiting>& waiting, const DeviceRow& row);
// Keeps the bindings of devices that the document lists, the first MAX_ANSWERED_BINDINGS.
void keep_member_bindings(std::vector<proto::Binding>& bindings, const mesh::Known& known);
void drop_seals_after(std::vector<proto::Seal>& seals, std::uint64_t number);

} // namespace quorvel::control
