#pragma once
// The settings that are chosen from a short fixed list, each one row on the searchable picker:
// the network's update channel, how long the network keeps activity, the account commands and
// terminals run as on a machine, and how long a join key and an invitation last. A row takes the
// current key in and out and returns true in the frame a new choice was made; the pages keep the
// keys and decide what a choice starts. Window thread only.

#include "quorvel/desktop/kit/picker.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop::kit {

// The network's update channel, one byte on the wire.
enum class UpdateChannel : std::uint8_t { Dev = 0, Stable = 1 };

// The account under which commands and terminals run on one machine. A named account matches
// only an account of the same name, byte for byte, never one of the two fixed choices.
struct FollowWider {
  friend bool operator==(const FollowWider&, const FollowWider&) = default;
};
struct AgentAccount {
  friend bool operator==(const AgentAccount&, const AgentAccount&) = default;
};
struct NamedAccount {
  std::string name;
  friend bool operator==(const NamedAccount&, const NamedAccount&) = default;
};
using RunAsChoice = std::variant<FollowWider, AgentAccount, NamedAccount>;

inline constexpr std::string_view UPDATE_CHANNEL_ID = "update-channel";
inline constexpr std::string_view ACTIVITY_KEEP_ID = "activity-keep";
inline constexpr std::string_view RUN_AS_ID_PREFIX = "run-as-";
inline constexpr std::string_view KEY_LIFETIME_ID = "key-ttl";
inline constexpr std::string_view INVITE_LIFETIME_ID = "invite-ttl";

inline constexpr std::string_view ACTIVITY_KEEP_HINT =
    "How long the control plane keeps activity before it removes it, for everyone in the network";
inline constexpr std::string_view IT_ENDS_AFTER_TEXT = "It ends after";
inline constexpr std::string_view THE_INVITE_EXPIRES_AFTER = "The invite expires after";

// A join key lasts this long unless the person chooses otherwise; an invitation 7 days.
inline constexpr std::uint64_t KEY_LIFETIME_DEFAULT_SECS = 86'400;
inline constexpr std::uint64_t INVITE_LIFETIME_DEFAULT_SECS = 604'800;

// "Stable", then "Dev".
std::vector<Choice<UpdateChannel>> update_channel_items();
// Forever, 30 days, 90 days, a year; then `current` as "Keep {n} day(s)" when it is none of them.
std::vector<Choice<std::uint32_t>> activity_keep_items(std::uint32_t current);
// The two fixed choices, then one named account for each of `accounts`, labelled by its name.
std::vector<Choice<RunAsChoice>> run_as_items(std::span<const std::string> accounts);
// 1 hour, 1 day, 7 days, 30 days and 0 for "Never".
std::vector<Choice<std::uint64_t>> key_lifetime_items();
// 1 hour, 1 day and 7 days: an invitation never lasts without end.
std::vector<Choice<std::uint64_t>> invite_lifetime_items();

// The label of the first item whose key equals `current`, or nothing when none does.
template <class V>
const std::string* current_choice_label(std::span<const Choice<std::type_identity_t<V>>> items,
                                        const V& current) {
  for (const Choice<V>& item : items) {
    if (item.value == current) {
      return &item.label;
    }
  }
  return nullptr;
}

// The rows with an enabled flag are dimmed by the theme's disabled opacity and not interactive
// while it is false.
bool show_update_channel_choice(bool enabled, UpdateChannel& current,
                                std::span<const Choice<UpdateChannel>> items);
bool show_activity_keep_choice(bool enabled, std::uint32_t& days,
                               std::span<const Choice<std::uint32_t>> items);
bool show_run_as_choice(bool enabled, std::string_view machine, RunAsChoice& current,
                        std::span<const Choice<RunAsChoice>> items);
// "It ends after" and the picker; a lifetime that is none of the items becomes 1 day first.
bool show_key_lifetime_choice(std::uint64_t& seconds, std::span<const Choice<std::uint64_t>> items);
// "The invite expires after" and the picker over `invite_lifetime_items`.
bool show_invite_lifetime_choice(std::uint64_t& seconds);

} // namespace quorvel::desktop::kit
