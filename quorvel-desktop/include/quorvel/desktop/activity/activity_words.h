#pragma once
// The words of the Activity list: one coloured sentence per audit record (who, verb, object,
// where, a short note), the sentences of the network's changes that the control plane records,
// and the small rules they share for outcomes, gaps, ports and names.
//
// Records the agent writes for file changes made from the app are `Exec` events of the program
// word `quorvel` ("quorvel save PATH", "quorvel delete PATH", "quorvel new-folder PATH",
// "quorvel move FROM TO"); they read as file changes, not as commands someone ran.

#include "quorvel/desktop/activity/activity_item.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/permissions.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::desktop {

// English whatever the computer's locale: the export, the copied details and the list read the
// same everywhere.
inline constexpr std::array<std::string_view, 12> MONTH_NAMES{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

struct TintedText {
  std::string text;
  kit::Colour colour = kit::MUTED;

  friend bool operator==(const TintedText&, const TintedText&) = default;
};

// A refusal or failure as "Failed: " and its reason (an OS error's wrapping dropped), amber; an
// `Ok` text as it is, amber when it is a nonzero "exit N", else muted.
TintedText describe_outcome_note(const proto::Outcome& outcome);

// "records A..B are missing" as "record A is missing" or "records A to B are missing"; any
// other text unchanged.
std::string reword_gap_note(std::string_view text);

// "name (detail)", or the name alone for an empty detail.
std::string name_with_detail(std::string_view name, std::string_view detail);

// What a permission lets a device do, as a title: "Run commands", "Open shells", ….
std::string_view permission_label(proto::Permission permission);

// "port 22 (SSH)", else "port N".
std::string port_label(std::uint16_t port);

// Appends (label, e-mail) for each person in order: the trimmed name, or the e-mail when the
// name is blank.
void person_choices(std::span<const proto::User> people,
                    std::vector<std::pair<std::string, std::string>>& choices);

// The person's trimmed name when the people list has one for `key`, else `key`.
std::string person_name_or_key(std::span<const proto::User> people, std::string_view key);

// A file change made from the app, told with its own verbs.
struct FileChangeWords {
  std::string_view done;
  std::string_view tried;
  kit::IconKind icon = kit::IconKind::Pencil;
  std::string object;

  friend bool operator==(const FileChangeWords&, const FileChangeWords&) = default;
};

// The words of a recorded file change; none for any other command.
std::optional<FileChangeWords> file_change_of_command(std::span<const std::string> argv);

// A row for a request with an outcome, its object shown as code: on `Ok` the `done` verb in
// TEXT with a muted note of the size (" (N bytes)" at the end of the text) or item count
// ("N entries") the text gives; otherwise `tried` with `describe_outcome_note`'s note, the
// verb in its colour.
RowDescription describe_with_outcome(std::string who, kit::IconKind icon, std::string_view done,
                                     std::string_view tried, std::string object, std::string rest,
                                     const proto::Outcome& outcome);

// The actor, sentence, verb colour and icon of a network change the control plane recorded.
struct NetworkChangeWords {
  std::string who;
  std::string sentence;
  kit::Colour colour = kit::MUTED;
  kit::IconKind icon = kit::IconKind::Sliders;

  friend bool operator==(const NetworkChangeWords&, const NetworkChangeWords&) = default;
};

// The control plane's texts for rules, tags, roles and removed activity rewritten in the
// list's words; any other text with its first word as the actor where that reads better.
// `who` is the actor the page chose for the record.
NetworkChangeWords network_change_words(std::string_view action,
                                        const std::optional<std::string>& person,
                                        const std::optional<std::string>& device_name,
                                        std::span<const proto::User> people, std::string_view who);

// The words of the item's row, with `who` as the actor (a network change may name another).
RowDescription describe_activity_row(const ActivityItem& item, std::span<const proto::User> people,
                                     std::string_view who);

} // namespace quorvel::desktop
