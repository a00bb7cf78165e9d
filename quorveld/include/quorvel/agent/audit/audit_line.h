#pragma once
// One line of `audit.log`: a record as one JSON object, written without white space, the
// members in this order:
//
//     {"log":"<16 hex>","seq":N,"time_ms":N,"prev":"<64 hex>","hash":"<64 hex>",
//      "peer":"<64 hex>"|null,"event":EVENT,"sig":"<hex>"}
//
// EVENT is "Rejected", or {"<Kind>":{<fields in order>}}; an outcome is {"Ok":"text"},
// {"Refused":"text"} or {"Failed":"text"}; a permission its name ("Read"); a socket address
// its text ("10.0.0.5:53", "[fe80::1%3]:22"). Hexadecimal is lower case.
//
// The reader is more lenient than the writer, as lines of older or other writers may be: white
// space between tokens, members in any order, unknown members skipped, `peer` and `sig`
// optional, `Exec.cwd` optional, a record or a kind's fields as an array of values in order,
// {"Rejected":null}. It is strict where a lenient reading could change a record: repeated
// members, numbers out of their field's range or not integers, names in another case.

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::agent {

struct Line {
  // The log's identifier as 16 hexadecimal digits.
  std::string log;
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;
  // `hash_audit_record` of the record before, 64 hexadecimal digits.
  std::string prev;
  // `hash_audit_record` of this record.
  std::string hash;
  std::optional<std::string> peer;
  proto::AuditEvent event;
  // The signature bytes in hexadecimal; empty when the line has none.
  std::string sig;

  friend bool operator==(const Line&, const Line&) = default;
};

// The JSON text of `line`, without a line feed.
std::string line_text(const Line& line);

// The line that `text` holds. Fails with kind InvalidData and the reader's message: what was
// expected or wrong, and "at line L column C" where reading stopped.
base::Result<Line> parse_line(std::string_view text);

} // namespace quorvel::agent
