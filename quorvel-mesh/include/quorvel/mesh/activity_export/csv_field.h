#pragma once
// One field of a line of the activity export, made safe for CSV readers and for spreadsheets,
// which would otherwise run a field that begins like a formula.

#include <string>
#include <string_view>

namespace quorvel::mesh {

// The field as written into a line: a field whose first character is "+", "-", "=", "@", a
// tab or a carriage return becomes `"'` + the field with each `"` doubled + `"`; else a field
// holding a line feed, a carriage return, a `"` or a "," becomes `"` + the same + `"`; any
// other field (the empty one and text outside ASCII included) stays as it is.
std::string quote_csv_field(std::string_view field);

} // namespace quorvel::mesh
