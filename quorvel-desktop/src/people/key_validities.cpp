/*
 * Narrows the offered validities to those a role may choose, in the order offered; entries without
 * a label are dropped for any role.
 */
#include "quorvel/desktop/people/key_validities.h"

namespace quorvel::desktop {

std::vector<ValidityChoice> key_validity_choices(std::span<const OfferedValidity> offered,
                                                 proto::MemberRole role) {
  std::vector<ValidityChoice> choices;
  for (const OfferedValidity& choice : offered) {
    if (!choice.label) {
      continue;
    }
    // For admins, 0 seconds is refused along with anything above the limit; a validity equal to
    // the limit stays.
    if (role == proto::MemberRole::Admin &&
        (choice.seconds == 0 || choice.seconds > ADMIN_KEY_LONGEST_SECS)) {
      continue;
    }
    choices.push_back({choice.seconds, *choice.label});
  }
  return choices;
}

} // namespace quorvel::desktop
