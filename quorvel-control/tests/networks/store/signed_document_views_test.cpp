/*
 * Checks the helpers that turn a signed document and its directory into rows to show: users with
 * their device counts, waiting devices with the role they would get, and the headers newer than
 * those held. The tests build on office_known(), a state made in memory without signatures or a
 * database. Roles come from the document's people list, while names and e-mails come from the
 * directory, so the two are made to disagree about person 3.
 */
#include "quorvel/control/networks/store/signed_document_views.h"

#include "../../signed_rules_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

using testing::member;

using testing::device_id;

// Ada (person 1) is an admin, Cy (person 2) a member; person 3 has an entry but no longer a
// place in the people list.
mesh::Known office_known() {
  mesh::Known known;
  known.document.people = {{1, proto::MemberRole::Admin}, {2, proto::MemberRole::Member}};
  known.directory = mesh::Directory{};
  known.directory->people = {{1, "ada@example.com", "Ada", 5},
                             {2, "cy@example.com", "Cy", 6},
                             {3, "gone@example.com", "Gone", 7}};
  for (std::uint8_t i = 0; i < 3; ++i) {
    mesh::Member device = member(device_id(i + 1), "pc-" + std::to_string(i), proto::Place::App);
    device.owner = i == 0 ? 1 : 2;
    known.document.devices.push_back(device);
  }
  known.document.devices.push_back(member(device_id(9), "build"));
  for (std::uint64_t number = 8; number <= 9; ++number) {
    proto::SignedHeader header;
    header.header.number = number;
    known.headers.push_back(header);
  }
  return known;
}

// The expected rows hold e-mail, name, role, device count and creation time. Person 3 yields no
// row, because the directory entry alone gives no role.
TEST(UserRowOfEntry, CountsThePersonsDevicesAndLeavesOutPeopleWhoAreGone) {
  const mesh::Known known = office_known();
  const std::vector<mesh::Entry>& entries = known.directory->people;
  EXPECT_EQ(user_row_of_entry(known.document, entries[0]),
            (proto::User{"ada@example.com", "Ada", proto::MemberRole::Admin, 1, 5}));
  EXPECT_EQ(user_row_of_entry(known.document, entries[1]),
            (proto::User{"cy@example.com", "Cy", proto::MemberRole::Member, 2, 6}));
  EXPECT_EQ(user_row_of_entry(known.document, entries[2]), std::nullopt);
}

proto::Waiting waiting(std::optional<std::string> email, proto::Place place) {
  proto::Waiting device;
  device.name = "new";
  device.place = place;
  device.email = std::move(email);
  return device;
}

// An address counts after trimming and without regard to case. A machine gets Member even with an
// admin's e-mail, and so does a device whose person cannot be found, so a failed lookup never
// raises the role.
TEST(WaitingWithRole, TakesTheRoleOfThePersonTheDirectoryFindsByEmail) {
  using proto::MemberRole;
  using proto::Place;
  const mesh::Known known = office_known();
  mesh::Known without_directory = office_known();
  without_directory.directory.reset();
  struct Case {
    const char* name;
    proto::Waiting device;
    // A pointer, so that a case can choose the state with or without the directory; both are
    // locals that outlive the table.
    const mesh::Known* known;
    MemberRole want;
  };
  const Case cases[] = {
      {"an admin's app", waiting("ada@example.com", Place::App), &known, MemberRole::Admin},
      {"capitals and spaces", waiting("  Ada@Example.COM\t", Place::Service), &known,
       MemberRole::Admin},
      {"a machine with an admin's e-mail", waiting("ada@example.com", Place::Machine), &known,
       MemberRole::Member},
      {"a member", waiting("cy@example.com", Place::App), &known, MemberRole::Member},
      {"an entry whose person is gone", waiting("gone@example.com", Place::App), &known,
       MemberRole::Member},
      {"an unknown e-mail", waiting("eve@example.com", Place::App), &known, MemberRole::Member},
      {"no e-mail", waiting(std::nullopt, Place::App), &known, MemberRole::Member},
      {"no directory", waiting("ada@example.com", Place::App), &without_directory,
       MemberRole::Member},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Ada's app follows the tested record each time, which shows that the order is kept and that
    // one record's role does not spill over to the next. It drops to Member as well when there is
    // no directory.
    const std::vector<proto::Waiting> records = {test.device,
                                                 waiting("ada@example.com", Place::App)};
    EXPECT_EQ(waiting_with_role(records, *test.known),
              (std::vector<WaitingWithRole>{
                  {test.device, test.want},
                  {records[1], test.known->directory ? MemberRole::Admin : MemberRole::Member}}));
  }
}

TEST(HeadersAfterNewest, KeepsOnlyTheHeadersAboveTheNewestHeld) {
  const mesh::Known known = office_known();
  std::vector<proto::SignedHeader> handed_in(3);
  for (std::size_t i = 0; i < handed_in.size(); ++i) {
    // Gives the numbers 10, 9 and 8. The differing times make the headers distinguishable by more
    // than their number.
    handed_in[i].header.number = 10 - i;
    handed_in[i].header.time_ms = i;
  }
  // Handed in out of order: the order is kept, the old ones dropped.
  handed_in.push_back(handed_in[0]);
  handed_in.back().header.number = 11;
  const std::vector<proto::SignedHeader> kept = headers_after_newest(handed_in, known);
  // The list is now 10, 9, 8, 11 and the newest held is 9. A header equal to the newest is dropped
  // along with the older one, which leaves 10 and 11.
  EXPECT_EQ(kept, (std::vector<proto::SignedHeader>{handed_in[0], handed_in[3]}));
  EXPECT_TRUE(headers_after_newest({}, known).empty());
}

} // namespace
} // namespace quorvel::control
