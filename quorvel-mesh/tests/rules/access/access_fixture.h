#pragma once
// A small network for the tests of what the rules let devices reach: an admin's laptop, a
// person's phone and an expired tablet, the machines "nas", "cam" and "exit" and one without a
// name, with a rule for ports and a shell rule towards the machines tag_side "store" and an exit
// only the phone may use.

#include "../../rules_fixture.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"

#include <cstdint>

namespace quorvel::mesh::testing {

inline constexpr std::uint64_t RULES_NOW = T0 + MINUTE;

inline const EndpointId ADMIN_LAPTOP = id_of(1);
inline const EndpointId NAS_MACHINE = id_of(2);
inline const EndpointId PERSON_PHONE = id_of(3);
inline const EndpointId CAM_MACHINE = id_of(4);
inline const EndpointId NAMELESS_MACHINE = id_of(5);
inline const EndpointId EXPIRED_TABLET = id_of(6);
inline const EndpointId EXIT_MACHINE = id_of(7);
inline const EndpointId NO_MEMBER = id_of(9);

inline proto::Selector any_side() {
  return {proto::Selector::Any{}};
}
inline proto::Selector device_side(std::string name) {
  return {proto::Selector::Device{std::move(name)}};
}
inline proto::Selector tag_side(std::string tag) {
  return {proto::Selector::Tag{std::move(tag)}};
}
inline proto::Selector role_side(proto::MemberRole role) {
  return {proto::Selector::Role{role}};
}

inline Document access_network() {
  Document document = small_network();
  constexpr std::uint32_t PERSON = 2;
  document.people.push_back({PERSON, proto::MemberRole::Member});
  const auto app = [&](const EndpointId& id, std::string name, proto::MemberRole role,
                       std::uint32_t owner, std::uint16_t host, std::uint64_t renewed) {
    return Member{id, std::move(name), proto::Place::App, role, owner, {}, host, renewed};
  };
  const auto machine = [](const EndpointId& id, std::string name, std::uint16_t host) {
    return Member{id,
                  std::move(name),
                  proto::Place::Machine,
                  proto::MemberRole::Member,
                  std::nullopt,
                  {},
                  host,
                  0};
  };
  document.devices = {
      app(ADMIN_LAPTOP, "laptop", proto::MemberRole::Admin, ADMIN_PERSON, 1, T0),
      machine(NAS_MACHINE, "nas", 0x123),
      app(PERSON_PHONE, "phone", proto::MemberRole::Member, PERSON, 3, T0),
      machine(CAM_MACHINE, "cam", 4),
      machine(NAMELESS_MACHINE, "", 5),
      app(EXPIRED_TABLET, "tablet", proto::MemberRole::Member, PERSON, 6, T0 - 2 * DAY),
      machine(EXIT_MACHINE, "exit", 7),
  };
  document.devices[1].tags = {"store"};
  document.settings.max_device_age_secs = 24 * 60 * 60;
  document.access = {{1, {role_side(proto::MemberRole::Member), tag_side("store"), {0b10}}}};
  document.ports = {{2, {role_side(proto::MemberRole::Member), device_side("nas"), {{22, 22}}}},
                    {3, {device_side("tablet"), device_side("nas"), {{80, 80}}}}};
  document.exits.approved = {{4, EXIT_MACHINE}};
  document.exits.rules = {{5, {device_side("phone"), device_side("exit")}}};
  document.next = 8;
  return document;
}

// Verified rules of `document` as the keeper holds them, without claims.
inline Known known_rules(Document document) {
  Known known;
  known.headers.emplace_back();
  known.document = std::move(document);
  return known;
}

} // namespace quorvel::mesh::testing
