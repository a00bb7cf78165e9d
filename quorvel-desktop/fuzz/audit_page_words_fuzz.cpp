// Reads arbitrary bytes as a page of audit records from the control plane, which may send
// anything, and puts every record through what the Activity page makes of it: its row's words,
// its detail rows and their copied text, its plain text, and the reading of a note about
// removed records. Nothing crashes, and what the page relies on holds: the detail starts with
// the time and ends with the signature's verdict, the copied text is those rows, and a note is
// only ever taken when it is exactly the sentence the control plane writes with its bracket.

#include "quorvel/desktop/activity/activity_details.h"
#include "quorvel/desktop/activity/activity_item.h"
#include "quorvel/desktop/activity/activity_words.h"

#include "quorvel/proto/audit_event_text.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/audit_text.h"
#include "quorvel/proto/codec.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quorvel;
using namespace quorvel::desktop;

void require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

void check_note(std::string_view text) {
  const std::optional<proto::RemovedNote> note = proto::parse_removed_before_note(text);
  if (!note) {
    return;
  }
  require(text.starts_with(note->sentence));
  require(text.substr(note->sentence.size()).starts_with(" [removed before "));
  require(text.ends_with(']'));
  require(note->sentence.starts_with("removed "));
}

ActivityItem item_of(const proto::AuditEntry& entry) {
  ActivityItem item;
  item.entry = entry;
  if (entry.peer) {
    const std::string& peer = *entry.peer;
    const std::size_t open = peer.find(" (");
    if (open != std::string::npos && peer.ends_with(')')) {
      item.device_name = peer.substr(0, open);
      item.person_key = peer.substr(open + 2, peer.size() - open - 3);
    } else {
      item.device_name = peer;
    }
  }
  item.local_time = local_time_of(entry.signed_record.record.time_ms);
  item.signature_ok = entry.chain_ok;
  item.peer_unknown = entry.signed_record.record.peer && !entry.source;
  return item;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_note(bytes);

  base::Result<proto::AuditPage> page = proto::decode<proto::AuditPage>(base::ByteView(data, size));
  if (!page) {
    return 0;
  }
  std::vector<ActivityItem> items;
  for (const proto::AuditEntry& entry : page->entries) {
    items.push_back(item_of(entry));
  }
  fill_unknown_peers(items);
  std::vector<proto::User> people(1);
  people[0].email = "ada@example.com";
  people[0].name = "Ada";
  for (const ActivityItem& item : items) {
    (void)newest_first(item, items.front());
    const RowDescription row = describe_activity_row(item, people, "Ada");
    (void)row;
    const std::vector<DetailRow> rows = detail_rows_of_item(item, people);
    require(rows.size() >= 6);
    require(rows.front().label == "Time");
    require(rows.back().label == "Signature");
    const std::string copied = copied_details(rows);
    require(copied.starts_with("Time: "));
    require(copied.ends_with(item.signature_ok ? "Signature: Valid" : "Signature: Does not match"));
    (void)proto::describe_activity_event(item.event());
    if (const auto* change = std::get_if<proto::AuditEvent::Control>(&item.event().value)) {
      check_note(change->action);
    }
  }
  return 0;
}
