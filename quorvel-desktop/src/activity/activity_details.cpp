/*
 * Turns one activity item into labelled rows and draws them with ImGui. detail_rows_of_item sets
 * the order: time, person, device and machine first, then the rows for the event, which EventRows
 * adds as a variant visitor, then the log position, hashes and signature. The same rows feed the
 * drawing and the copied text, so the two show the same values. show_activity_detail rebuilds the
 * rows on each call, hash included, and must run inside an ImGui window.
 */
#include "quorvel/desktop/activity/activity_details.h"

#include "quorvel/desktop/activity/activity_words.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/proto/audit_text.h"

#include "quorvel/base/hex.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <variant>

namespace quorvel::desktop {
namespace {

using proto::AuditEvent;
using proto::Outcome;

// Shared by the code that makes the row and by show_detail_row, which finds the row to colour by
// this text; separate literals could drift apart and lose the colour.
constexpr std::string_view SIGNATURE = "Signature";
constexpr float LABEL_WIDTH = 104.0f;
constexpr float LABEL_HEIGHT = 15.0f;
constexpr kit::FontKey LABEL_FONT{kit::FontFamily::Proportional, 12.5f};

// The sign is printed apart from the offset, so the division works on the absolute value: -12600
// seconds is 210 minutes and prints as -03:30. A month outside 1 to 12 prints as nothing instead
// of indexing outside MONTH_NAMES.
std::string local_time_text(const LocalTime& time) {
  const std::int64_t offset_minutes = std::abs(time.offset_seconds) / 60;
  const std::string_view month =
      time.month >= 1 && time.month <= 12 ? MONTH_NAMES[time.month - 1] : "";
  return fmt::format("{} {} {:04} {:02}:{:02}:{:02} {}{:02}:{:02}", time.day, month, time.year,
                     time.hour, time.minute, time.second, time.offset_seconds < 0 ? '-' : '+',
                     offset_minutes / 60, offset_minutes % 60);
}

// Local time followed by UTC, with the milliseconds added to the UTC part: 5007 ends in .007.
std::string time_value(const ActivityItem& item) {
  const std::uint64_t ms = item.record().time_ms;
  return fmt::format("{} ({}.{:03} UTC)", local_time_text(item.local_time),
                     proto::format_time_utc(ms), ms % 1000);
}

// Gives the key alone when no user has it as email, or when the user's name is blank or equals the
// key, so the key isn't shown twice.
std::string person_value(std::span<const proto::User> people, const std::string& key) {
  const auto found = std::find_if(people.begin(), people.end(), [&key](const proto::User& person) {
    return person.email == key;
  });
  if (found != people.end()) {
    const std::string_view name = base::trim_white_space(found->name);
    if (!name.empty() && name != key) {
      return fmt::format("{}, {}", name, key);
    }
  }
  return key;
}

std::string outcome_value(const Outcome& outcome) {
  return proto::format_outcome(outcome);
}

std::string byte_count(std::uint64_t bytes) {
  return fmt::format("{} bytes", bytes);
}

std::string address_value(const base::SocketAddress& to, bool udp) {
  return (udp ? "UDP " : "") + to.to_string();
}

// A command of more items than this shows as one line.
constexpr std::size_t MOST_ARGUMENT_ROWS = 12;

// A visitor with an overload for each kind of event and no catch-all, so a new kind in the variant
// doesn't compile until it has rows here. The call operators are const yet can append, because
// rows is a reference to the caller's vector, which must outlive the visitor.
struct EventRows {
  std::vector<DetailRow>& rows;

  void add(std::string_view label, std::string value) const {
    rows.push_back({label, std::move(value)});
  }
  void outcome(const Outcome& outcome) const { add("Outcome", outcome_value(outcome)); }

