#pragma once
// The sides of the document's rules: whether a rule names a device, and a side as a person
// edits it (a person by address) turned into its signed form (a person by "#" and number).

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view NOT_IN_THIS_NETWORK = "{} is not in this network";

// Whether a rule of `document` names a device `name`, byte for byte.
bool rules_name_device(const Document& document, std::string_view name);

// A side as a person edits it (a person by address) in its signed form (a person by "#" and
// number); other sides as they are. Refusal: `NOT_IN_THIS_NETWORK` with the address as given.
base::Result<proto::Selector> resolve_principal(const Directory& directory,
                                                const proto::Selector& side);

} // namespace quorvel::mesh
