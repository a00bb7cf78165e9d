#pragma once
// One audit record as the Activity page keeps it, the words of its row, its problem and the
// rows of its open detail, and the two rules that keep the page's list readable: newest first,
// and a device the page has no name for yet borrowing the names another record gave it.

#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/audit_record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// A moment in the computer's time zone.
struct LocalTime {
  std::int64_t year = 1970;
  // 1 to 12, 1 to 31.
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  // East of UTC.
  std::int64_t offset_seconds = 0;

  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// `ms` since 1970-01-01 UTC in the computer's time zone; a moment the system cannot represent
// is the epoch.
LocalTime local_time_of(std::uint64_t ms);

struct ActivityItem {
  // As received: the machine that wrote it in `source` (none for the control plane's own log).
  proto::AuditEntry entry;
  // Lower case: what the search looks in.
  std::string search_text;
  // Who acted: a device name, and the key (e-mail) of the person who owns it.
  std::optional<std::string> device_name;
  std::optional<std::string> person_key;
  LocalTime local_time;
  bool signature_ok = false;
  // The page has no name for the acting device yet: `device_name` is only its id's beginning.
  bool peer_unknown = false;

  const proto::AuditRecord& record() const { return entry.signed_record.record; }
  const proto::AuditEvent& event() const { return record().event; }

  friend bool operator==(const ActivityItem&, const ActivityItem&) = default;
};

// The words of one row of the list, drawn in this order: the icon in `colour`, `who` in
// semibold, `verb` in `colour`, `object` (in monospace when `object_is_code`), `rest`, and the
// first line of `note` in `note_colour`.
struct RowDescription {
  std::string who;
  kit::IconKind icon = kit::IconKind::Activity;
  std::string verb;
  kit::Colour colour = kit::TEXT;
  std::string object;
  std::string rest;
  bool object_is_code = false;
  std::string note;
  kit::Colour note_colour = kit::MUTED;

  friend bool operator==(const RowDescription&, const RowDescription&) = default;
};

// What is wrong with a record: `signature` for a signature that does not match (red), any
// other problem amber.
struct RecordProblem {
  std::string text;
  bool signature = false;

  friend bool operator==(const RecordProblem&, const RecordProblem&) = default;
};

// One labelled value of an open record; continuation rows of a command have no label.
struct DetailRow {
  std::string_view label;
  std::string value;

  friend bool operator==(const DetailRow&, const DetailRow&) = default;
};

// The list's order: the later record first, and of two at the same millisecond the one stored
// later.
bool newest_first(const ActivityItem& a, const ActivityItem& b);

// Gives every item whose peer is unknown the device name and person of the last item in list
// order that knows the same peer, and makes it known. Items without a peer id stay as they are.
void fill_unknown_peers(std::vector<ActivityItem>& items);

} // namespace quorvel::desktop
