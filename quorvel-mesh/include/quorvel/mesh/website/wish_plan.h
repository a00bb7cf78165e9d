#pragma once
// What the admin sees of a wish from the website before saying yes, and what is compared when
// the yes comes: every change described on one draft of the next signed version, who gains or
// loses access by them all, what stands out, and whether the wish can be made at all.
//
//     check_wish_shape     the wish as a whole: how many changes, their sizes and texts
//     preview_wish         rules brought current, a fresh draft, then plan_wish
//     plan_wish            each change on a copy of the draft (a refused one is put back),
//                          then the access lines between the rules before and after

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/website/wish_change.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::size_t MAX_WISH_CHANGES = 20;
inline constexpr std::size_t MAX_WISH_DEVICES = 253;
inline constexpr std::size_t MAX_WISH_TAGS = 40;
inline constexpr std::size_t MAX_WISH_TEXT_BYTES = 253;
// Access lines shown before the rest are counted.
inline constexpr std::size_t MAX_ACCESS_LINES = 8;
// A refusal is cut to this many characters before it is shown.
inline constexpr std::size_t MAX_REFUSAL_CHARS = 200;

inline constexpr std::string_view WRONG_CHANGE_COUNT =
    "A wish has 1 to {} changes, and this one has {}.";
inline constexpr std::string_view TOO_MANY_MACHINES = "too many machines at once";
inline constexpr std::string_view TOO_MANY_NAMES = "too many names at once";
inline constexpr std::string_view NOT_A_NAME = "{} is not a name or a number";
inline constexpr std::string_view CHANNEL_ALONE =
    "The update channel is asked for on its own, not together with other changes. Ask for it on "
    "its own on the website.";
inline constexpr std::string_view UPDATES_ALONE =
    "Updates are asked for on their own, not together with other changes. Ask for them on their "
    "own on the website.";
inline constexpr std::string_view STANDS_OUT_ALONE =
    "A change that stands out has to be asked for on its own. Ask for it on its own on the "
    "website.";
inline constexpr std::string_view NEEDS_SIGNED_RULES =
    "Changes from the website need signed rules, signed by this device. Turn signed rules on "
    "under Network, Security in this app, or use an admin's device that signs them.";
// Access lines.
inline constexpr std::string_view ACCESS_LINE = "{} {} on {}.";
inline constexpr std::string_view DEVICE_OF = "{} of {}";
inline constexpr std::string_view MAY_REACH_INSTEAD = "may reach {} instead of {}";
inline constexpr std::string_view PORTS_WORDS = "ports {}";
inline constexpr std::string_view NO_PORTS = "no ports";
inline constexpr std::string_view AND_MORE = "And {} more.";
inline constexpr std::string_view SHELL_EVERYWHERE =
    "A shell or commands are then allowed on every machine.";
inline constexpr std::string_view NOBODY_GAINS_OR_LOSES = "Nobody gets or loses access with it.";
inline constexpr std::string_view ALL_CHANGES_TOGETHER = "All of these changes together";

struct WishView {
  std::string title;
  std::vector<std::string> lines;
  bool stands_out = false;
  // The check code of the device that the change lets in, to compare with the device's own.
  std::optional<std::string> code;
  friend bool operator==(const WishView&, const WishView&) = default;
};

struct WishPlan {
  // One per change in the wish's order, then perhaps the view of all changes together.
  std::vector<WishView> views;
  // The waiting devices that the wish lets in, in order.
  std::vector<proto::Waiting> let_in;
  // Why the wish cannot be made.
  std::optional<std::string> problem;
  bool stands_out = false;
  friend bool operator==(const WishPlan&, const WishPlan&) = default;
};

// A plan with what making it needs: the draft after every change that was not refused, and
// those changes' descriptions in order.
struct PlannedWish {
  WishPlan plan;
  RulesDraft draft;
  std::vector<ChangeDescription> changes;
};

// The first reason why `changes` cannot be a wish, or none.
std::optional<std::string> check_wish_shape(std::span<const proto::WishChange> changes);

// Plans as many changes as both `changes` and `secrets` have, each with its secret.
PlannedWish plan_wish(WishContext context, std::span<const proto::WishChange> changes,
                      std::span<const Bytes32> secrets);

// Stand-ins for the secrets of a preview: the one at position i is 32 bytes of (i mod 255) + 1.
std::vector<Bytes32> placeholder_secrets(std::size_t count);

// Whether `fresh` shows what `shown` showed for the wish of `changes`: the same views, flags,
// codes and problem, except that an `Update` change's view may have lost lines at its end (a device
// may have answered before and not now), never gained or changed one.
bool same_plan(const WishPlan& fresh, const WishPlan& shown,
               std::span<const proto::WishChange> changes);

// The plan of `wish` on the newest rules: its shape, then, when this device signs the network's
// signed rules, `plan_wish` on a fresh draft with `waiting` (or, without it, the devices the
// keeper lists as waiting). A refusal is a plan with only its problem. Fails with the failures
// of `ensure_rules_current` (bounded by `limit`) and of beginning the draft.
boost::asio::awaitable<base::Result<WishPlan>>
preview_wish(RulesAsker asker, base::Clock::duration limit, const proto::AskedWish& wish,
             std::optional<std::vector<proto::Waiting>> waiting);

// The plan of `wish` on `known` at `now_ms`, as `preview_wish` makes it once the rules are
// current.
base::Result<PlannedWish> plan_wish_on_rules(const Known& known, const EndpointId& self,
                                             std::uint64_t now_ms,
                                             std::span<const proto::WishChange> changes,
                                             std::span<const Bytes32> secrets,
                                             std::vector<proto::Waiting> waiting);

} // namespace quorvel::mesh
