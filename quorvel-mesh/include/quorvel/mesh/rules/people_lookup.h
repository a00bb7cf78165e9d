#pragma once
// Finding a person of the people directory by the address someone typed.

#include "quorvel/mesh/rules/rules_document.h"

#include <optional>
#include <span>
#include <string_view>

namespace quorvel::mesh {

// The first entry whose address is `typed` trimmed and lower-cased.
std::optional<Entry> find_person_by_email(std::span<const Entry> people, std::string_view typed);

} // namespace quorvel::mesh
