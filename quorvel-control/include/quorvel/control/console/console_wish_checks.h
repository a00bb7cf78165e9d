#pragma once
// The checks of the changes that the console website asks for, and the one line of activity
// text that describes a wish. The control plane never makes a wished change: these checks keep
// texts that an admin's app will show plain, keep rules from machines out, and make the
// weightiest changes come alone, so that each of them gets a yes of its own.
//
// Every refusal is Invalid with one of the texts below.

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::control {

// A wished text is at most this long, in bytes.
inline constexpr std::size_t MAX_WISH_TEXT_BYTES = 253;
// Tag names added and removed by one change, together.
inline constexpr std::size_t MAX_WISH_TAG_NAMES = 40;
// Machines asked to update by one change.
inline constexpr std::size_t MAX_WISH_MACHINES = 253;
// The activity text of a wish is cut to this many characters.
inline constexpr std::size_t MAX_WISH_DESCRIPTION = 600;

inline constexpr std::string_view NOT_A_NAME_OR_NUMBER = "{} is not a name or a number";
inline constexpr std::string_view TOO_MANY_NAMES = "too many names at once";
inline constexpr std::string_view TOO_MANY_MACHINES = "too many machines at once";
// With the machine's name.
inline constexpr std::string_view MACHINE_RULE_WITH_PORTS =
    "{0} is a machine, and rules for ports are for client devices: add a rule between machines "
    "instead (`qv rule add --from {0} --to MACHINE --port PORT` on an admin's device)";
inline constexpr std::string_view MACHINE_RULE_WITHOUT_PORTS =
    "machines get ports only: {0} is a machine; a rule between machines lets it reach ports "
    "(`qv rule add --from {0} --to MACHINE --port PORT` on an admin's device)";

// Each text of `change` is at most MAX_WISH_TEXT_BYTES of ASCII letters, digits and
// `.-_:@*,/+` (an empty one passes); a Tags change names at most MAX_WISH_TAG_NAMES, an Update
// at most MAX_WISH_MACHINES machines.
base::Result<void> check_wish_change_texts(const proto::WishChange& change);

// An AddRule whose `from` (trimmed) names a machine of the signed rules is refused: rules for
// ports come from people's devices, and machines reach ports through rules between machines.
base::Result<void> check_wished_rule_source(const proto::WishChange& change,
                                            const mesh::Known& known);

// What the sole-change test reads of the network.
struct SoleChangeFacts {
  std::span<const proto::User> people;
  std::span<const proto::Waiting> waiting;
  const mesh::Known* known = nullptr;
};

// Whether one of `changes` must be asked alone: a rule to every machine that allows exec or
// shell (or that does not read as a set of permissions), a new admin or a change of an
// admin's role, an admin removed, an invitation or a join key for an admin's device, or the
// approval of a waiting device of an admin.
bool find_sole_change(std::span<const proto::WishChange> changes, const SoleChangeFacts& facts);

// The name of the network's device `id`, else "device " and the id's first 4 bytes in hex.
std::string describe_console_device(std::span<const proto::Device> devices,
                                    const proto::EndpointId& id);

// One change in words, as the activity records it.
std::string describe_wish_change(std::span<const proto::Device> devices,
                                 const proto::WishChange& change);

// The start of `text` of at most `count` characters (code points).
std::string_view first_characters(std::string_view text, std::size_t count);

// The changes' words joined by "; ", cut to MAX_WISH_DESCRIPTION characters with "..." last.
std::string describe_wish(std::span<const proto::Device> devices,
                          std::span<const proto::WishChange> changes);

} // namespace quorvel::control
