#pragma once
// Which fronts the machine serves over HTTPS, and why each one it was asked to serve is not
// served if it is not. The machine's administrator lists fronts in `serve.json`; admins list
// fronts for the machine in the signed rules. An admins' front needs the administrator's
// consent (`serve-admins`) and may only pass requests to the machine itself or into a network
// behind it that the machine offers and an admin approved. Local fronts come first, so a local
// front always wins a name over an admins' one.

#include "quorvel/mesh/rules/https_fronts.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/https_messages.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view FRONT_NAME_TAKEN =
    "the machine's administrator serves something else under this name";
inline constexpr std::string_view FRONT_WAITS_FOR_ADMINISTRATOR =
    "waits for the machine's administrator: `quorveld https admins on`";
inline constexpr std::string_view FRONT_TARGET_NOT_FOR_ADMINS =
    "admins may choose a port on the machine, or an address in a network behind it that it "
    "offers and an admin approved";
// "{0}" is the front's name.
inline constexpr std::string_view FRONT_NOT_A_NAME_HERE =
    "{0} is not a name of this machine; a record such as `{0} -> <this machine>` makes it one";

// One entry of the route table: the front as given and where it sends requests.
struct FrontRoute {
  proto::Front front;
  mesh::FrontTarget target;

  friend bool operator==(const FrontRoute&, const FrontRoute&) = default;
};

// What one pass serves: the route table (local fronts first, then the admins', each in the
// order of its source) and one `Served` per front asked for, in the same order.
struct ServedFronts {
  std::vector<FrontRoute> routes;
  std::vector<proto::Served> served;
};

// What the decision is made from.
struct FrontChoices {
  // From `serve.json`, in file order.
  std::span<const proto::Front> local;
  // The rules' fronts of this machine, in the rules' order.
  std::span<const proto::Front> by_admins;
  // `serve-admins` exists.
  bool admins_may_choose = false;
  // The machine's HTTPS names, lower case.
  std::span<const std::string> names;
  const mesh::Document* rules = nullptr;
  proto::EndpointId machine;
  // This machine's subnet offers.
  std::span<const proto::Subnet> offers;
};

// The first rule that applies gives a front's problem: the front check's text, a name that a
// front served before in this pass holds (two absent names are the same), an admins' front
// without the administrator's consent or with a target admins may not choose, a name that is
// not one of the machine's; otherwise it is served.
ServedFronts compute_served_fronts(const FrontChoices& choices);

// Whether admins may send requests to `target`: a port of the machine, a loopback address, or
// an address inside a network that the rules approve behind `machine` and that `offers` lists
// too; never a name that the machine would resolve.
bool admins_target_allowed(const mesh::FrontTarget& target, const mesh::Document& rules,
                           const proto::EndpointId& machine, std::span<const proto::Subnet> offers);

} // namespace quorvel::agent