  void operator()(const AuditEvent::Rejected&) const {
    add("Reason", "No access rule lets this device use the machine");
  }
  void operator()(const AuditEvent::Denied& e) const {
    add("Request", e.request);
    add("Needs", std::string(permission_label(e.needed)));
  }
  void operator()(const AuditEvent::Exec& e) const {
    // Exactly 12 items still get a row each; 13 become one shell-quoted line. An empty argv adds
    // no command row.
    if (e.argv.size() > MOST_ARGUMENT_ROWS) {
      add("Command", proto::join_shell_quoted_args(e.argv));
    } else {
      for (std::size_t i = 0; i < e.argv.size(); ++i) {
        // The second item carries the label for all the arguments, and later ones have a blank
        // label so they read as a continuation.
        add(i == 0 ? "Program" : i == 1 ? "Arguments" : "", e.argv[i]);
      }
    }
    add("Folder", e.cwd ? *e.cwd : std::string("Not given"));
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::ShellStart& e) const {
    add("Program", e.program);
    add("Session", e.session);
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::ShellAttach& e) const { add("Session", e.session); }
  void operator()(const AuditEvent::ShellEnd& e) const {
    add("Session", e.session);
    add("Reason", e.reason);
  }
  void operator()(const AuditEvent::Stat& e) const {
    add("Path", e.path);
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::List& e) const {
    add("Path", e.path);
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::Download& e) const {
    add("Path", e.path);
    if (e.offset != 0) {
      add("Resumed at", kit::byte_count_text(e.offset));
    }
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::Upload& e) const {
    add("Path", e.path);
    add("Size", byte_count(e.size));
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::Revoked& e) const {
    add("Shells stopped", fmt::format("{}", e.shells_stopped));
  }
  void operator()(const AuditEvent::Control& e) const { add("Change", e.action); }
  void operator()(const AuditEvent::RejectedMore& e) const {
    add("Connections", fmt::format("{}", e.connections));
    add("Devices", fmt::format("{}", e.devices));
  }
  void operator()(const AuditEvent::ScreenStart& e) const {
    add("Mouse and keyboard", e.view_only ? "Not used" : "Used");
    add("Session", e.session);
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::ScreenEnd& e) const {
    add("Session", e.session);
    add("Reason", e.reason);
  }
  void operator()(const AuditEvent::PortOpen& e) const {
    add("Port", fmt::format("{}", e.port));
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::PortClose& e) const {
    add("Port", fmt::format("{}", e.port));
    add("Connections", fmt::format("{}", e.connections));
    // Counted from the machine's side: what it received went to it, and what it sent came from it.
    // The other end events pair received and sent the same way.
    add("To the machine", byte_count(e.received));
    add("From it", byte_count(e.sent));
    add("Reason", e.reason);
  }
  void operator()(const AuditEvent::NetworkUse& e) const {
    add("Port", fmt::format("{} ({})", e.port, e.udp ? "UDP" : "TCP"));
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::NetworkEnd& e) const {
    add("Conversations", fmt::format("{}", e.conversations));
    add("To the machine", byte_count(e.received));
    add("From it", byte_count(e.sent));
    add("Reason", e.reason);
  }
  void operator()(const AuditEvent::SubnetUse& e) const {
    add("Address", address_value(e.to, e.udp));
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::SubnetEnd& e) const {
    add("Address", address_value(e.to, e.udp));
    add("Conversations", fmt::format("{}", e.conversations));
    add("Sent to it", byte_count(e.received));
    add("From it", byte_count(e.sent));
  }
  void operator()(const AuditEvent::DeviceOpen& e) const {
    add("Serial port", e.port);
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::DeviceClose& e) const {
    add("Serial port", e.port);
    add("To the port", byte_count(e.received));
    add("From it", byte_count(e.sent));
    add("Reason", e.reason);
  }
  void operator()(const AuditEvent::ExitUse& e) const {
    add("Through", "This machine, to the internet");
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::ExitEnd& e) const {
    add("Conversations", fmt::format("{}", e.conversations));
    add("To the internet", byte_count(e.received));
    add("From it", byte_count(e.sent));
  }
  void operator()(const AuditEvent::UsbImport& e) const {
    // The bus id stands alone when device is empty, so no empty brackets appear.
    add("USB device", e.device.empty() ? e.busid : fmt::format("{} ({})", e.busid, e.device));
    outcome(e.outcome);
  }
  void operator()(const AuditEvent::UsbRelease& e) const {
    add("USB device", e.busid);
    add("To the device", byte_count(e.received));
    add("From it", byte_count(e.sent));
    add("Reason", e.reason);
  }
  void operator()(const AuditEvent::RunAsPassword& e) const {
    add("Commands run as", e.account);
    outcome(e.outcome);
  }
};

} // namespace

std::vector<DetailRow> detail_rows_of_item(const ActivityItem& item,
                                           std::span<const proto::User> people) {
  const proto::AuditRecord& record = item.record();
  std::vector<DetailRow> rows;
  rows.push_back({"Time", time_value(item)});
  if (item.person_key) {
    rows.push_back({"Person", person_value(people, *item.person_key)});
  }
  // An unknown peer's device name is just the first 12 characters of its id, which the Device ID
  // row shows in full.
  if (item.device_name && !item.peer_unknown) {
    rows.push_back({"Device", *item.device_name});
  }
  if (record.peer) {
    rows.push_back({"Device ID", record.peer->to_string()});
  }
  // An entry without a source comes from the control plane's own log; place_passes reads it the
  // same way.
  rows.push_back({"Machine", item.entry.source ? *item.entry.source : "Control plane"});

  std::visit(EventRows{rows}, record.event.value);

  rows.push_back({"Record", fmt::format("{} in log {:016x}", record.seq, record.log)});
  // Computed here from the record, not read from the entry, so it can be compared with the
  // Previous row of the record that follows.
  rows.push_back({"Hash", base::to_hex(proto::hash_audit_record(record))});
  // Numbering starts at 1, and that record has nothing before it, so its prev field isn't shown.
  rows.push_back({"Previous", record.seq == 1 ? std::string("None, this is the first record")
                                              : base::to_hex(record.prev)});
  rows.push_back({SIGNATURE, item.signature_ok ? "Valid" : "Does not match"});
  return rows;
}

std::vector<std::string> detail_lines(std::span<const DetailRow> rows) {
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const DetailRow& row : rows) {
    lines.push_back(fmt::format("{}: {}", row.label, row.value));
  }
  return lines;
}

