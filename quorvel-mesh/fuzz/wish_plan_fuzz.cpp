// Reads arbitrary bytes as the console's list of waiting wishes and plans each one that has the
// shape of a wish on a small network: every change gets its view, a plan is the same as itself,
// and a plan without a problem has a description for every change.

#include "quorvel/mesh/website/wish_plan.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/console_messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

namespace {

using namespace quorvel;

mesh::EndpointId id_of(std::uint8_t fill) {
  mesh::Bytes32 bytes;
  bytes.fill(fill);
  return mesh::EndpointId(bytes);
}

// Ann (an admin) with the laptop that drafts, Bo with a tablet, and the machine "nas".
mesh::RulesDraft small_draft() {
  mesh::RulesDraft draft;
  draft.document.name = "office";
  draft.document.people = {{1, proto::MemberRole::Admin}, {2, proto::MemberRole::Member}};
  draft.document.devices = {
      {id_of(1), "laptop", proto::Place::App, proto::MemberRole::Admin, 1, {}, 1, 0},
      {id_of(2), "tablet", proto::Place::App, proto::MemberRole::Member, 2, {}, 2, 0},
      {id_of(3),
       "nas",
       proto::Place::Machine,
       proto::MemberRole::Member,
       std::nullopt,
       {"web"},
       3,
       0},
  };
  draft.document.access = {
      {4, {{proto::Selector::User{"#2"}}, {proto::Selector::Tag{"web"}}, {1}}}};
  draft.document.next = 5;
  draft.directory.people = {{1, "ann@example.org", "Ann", 0}, {2, "bo@example.org", "Bo", 0}};
  draft.number = 2;
  draft.time_ms = 1'700'000'000'000;
  draft.by = id_of(1);
  return draft;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const mesh::RulesDraft draft = small_draft();
  auto reply = proto::decode<proto::ConsoleReply>(base::ByteView(data, size));
  if (!reply) {
    return 0;
  }
  const auto* waits = std::get_if<proto::ConsoleReply::Waits>(&reply->value);
  if (waits == nullptr) {
    return 0;
  }
  for (const proto::AskedWish& wish : waits->wishes) {
    if (mesh::check_wish_shape(wish.changes)) {
      continue;
    }
    proto::Waiting desk;
    desk.id = id_of(9);
    desk.name = "desk";
    desk.place = proto::Place::App;
    desk.email = "ann@example.org";
    const mesh::PlannedWish planned =
        mesh::plan_wish(mesh::make_wish_context(draft, {desk}, draft.by), wish.changes,
                        mesh::placeholder_secrets(wish.changes.size()));
    if (planned.plan.views.size() < wish.changes.size() ||
        !mesh::same_plan(planned.plan, planned.plan, wish.changes)) {
      std::abort();
    }
    if (!planned.plan.problem && planned.changes.size() != wish.changes.size()) {
      std::abort();
    }
  }
  return 0;
}
