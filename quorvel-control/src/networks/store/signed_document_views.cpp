/*
 * Joins the signed document, which holds roles and device owners by person number, with the
 * directory, which holds addresses and names, to build user rows and the roles of waiting devices.
 * It also picks out the signed headers newer than the rules already held. Everything is computed
 * from the arguments, and no table is read or written.
 */
#include "quorvel/control/networks/store/signed_document_views.h"

#include "quorvel/control/people/store/people.h"

#include "quorvel/proto/typed_text.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quorvel::control {
namespace {

const mesh::Person* find_person(const mesh::Document& document, std::uint32_t number) {
  const auto found = std::ranges::find(document.people, number, &mesh::Person::number);
  return found == document.people.end() ? nullptr : &*found;
}

// The role is reached in two steps, from the trimmed address to a directory entry and from its
// number to the signed person; a miss at either step gives Member.
proto::MemberRole role_of_waiting(const proto::Waiting& device, const mesh::Known& known) {
  if (!device.email || device.place == proto::Place::Machine || !known.directory) {
    return proto::MemberRole::Member;
  }
  const std::string_view email = proto::trim_white_space(*device.email);
  for (const mesh::Entry& entry : known.directory->people) {
    if (!same_email(email, entry.email)) {
      continue;
    }
    const mesh::Person* person = find_person(known.document, entry.number);
    return person == nullptr ? proto::MemberRole::Member : person->role;
  }
  return proto::MemberRole::Member;
}

} // namespace

std::optional<proto::User> user_row_of_entry(const mesh::Document& document,
                                             const mesh::Entry& entry) {
  const mesh::Person* person = find_person(document, entry.number);
  // The role comes only from the signed person, so an entry without one yields no row.
  if (person == nullptr) {
    return std::nullopt;
  }
  // Owners are optional, so the number is wrapped to match; a device without an owner never
  // counts.
  const auto owned =
      std::ranges::count(document.devices, std::optional(entry.number), &mesh::Member::owner);
  const std::uint32_t devices = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      static_cast<std::uint64_t>(owned), std::numeric_limits<std::uint32_t>::max()));
  return proto::User{entry.email, entry.name, person->role, devices, entry.created_ms};
}

std::vector<WaitingWithRole> waiting_with_role(std::span<const proto::Waiting> waiting,
                                               const mesh::Known& known) {
  std::vector<WaitingWithRole> with_role;
  with_role.reserve(waiting.size());
  for (const proto::Waiting& device : waiting) {
    with_role.push_back({device, role_of_waiting(device, known)});
  }
  return with_role;
}

std::vector<proto::SignedHeader> headers_after_newest(std::span<const proto::SignedHeader> headers,
                                                      const mesh::Known& known) {
  // With newest 7, headers 6, 7 and 8 leave only 8; the input order is kept.
  const std::uint64_t newest = known.newest_number();
  std::vector<proto::SignedHeader> newer;
  std::ranges::copy_if(headers, std::back_inserter(newer),
                       [newest](const auto& header) { return header.header.number > newest; });
  return newer;
}

} // namespace quorvel::control
