#pragma once
// The fields of structured log lines (name=value): a fixed table of names says whether a value
// is free text, identifies something (a numbered label of its kind), or is a secret (removed).
// Names outside the table keep small values and label the rest under their own name.

#include "quorvel/mesh/scrub/scrubber.h"

#include <string>
#include <string_view>

namespace quorvel::mesh::scrub {

enum class FieldRuleKind { Text, Id, Secret, Other };

struct FieldRule {
  FieldRuleKind kind = FieldRuleKind::Other;
  // The label kind of an Id rule.
  std::string_view label_kind;
};

// The rule of a field `name`, compared exactly.
FieldRule field_rule(std::string_view name);

// Appends the field `name`=`value`, scrubbed by its rule, to `out`.
void scrub_field(Scrubber& scrubber, std::string& out, std::string_view name,
                 std::string_view value);

} // namespace quorvel::mesh::scrub
