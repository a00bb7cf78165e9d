/*
 * Looks a person up by a typed email address; the typed text is trimmed and lower-cased but the
 * stored one is compared as it is, so entries must hold lower-case addresses to be found.
 */
#include "quorvel/mesh/rules/people_lookup.h"

#include "quorvel/proto/typed_text.h"

#include <algorithm>
#include <string>

namespace quorvel::mesh {

std::optional<Entry> find_person_by_email(std::span<const Entry> people, std::string_view typed) {
  const std::string email = proto::to_lower_text(proto::trim_white_space(typed));
  const auto found =
      std::find_if(people.begin(), people.end(), [&](const Entry& e) { return e.email == email; });
  if (found == people.end()) {
    return std::nullopt;
  }
  return *found;
}

} // namespace quorvel::mesh
