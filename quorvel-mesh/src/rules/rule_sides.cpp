/*
 * Tells whether a rule of a document names a given device, and replaces the email address in a
 * user side by the number of the person it belongs to. Both work on the sides of rules and leave
 * their inputs unchanged.
 */
#include "quorvel/mesh/rules/rule_sides.h"

#include "quorvel/mesh/rules/people_lookup.h"

#include "rules/refusal.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

// Only a device side counts; a tag with the same text does not name the device.
bool names(const proto::Selector& side, std::string_view name) {
  const auto* device = std::get_if<proto::Selector::Device>(&side.value);
  return device != nullptr && device->name == name;
}

} // namespace

// Subnet rules are compared by `from` alone, exit rules by `from` and `via`. A further kind of
// rule has to be added here, or a device named only there would count as unnamed.
bool rules_name_device(const Document& document, std::string_view name) {
  const auto both = [name](const auto& spec) {
    return names(spec.from, name) || names(spec.to, name);
  };
  return std::any_of(document.access.begin(), document.access.end(),
                     [&](const auto& rule) { return both(rule.spec); }) ||
         std::any_of(document.ports.begin(), document.ports.end(),
                     [&](const auto& rule) { return both(rule.spec); }) ||
         std::any_of(document.machines.begin(), document.machines.end(),
                     [&](const auto& rule) { return both(rule.spec); }) ||
         std::any_of(document.subnets.rules.begin(), document.subnets.rules.end(),
                     [&](const auto& rule) { return names(rule.spec.from, name); }) ||
         std::any_of(document.exits.rules.begin(), document.exits.rules.end(),
                     [&](const auto& rule) {
                       return names(rule.spec.from, name) || names(rule.spec.via, name);
                     });
}

// Sides other than users pass through unchanged. Person 7 becomes "#7", which equals the owner
// text in device entries and does not depend on the address. Resolve a side once: "#7" would
// itself be looked up as an email address.
base::Result<proto::Selector> resolve_principal(const Directory& directory,
                                                const proto::Selector& side) {
  const auto* user = std::get_if<proto::Selector::User>(&side.value);
  if (user == nullptr) {
    return side;
  }
  const std::optional<Entry> person = find_person_by_email(directory.people, user->email);
  if (!person) {
    return detail::typed_refusal(NOT_IN_THIS_NETWORK, user->email);
  }
  return proto::Selector{proto::Selector::User{"#" + std::to_string(person->number)}};
}

} // namespace quorvel::mesh
