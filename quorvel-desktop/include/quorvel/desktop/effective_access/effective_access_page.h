#pragma once
// The "Who can do what" view at the end of the Access page: a heading, the choice between
// people and machines with a search, and one card per person row or machine whose groups of
// equal access list the machines or people as chips; pointing at a chip explains it by the
// rules. Immediate mode on the window thread; clicks change only the view's state.

#include "quorvel/desktop/rule_views/effective_access_view.h"

#include "quorvel/proto/control_reply.h"

#include <span>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view WHO_CAN_DO_WHAT = "Who can do what";
inline constexpr std::string_view WHO_CAN_DO_WHAT_NOTE =
    "What the rules add up to. Point at a name to see which rules it is.";
inline constexpr std::string_view BY_PERSON = "By person";
inline constexpr std::string_view BY_MACHINE = "By machine";
inline constexpr std::string_view FIND_PERSON_OR_MACHINE = "Find a person or machine";
inline constexpr std::string_view NO_ACCESS_GROUP = "No access";
inline constexpr std::string_view SHOW_GROUP = "Show";
inline constexpr std::string_view HIDE_GROUP = "Hide";
inline constexpr std::string_view SHOW_LESS = "Show less";
inline constexpr std::string_view THIS_COMPUTER_MARK = "This computer";
// A group shows this many chips whole, else one less and a button for the rest.
inline constexpr std::size_t CHIPS_SHOWN_WHOLE = 7;
// The search shows once the people and machines together are more than this.
inline constexpr std::size_t ENTRIES_WITHOUT_SEARCH = 8;

// The heading of a group: "shell, read · ports 22 · 3 machines".
std::string access_group_heading(const mesh::EffectiveAccess& access, std::size_t members,
                                 std::size_t of, bool on_person_card);

// The view: top bar, then the cards of the shown items. `users` are the network's people, for
// the explanations' sentences.
void draw_effective_access(EffectiveViewState& state, const EffectiveInputs& inputs,
                           std::span<const proto::User> users);

} // namespace quorvel::desktop
