#pragma once
// A person's role in the People list as a coloured badge in a column of its own, with what the
// role may do on hover. The column is 76 points wide in every row, so the badges line up.

#include "quorvel/proto/control_reply.h"

#include <string_view>

namespace quorvel::desktop {

inline constexpr float ROLE_BADGE_COLUMN = 76.0f;
inline constexpr std::string_view MEMBER_ROLE_TEXT =
    "Uses the machines the access rules allow; cannot change the network";
inline constexpr std::string_view ADMIN_ROLE_TEXT =
    "Invites people, changes access rules and reads the activity log";

void show_role_badge(const proto::User& person);

} // namespace quorvel::desktop
