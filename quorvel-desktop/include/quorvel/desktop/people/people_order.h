#pragma once
// The order in which the People page lists the network's people: alphabetical by the label the
// page knows them by, the control plane's order among equal labels.

#include "quorvel/proto/control_reply.h"

#include <span>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The person's name trimmed of white space, or the e-mail address as stored when that leaves
// nothing.
std::string_view person_sort_label(const proto::User& person);

// A copy of `people` sorted by their labels in Unicode's full lower case, compared as UTF-8
// bytes; equal labels keep their order in `people`.
std::vector<proto::User> sort_people_for_list(std::span<const proto::User> people);

} // namespace quorvel::desktop