std::string copied_details(std::span<const DetailRow> rows) {
  std::string text;
  for (const std::string& line : detail_lines(rows)) {
    // The break goes before each line but the first, so the text has no trailing newline.
    if (!text.empty()) {
      text.push_back('\n');
    }
    text += line;
  }
  return text;
}

void show_detail_row(const DetailRow& row, const ActivityItem& item, float width) {
  kit::Colour colour = kit::TEXT;
  if (row.label == SIGNATURE) {
    colour = item.signature_ok ? kit::GREEN : kit::RED;
  }
  const kit::TextSection value[] = {{row.value, kit::BODY_FONT, colour}};
  // The value gets what the label column leaves, but never under 104: a width of 400 leaves 296,
  // while 150 would leave 46 and is raised to 104.
  const kit::TextLayout layout =
      kit::layout_sections(value, std::max(width - LABEL_WIDTH, LABEL_WIDTH));
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Drawing through the draw list doesn't move the cursor, so Dummy reserves the row's space. The
  // start must be read before it, and the least height of 15 keeps room for the label when the
  // value is shorter.
  ImGui::Dummy({width, std::max(layout.size.y, LABEL_HEIGHT)});
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  kit::paint_text(painter, start,
                  kit::layout_elided_text(row.label, LABEL_FONT, kit::MUTED, LABEL_WIDTH));
  kit::paint_layout(painter, {start.x + LABEL_WIDTH, start.y}, layout);
}

void show_activity_detail(const ActivityItem& item, std::span<const proto::User> people,
                          const std::optional<RecordProblem>& problem) {
  const std::vector<DetailRow> rows = detail_rows_of_item(item, people);
  ImGui::Dummy({0, 2});
  // Tightens the row spacing until PopStyleVar at the end. An early return between the two would
  // leave ImGui's style stack unbalanced.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 4});
  if (problem) {
    // Red marks a signature that doesn't match; a broken chain or a failed check alone is amber.
    const bool red = problem->signature || !item.signature_ok;
    kit::show_tinted_note(problem->text, red ? kit::RED : kit::AMBER);
    ImGui::Dummy({0, 2});
  }
  const float width = ImGui::GetContentRegionAvail().x;
  for (const DetailRow& row : rows) {
    show_detail_row(row, item, width);
  }
  ImGui::Dummy({0, 4});
  if (kit::add_filled_button(kit::IconKind::Copy, COPY_DETAILS, kit::SECONDARY_BUTTON).clicked) {
    ImGui::SetClipboardText(copied_details(rows).c_str());
  }
  ImGui::PopStyleVar();
}

} // namespace quorvel::desktop
