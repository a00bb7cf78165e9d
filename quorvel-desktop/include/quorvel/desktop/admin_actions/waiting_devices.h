#pragma once
// Saying yes or no to a device that waits to be let into the network, in one of three ways:
//
//     "Refuse"                                  remove_device_as_admin, by its key
//     "Approve", not waiting in signed rules    `ApproveDevice` to the control plane
//     "Approve", waiting in signed rules:
//       this device signs the rules             a signed change with `admit_device_in_draft`
//       a member's device                       a signed `Vouch` handed to the control plane;
//                                               the join rules take it only when the same
//                                               person owns both devices, else an admin must
//
// The outcome is the text the page shows.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {
class DeviceKey;
}

namespace quorvel::desktop {

inline constexpr std::chrono::seconds WAITING_DEVICE_LIMIT{20};

// "{}" is the waiting device's name.
inline constexpr std::string_view DEVICE_APPROVED_TEXT =
    "{} is approved. To reach that computer, choose \u201cAdd this computer\u201d on it.";
inline constexpr std::string_view DEVICE_REFUSED_TEXT = "{} was refused";
inline constexpr std::string_view RULES_NOT_SIGNED_ANY_MORE = "the rules are not signed any more";
inline constexpr std::string_view ADMIN_HAS_TO_SAY_YES = "an admin has to say yes to this device";
inline constexpr std::string_view NO_VOUCH_SIGNATURE = "the yes to this device could not be signed";

// A waiting device as the pages hold it.
struct WaitingDevice {
  std::string name;
  crypto::EndpointId id;
  // Its entry when it waits in the signed rules (its host, system, place and since when it
  // waits); none when the control plane keeps it waiting.
  std::optional<proto::Waiting> in_rules;
  // Its owner's e-mail address.
  std::optional<std::string> email;
  // It is let in already and asks for a renewal; never for a device the control plane keeps.
  bool again = false;
  // Its owner is an admin, as far as this device can tell.
  bool admin = false;
};

// This device's yes to `waiting` of the network `rules`, naming version `number` at `time_ms`.
// Fails (kind Other) only when signing fails.
base::Result<proto::ClaimProof::Vouch>
make_vouch_claim(const mesh::Known& rules, const proto::Waiting& waiting,
                 const mesh::DeviceKey& key, std::uint64_t number, std::uint64_t time_ms);

// Approves (`approve`) or refuses `device` as described above. `asker.key` must be set.
boost::asio::awaitable<base::Result<std::string>>
admit_or_refuse_waiting_device(mesh::RulesAsker asker, WaitingDevice device, bool approve);

} // namespace quorvel::desktop
