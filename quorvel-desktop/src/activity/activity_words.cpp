/*
 * Describes audit records in plain words, as a row made of who acted, an icon, a verb, an object
 * and a note. `describe_activity_row` is the entry point and splits two paths. A network change
 * carries free text, which `network_change_words` takes apart by trying known forms in a fixed
 * order, falling back to the raw words. Other events go to the `RowWords` visitor, whose overloads
 * share a few row builders and the outcome notes. Nothing is kept between calls, and requests or
 * reasons of an unknown form are mostly passed on as they stand.
 */
#include "quorvel/desktop/activity/activity_words.h"

#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/short_texts.h"
#include "quorvel/desktop/rule_views/rule_sentences.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/audit_text.h"
#include "quorvel/proto/network_text.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <variant>

namespace quorvel::desktop {
namespace {

using kit::Colour;
using kit::IconKind;
using proto::AuditEvent;
using proto::Outcome;

// Searched for from the end of a reason by `describe_outcome_note`, which cuts off the text from
// here on.
constexpr std::string_view OS_ERROR = " (os error ";
constexpr std::string_view FAILED_PREFIX = "Failed: ";
constexpr std::string_view REFUSED = "Refused";
constexpr std::string_view ACCESS_TAKEN_AWAY = "Access was taken away";
constexpr std::string_view THE_CONTROL_PLANE = "The control plane";
constexpr std::string_view PROGRAM_WORD = "quorvel";

bool is_ok(const Outcome& outcome) {
  return std::holds_alternative<Outcome::Ok>(outcome.value);
}

bool is_refused(const Outcome& outcome) {
  return std::holds_alternative<Outcome::Refused>(outcome.value);
}

// Unsigned decimal digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> read_count(std::string_view text) {
  // `std::from_chars` does not accept a leading '+', so it is taken off first. Only one goes:
  // "++5" fails the digit check.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, what can still fail is the range: 18446744073709551616 is one above the
  // 64-bit maximum and gives no value.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Copies the stretches between matches and puts `to` in place of each match, going left to right
// without looking into inserted text. `from` must not be empty, since `start` would then never
// move on.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) {
      out += text.substr(start);
      return out;
    }
    out += text.substr(start, at - start);
    out += to;
    start = at + from.size();
  }
}

// The note of a successful request: a size that " (N bytes)" ends with, or "N entries" as
// items; empty otherwise.
std::string ok_note(std::string_view text) {
  // The last " (" is taken, so a bracket earlier in the text, as in a file name, does not count.
  // From "a (1).txt (2048 bytes)" it leaves "2048 bytes)", and 2048 goes to `byte_count_text`.
  const std::size_t open = text.rfind(" (");
  if (open != std::string_view::npos) {
    const std::string_view after = text.substr(open + 2);
    const std::size_t bytes = after.find(" bytes");
    if (bytes != std::string_view::npos) {
      if (const std::optional<std::uint64_t> size = read_count(after.substr(0, bytes))) {
        return kit::byte_count_text(*size);
      }
    }
  }
  constexpr std::string_view ENTRIES = " entries";
  // "12 entries" becomes "12 items". A detail of neither form leaves the note empty.
  if (text.size() >= 8 && text.ends_with(ENTRIES)) {
    return replace_all(text, ENTRIES, " items");
  }
  return {};
}

// Returns a view into the outcome, so the outcome must outlive the result. The alternatives keep
// their text under different names, and the last branch takes whatever is neither Ok nor Refused.
std::string_view outcome_text(const Outcome& outcome) {
  return std::visit(
      [](const auto& value) -> std::string_view {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Outcome::Ok>) {
          return value.detail;
        } else if constexpr (std::is_same_v<T, Outcome::Refused>) {
          return value.reason;
        } else {
          return value.error;
        }
      },
      outcome.value);
}

std::string_view file_name_of(std::string_view program) {
  // Both separators count, because a path can come from a Windows or a Unix machine: "/bin/bash"
  // gives "bash". A name without either is returned whole.
  const std::size_t slash = program.find_last_of("/\\");
  return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

std::string saturating_total_size(std::uint64_t received, std::uint64_t sent) {
  // Comparing with the maximum minus `sent` finds an overflow before it happens, and the
  // subtraction itself cannot wrap. A sum too large is shown as the maximum and not as a small
  // wrapped number.
  const std::uint64_t total = received > std::numeric_limits<std::uint64_t>::max() - sent
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : received + sent;
  return kit::byte_count_text(total);
}

std::string counted_size(std::uint64_t n, std::string_view singular, std::string_view plural,
                         std::uint64_t received, std::uint64_t sent) {
  return fmt::format("{}, {}", kit::count_with_noun(n, singular, plural),
                     saturating_total_size(received, sent));
}

std::string revoked_detail(std::string_view counters) {
  return fmt::format("{} · {}", ACCESS_TAKEN_AWAY, counters);
}

// Gives the words that follow "was not allowed to" in the row for a denied request, so the known
// forms start with a plain verb. The text is split at its first space, and the rest keeps its own
// spaces: "exec ls -l" becomes "run ls -l". A request of an unknown kind is returned unchanged.
std::string request_phrase(std::string_view request) {
  const std::size_t space = request.find(' ');
  if (space == std::string_view::npos) {
    if (request == "screen") {
      return "use the screen";
    }
    if (request == "shell") {
      return "open a shell";
    }
    return std::string(request);
  }
  const std::string_view word = request.substr(0, space);
  const std::string_view rest = request.substr(space + 1);
  if (word == "exec") {
    return fmt::format("run {}", rest);
  }
  if (word == "stat") {
    return fmt::format("look at {}", rest);
  }
  if (word == "shell") {
    // The space after "resume" matters: "shell resume 4" goes back to a shell, while "shell
    // resumed" becomes "open resumed".
    if (rest == "resume" || rest.starts_with("resume ")) {
      return "go back to a shell";
    }
    return fmt::format("open {}", rest);
  }
  if (word == "screen") {
    return "watch the screen";
  }
  if (word == "new-folder") {
    return fmt::format("make the folder {}", rest);
  }
  return std::string(request);
}

std::string port_object(std::uint16_t port, bool udp) {
  // UDP skips `port_label`, which would add "(SSH)" to port 22, a name that belongs to TCP.
  return udp ? fmt::format("UDP port {}", port) : port_label(port);
}

std::string subnet_object(const base::SocketAddress& to, bool udp) {
  return udp ? "UDP " + to.to_string() : to.to_string();
}

// The words of one record, for the event kinds other than network changes.
struct RowWords {
  // Both members only refer to text owned elsewhere, so a `RowWords` must not outlive the strings
  // it was made from. `describe_activity_row` uses it within one `std::visit` call.
  const std::string& who;
  // The machine that wrote the record; empty for the control plane's own.
  std::string_view machine;

  // The place phrases bring their own leading space and are empty without a machine, so a row can
  // put them right after the object without leaving a dangling "on".
  std::string on() const { return machine.empty() ? "" : fmt::format(" on {}", machine); }
  std::string through() const { return machine.empty() ? "" : fmt::format(" through {}", machine); }
  std::string from() const { return machine.empty() ? "" : fmt::format(" from {}", machine); }
  std::string to() const { return machine.empty() ? "" : fmt::format(" to {}", machine); }

  // Copies `who` into the row, so the finished description does not depend on the visitor's
  // references. `code` marks the object as code, as for a command line, and is off unless asked
  // for.
  RowDescription row(IconKind icon, std::string_view verb, Colour colour, std::string object,
                     std::string rest, std::string note = {}, Colour note_colour = kit::MUTED,
                     bool code = false) const {
    return {.who = who,
            .icon = icon,
            .verb = std::string(verb),
            .colour = colour,
            .object = std::move(object),
            .rest = std::move(rest),
            .object_is_code = code,
            .note = std::move(note),
            .note_colour = note_colour};
  }
  // On the machine itself: the machine as the object, nothing after it.
  RowDescription machine_row(IconKind icon, std::string_view verb, Colour colour,
                             std::string note = {}, Colour note_colour = kit::MUTED) const {
    // The name of the machine closes the sentence, so a verb passed here has to end in a
    // preposition, as "opened a shell on" does.
    return row(icon, verb, colour, std::string(machine), {}, std::move(note), note_colour);
  }
  RowDescription refused(std::string_view verb, std::string object, std::string rest) const {
    return row(IconKind::Blocked, verb, kit::RED, std::move(object), std::move(rest),
               std::string(REFUSED), kit::RED);
  }
  RowDescription with_outcome(IconKind icon, std::string_view done, std::string_view tried,
                              std::string object, std::string rest, const Outcome& outcome) const {
    return describe_with_outcome(who, icon, done, tried, std::move(object), std::move(rest),
                                 outcome);
  }

  RowDescription operator()(const AuditEvent::Rejected&) const {
    return refused("tried to connect to", std::string(machine), " without access to it");
  }
  RowDescription operator()(const AuditEvent::Denied& e) const {
    // For "exec ls" on web1 with Exec needed, the row reads "was not allowed to run ls on web1",
    // and the note asks for "Run commands".
    return row(IconKind::Blocked, "was not allowed to", kit::RED, request_phrase(e.request), on(),
               fmt::format("Needs \u201c{}\u201d", permission_label(e.needed)), kit::RED, true);
  }
  RowDescription operator()(const AuditEvent::Exec& e) const {
    // Tried first, so that a file change made through the program's own commands reads as "wrote"
    // or "deleted" and not as a command line.
    if (std::optional<FileChangeWords> change = file_change_of_command(e.argv)) {
      return with_outcome(change->icon, change->done, change->tried, std::move(change->object),
                          on(), e.outcome);
    }
    const TintedText note = describe_outcome_note(e.outcome);
    // A command that failed still ran; only a refused one did not.
    const std::string_view verb = is_refused(e.outcome) ? "tried to run" : "ran";
    // A command that ended with "exit 1" is still Ok, so the verb keeps the accent colour and only
    // the note turns amber. A failed or refused one gets the note's colour on both. The arguments
    // are quoted for the shell, so one that holds spaces can still be told from two.
    return row(IconKind::Prompt, verb, is_ok(e.outcome) ? kit::ACCENT : note.colour,
               proto::join_shell_quoted_args(e.argv), on(), note.text, note.colour, true);
  }
  RowDescription operator()(const AuditEvent::ShellStart& e) const {
    if (is_ok(e.outcome)) {
      // On success the note names the program without its folders; on failure it gives the reason
      // instead.
      return machine_row(IconKind::Terminal, "opened a shell on", kit::ACCENT,
                         std::string(file_name_of(e.program)));
    }
    TintedText note = describe_outcome_note(e.outcome);
    return machine_row(IconKind::Terminal, "could not open a shell on", kit::AMBER,
                       std::move(note.text), note.colour);
  }
  RowDescription operator()(const AuditEvent::ShellAttach&) const {
    return machine_row(IconKind::Terminal, "went back to a shell on", kit::ACCENT);
  }
  RowDescription operator()(const AuditEvent::ShellEnd& e) const {
    // Known reasons get words of their own. Amber marks access that was taken away, while the
    // other ends stay muted.
    if (e.reason == "exited") {
      return machine_row(IconKind::Terminal, "left a shell on", kit::MUTED, "It ended by itself");
    }
    if (e.reason == "closed") {
      return machine_row(IconKind::Terminal, "closed a shell on", kit::MUTED);
    }
    if (e.reason == "expired") {
      return machine_row(IconKind::Terminal, "lost a shell on", kit::MUTED,
                         "Disconnected for too long");
    }
    if (e.reason == "revoked") {
      return machine_row(IconKind::Terminal, "lost a shell on", kit::AMBER,
                         std::string(ACCESS_TAKEN_AWAY));
    }
    // A reason not known above is shown as written, so a new one still reaches the reader.
    return machine_row(IconKind::Terminal, "ended a shell on", kit::MUTED, e.reason);
  }
  RowDescription operator()(const AuditEvent::Stat& e) const {
    return with_outcome(IconKind::Eye, "looked at", "tried to look at", e.path, on(), e.outcome);
  }
  RowDescription operator()(const AuditEvent::List& e) const {
    // An empty path is told as the home folder; without this the sentence would lack an object.
    return with_outcome(IconKind::Files, "listed", "tried to list",
                        e.path.empty() ? std::string("the home folder") : e.path, on(), e.outcome);
  }
  RowDescription operator()(const AuditEvent::Download& e) const {
    // The place phrase follows the direction of the data: `from` the machine here, `to` it for an
    // upload.
    return with_outcome(IconKind::Download, "downloaded", "tried to download", e.path, from(),
                        e.outcome);
  }
  RowDescription operator()(const AuditEvent::Upload& e) const {
    return with_outcome(IconKind::Upload, "uploaded", "tried to upload", e.path, to(), e.outcome);
  }
  RowDescription operator()(const AuditEvent::Revoked& e) const {
    std::string note;
    // With no shells stopped the note stays empty, rather than saying "0 shells stopped".
    if (e.shells_stopped != 0) {
      note = kit::count_with_noun(e.shells_stopped, "shell", "shells") + " stopped";
    }
    return machine_row(IconKind::Blocked, "lost access to", kit::AMBER, std::move(note),
                       kit::AMBER);
  }
  // Needed because `std::visit` must find an overload for every alternative.
  // `describe_activity_row` deals with this kind before the visitor is reached.
  RowDescription operator()(const AuditEvent::Control&) const {
    // Network changes have words of their own (`network_change_words`).
    return {};
  }
  RowDescription operator()(const AuditEvent::RejectedMore& e) const {
    // Sums up repeated attempts in one row: 5 connections from 2 devices read "(5 more times, from
    // 2 devices)".
    return refused("tried to connect to", std::string(machine),
                   fmt::format(" without access to it ({} more times, from {} devices)",
                               e.connections, e.devices));
  }
  RowDescription operator()(const AuditEvent::ScreenStart& e) const {
    // Failure is dealt with first, so `view_only` matters only for a screen that did open.
    if (!is_ok(e.outcome)) {
      TintedText note = describe_outcome_note(e.outcome);
      return machine_row(IconKind::Screen, "could not open the screen of", kit::AMBER,
                         std::move(note.text), note.colour);
    }
    if (e.view_only) {
      return machine_row(IconKind::Screen, "watched the screen of", kit::ACCENT,
                         "Without mouse and keyboard");
    }
    return machine_row(IconKind::Screen, "opened the screen of", kit::ACCENT);
  }
  RowDescription operator()(const AuditEvent::ScreenEnd& e) const {
    if (e.reason == "closed") {
      return machine_row(IconKind::Screen, "closed the screen of", kit::MUTED);
    }
    if (e.reason == "revoked") {
      return machine_row(IconKind::Screen, "lost the screen of", kit::AMBER,
                         std::string(ACCESS_TAKEN_AWAY));
    }
    return machine_row(IconKind::Screen, "lost the screen of", kit::MUTED, e.reason);
  }
  RowDescription operator()(const AuditEvent::PortOpen& e) const {
    if (is_ok(e.outcome)) {
      return row(IconKind::Port, "opened", kit::ACCENT, port_label(e.port), on());
    }
    return refused("was not allowed to open", port_label(e.port), on());
  }
  RowDescription operator()(const AuditEvent::PortClose& e) const {
    // Built before the reason is looked at, as both endings show it; a revoked one puts "Access
    // was taken away" in front.
    const std::string counters =
        counted_size(e.connections, "connection", "connections", e.received, e.sent);
    if (e.reason == "revoked") {
      return row(IconKind::Port, "lost", kit::AMBER, port_label(e.port), on(),
                 revoked_detail(counters));
    }
    return row(IconKind::Port, "closed", kit::MUTED, port_label(e.port), on(), counters);
  }
  RowDescription operator()(const AuditEvent::NetworkUse& e) const {
    if (is_ok(e.outcome)) {
      return row(IconKind::Port, "used", kit::ACCENT, port_object(e.port, e.udp), on(),
                 "Over the private network");
    }
    return refused("was not allowed to use", port_object(e.port, e.udp), on());
  }
  RowDescription operator()(const AuditEvent::NetworkEnd& e) const {
    const std::string counters =
        counted_size(e.conversations, "conversation", "conversations", e.received, e.sent);
    if (e.reason == "revoked") {
      return row(IconKind::Port, "lost", kit::AMBER, "the private network", on(),
                 revoked_detail(counters));
    }
    return row(IconKind::Port, "is done with", kit::MUTED, "the private network", on(), counters);
  }
  RowDescription operator()(const AuditEvent::SubnetUse& e) const {
    if (is_ok(e.outcome)) {
      // Uses `through` and not `on`, because the address lies in a network behind the machine and
      // not on the machine itself.
      return row(IconKind::Port, "used", kit::ACCENT, subnet_object(e.to, e.udp), through(),
                 "In a network behind the machine");
    }
    return refused("could not use", subnet_object(e.to, e.udp), through());
  }
  RowDescription operator()(const AuditEvent::SubnetEnd& e) const {
    return row(IconKind::Port, "is done with", kit::MUTED, subnet_object(e.to, e.udp), through(),
               counted_size(e.conversations, "conversation", "conversations", e.received, e.sent));
  }
  RowDescription operator()(const AuditEvent::DeviceOpen& e) const {
    if (is_ok(e.outcome)) {
      return row(IconKind::Port, "opened serial port", kit::ACCENT, e.port, on());
    }
    return refused("could not open serial port", e.port, on());
  }
  RowDescription operator()(const AuditEvent::DeviceClose& e) const {
    const std::string size = saturating_total_size(e.received, e.sent);
    if (e.reason == "revoked") {
      return row(IconKind::Port, "lost serial port", kit::AMBER, e.port, on(),
                 revoked_detail(size));
    }
    return row(IconKind::Port, "closed serial port", kit::MUTED, e.port, on(), size);
  }
  RowDescription operator()(const AuditEvent::ExitUse& e) const {
    if (is_ok(e.outcome)) {
      return machine_row(IconKind::Port, "started to leave through", kit::ACCENT,
                         "All its internet traffic leaves there");
    }
    // The rest is empty because the machine is already the object; a place phrase would name it
    // twice.
    return refused("could not leave through", std::string(machine), {});
  }
  RowDescription operator()(const AuditEvent::ExitEnd& e) const {
    return machine_row(
        IconKind::Port, "stopped leaving through", kit::MUTED,
        counted_size(e.conversations, "conversation", "conversations", e.received, e.sent));
  }
  RowDescription operator()(const AuditEvent::UsbImport& e) const {
    if (is_ok(e.outcome)) {
      // The bus id comes first, with the device text in brackets when there is one. The row for
      // the release shows just the bus id.
      return row(IconKind::Port, "took over USB device", kit::ACCENT,
                 name_with_detail(e.busid, e.device), on());
    }
    return refused("could not take over USB device", name_with_detail(e.busid, e.device), on());
  }
  RowDescription operator()(const AuditEvent::UsbRelease& e) const {
    const std::string size = saturating_total_size(e.received, e.sent);
    if (e.reason == "revoked") {
      return row(IconKind::Port, "lost USB device", kit::AMBER, e.busid, on(),
                 revoked_detail(size));
    }
    return row(IconKind::Port, "gave back USB device", kit::MUTED, e.busid, on(), size);
  }
  RowDescription operator()(const AuditEvent::RunAsPassword& e) const {
    // Taken before the branch because both rows use it: on success it is the outcome's detail, on
    // failure the reason, which also gives the verb its colour.
    const TintedText note = describe_outcome_note(e.outcome);
    if (is_ok(e.outcome)) {
      return row(IconKind::Prompt, "gave the password for running commands as", kit::ACCENT,
                 e.account, on(), note.text, note.colour, true);
    }
    return row(IconKind::Prompt, "tried to give the password for running commands as", note.colour,
               e.account, on(), note.text, note.colour, true);
  }
};

// The target of a rule as the control plane writes it: a network, or a side.
using RuleTarget = std::variant<proto::Subnet, proto::Selector>;

std::optional<RuleTarget> parse_rule_target(std::string_view text) {
  text = base::trim_white_space(text);
  const bool network_shaped =
      text.find('/') != std::string_view::npos ||
      (text.find('.') != std::string_view::npos && text.find(':') == std::string_view::npos);
  base::Result<proto::Subnet> network = proto::parse_network_text(text);
  if (network) {
    return RuleTarget{*network};
  }
  if (network_shaped) {
    return std::nullopt;
  }
  base::Result<proto::Selector> side = mesh::parse_rule_principal(text);
  if (!side) {
    return std::nullopt;
  }
  return RuleTarget{*side};
}

// "added rule #12: * -> tag:web: shell" and the like, told as a sentence.
std::optional<std::string> rule_change_sentence(std::string_view action,
                                                std::span<const proto::User> people) {
  // "added rule #12: * -> tag:web: shell" splits here into the head "added rule #12" and the tail
  // "* -> tag:web: shell". The separator is a colon with a space, so the colon inside "tag:web"
  // does not count.
  const std::size_t colon = action.find(": ");
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view head = action.substr(0, colon);
  const std::string_view tail = action.substr(colon + 2);
  constexpr std::string_view RULE_MARK = " rule #";
  const std::size_t mark = head.find(RULE_MARK);
  const std::size_t arrow = tail.find(" -> ");
  // A part that does not fit ends the attempt with no value, and `network_change_sentence` then
  // tries its other forms on the same action.
  if (mark == std::string_view::npos || arrow == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view verb = head.substr(0, mark);
  const std::string_view number = head.substr(mark + RULE_MARK.size());
  base::Result<proto::Selector> from = mesh::parse_rule_principal(tail.substr(0, arrow));
  // The 4 is the length of " -> ". In the example this leaves "tag:web: shell", split again into
  // the target "tag:web" and the allowed part "shell".
  const std::string_view after = tail.substr(arrow + 4);
  const std::size_t split = after.find(": ");
  if (!from || split == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<RuleTarget> target = parse_rule_target(after.substr(0, split));
  if (!target) {
    return std::nullopt;
  }
  const std::string_view allowed = after.substr(split + 2);
  constexpr std::string_view PORTS = "ports ";
  std::optional<std::string> told;
  if (const auto* network = std::get_if<proto::Subnet>(&*target)) {
    // A network target takes ports only, so a list of permissions after it makes the whole text
    // count as unreadable.
    if (!allowed.starts_with(PORTS)) {
      return std::nullopt;
    }
    base::Result<proto::PortRanges> ports = mesh::parse_port_list(allowed.substr(PORTS.size()));
    if (!ports) {
      return std::nullopt;
    }
    told = describe_network_rule({*from, *network, *ports}, people);
  } else if (allowed.starts_with(PORTS)) {
    base::Result<proto::PortRanges> ports = mesh::parse_port_list(allowed.substr(PORTS.size()));
    if (!ports) {
      return std::nullopt;
    }
    told = describe_port_rule({*from, std::get<proto::Selector>(*target), *ports}, people);
  } else {
    base::Result<proto::Permissions> allow = mesh::parse_allowed_list_text(allowed);
    if (!allow) {
      return std::nullopt;
    }
    told = describe_access_rule({*from, std::get<proto::Selector>(*target), *allow}, people);
  }
  // Puts the verb and the number back in front without the "#", so the example starts with "added
  // rule 12: ". The branches above have either returned or assigned `told`.
  return fmt::format("{} rule {}: {}", verb, number, *told);
}

// Picks the words that begin with `prefix` and drops that character: from "+web +db -old", '+'
// gives "web" and "db". Words are split at single spaces, and the empty ones between two spaces
// match no prefix and fall out.
std::vector<std::string> tags_with_prefix(std::string_view text, char prefix) {
  std::vector<std::string> tags;
  std::size_t start = 0;
  // `start` equals the size when the text is empty or ends in a space; `find` and `substr` accept
  // that position and yield an empty last word.
  while (start <= text.size()) {
    const std::size_t space = text.find(' ', start);
    const std::string_view word = text.substr(
        start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (word.starts_with(prefix)) {
      tags.emplace_back(word.substr(1));
    }
    if (space == std::string_view::npos) {
      break;
    }
    start = space + 1;
  }
  return tags;
}

// Rewrites "tags of web1: +web -old" as "added the tag web to web1 and removed the tag old from
// web1". The text is read once for each prefix, so additions are told before removals whatever
// their order in the action.
std::optional<std::string> tags_sentence(std::string_view action) {
  constexpr std::string_view TAGS_OF = "tags of ";
  if (action.size() <= 7 || !action.starts_with(TAGS_OF)) {
    return std::nullopt;
  }
  const std::size_t colon = action.find(": ", TAGS_OF.size());
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view device = action.substr(TAGS_OF.size(), colon - TAGS_OF.size());
  const std::string_view changes = action.substr(colon + 2);
  struct Pass {
    std::string_view word;
    char prefix;
    std::string_view preposition;
  };
  constexpr std::array<Pass, 2> PASSES{{{"added", '+', "to"}, {"removed", '-', "from"}}};
  std::string sentence;
  for (const Pass& pass : PASSES) {
    const std::vector<std::string> tags = tags_with_prefix(changes, pass.prefix);
    if (tags.empty()) {
      continue;
    }
    if (!sentence.empty()) {
      sentence += " and ";
    }
    sentence += fmt::format("{} the {} {} {} {}", pass.word, tags.size() == 1 ? "tag" : "tags",
                            kit::join_with_and(tags), pass.preposition, device);
  }
  return sentence;
}

std::optional<std::string> role_sentence(std::string_view action,
                                         std::span<const proto::User> people) {
  constexpr std::string_view MADE = "made ";
  if (!action.starts_with(MADE)) {
    return std::nullopt;
  }
  const std::string_view rest = action.substr(MADE.size());
  // The role is the last word, so the search goes from the end, and the key before it may hold
  // spaces.
  const std::size_t space = rest.rfind(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view role = rest.substr(space + 1);
  // Only these two words make it a role change; other actions that start with "made" go on to the
  // later rules.
  if (role != "member" && role != "admin") {
    return std::nullopt;
  }
  // With no name known for k1, "made k1 admin" becomes "made k1 an admin"; a person with a name is
  // shown by it.
  return fmt::format("made {} {} {}", person_name_or_key(people, rest.substr(0, space)),
                     role == "admin" ? "an" : "a", role);
}

IconKind network_change_icon(std::string_view action) {
  const auto has = [action](std::string_view part) {
    return action.find(part) != std::string_view::npos;
  };
  // Rules are tested first, because the text of a rule can also hold "@" or "machine", which would
  // pick another icon.
  if (has(" rule #")) {
    return IconKind::Shield;
  }
  if (has("machine") || has("tags of")) {
    return IconKind::Machine;
  }
  if (has("@") || has("invite") || has("client")) {
    return IconKind::People;
  }
  return IconKind::Sliders;
}

// White space at the start removed, that at the end kept.
std::string_view without_leading_space(std::string_view text) {
  // Trims both ends only to find where the text begins. The pointer difference is that offset,
  // which relies on the trimmed view pointing into the same characters: for "  ab " it is 2, and
  // "ab " comes back.
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed.empty()) {
    return {};
  }
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Tells an action that starts with a verb, where the actor has to come from `who`, from one that
// starts with the actor's name. A new verb has to be added here, or `network_change_sentence`
// takes it for a name when no device is known.
bool is_verb_first_word(std::string_view word) {
  constexpr std::array<std::string_view, 13> VERBS{
      "set",    "made",   "does",    "added",   "ended",    "asked",  "offers",
      "opened", "closed", "removed", "created", "approved", "refused"};
  return std::find(VERBS.begin(), VERBS.end(), word) != VERBS.end();
}

// Who acted and the sentence, by the rules in the order they are tried.
std::pair<std::string, std::string>
network_change_sentence(std::string_view action, const std::optional<std::string>& person,
                        const std::optional<std::string>& device_name,
                        std::span<const proto::User> people, std::string_view who) {
  // When the action parses as this note, the control plane is named as the actor and `who` is not
  // used.
  if (std::optional<proto::RemovedNote> note = proto::parse_removed_before_note(action)) {
    return {std::string(THE_CONTROL_PLANE), std::move(note->sentence)};
  }
  // The structured forms go before the test of the first word. "added", "made" and "removed" are
  // also on the verb list, so in the other order a rule or role change would be shown in its raw
  // form.
  if (std::optional<std::string> rule = rule_change_sentence(action, people)) {
    return {std::string(who), std::move(*rule)};
  }
  if (std::optional<std::string> tags = tags_sentence(action)) {
    return {std::string(who), std::move(*tags)};
  }
  if (std::optional<std::string> role = role_sentence(action, people)) {
    return {std::string(who), std::move(*role)};
  }
  const std::size_t space = action.find(' ');
  const std::string_view first = action.substr(0, space);
  const std::string_view trimmed_rest = space == std::string_view::npos
                                            ? std::string_view{}
                                            : without_leading_space(action.substr(space + 1));
  // The action names its actor itself. That name is cut off because `who` is returned as the
  // actor, and keeping it would name the same one twice.
  if ((person && first == *person) || (device_name && first == *device_name)) {
    return {std::string(who), std::string(trimmed_rest)};
  }
  if (is_verb_first_word(first)) {
    // A refusal with no device behind it is told as the control plane's own act; with a device it
    // belongs to `who`.
    if (first == "refused" && !device_name) {
      return {std::string(THE_CONTROL_PLANE), std::string(action)};
    }
    return {std::string(who), std::string(action)};
  }
  // Words of no known form from a known device are kept whole behind a dot, with `who` as the
  // actor.
  if (device_name) {
    return {std::string(who), fmt::format("\u00b7 {}", action)};
  }
  // These two words are subjects and not names, so they get a capital letter; another first word
  // is taken as the actor and kept as written.
  if (first == "network" || first == "sign-in") {
    return {kit::capitalize_first_letter(first), std::string(trimmed_rest)};
  }
  return {std::string(first), std::string(trimmed_rest)};
}

} // namespace

TintedText describe_outcome_note(const Outcome& outcome) {
  if (const auto* ok = std::get_if<Outcome::Ok>(&outcome.value)) {
    // "exit 3" is still an Ok outcome, and the amber colour is what sets it apart from "exit 0".
    const bool nonzero_exit = ok->detail.starts_with("exit ") && ok->detail != "exit 0";
    return {ok->detail, nonzero_exit ? kit::AMBER : kit::MUTED};
  }
  std::string_view reason = outcome_text(outcome);
  const std::size_t os_error = reason.rfind(OS_ERROR);
  // Only a reason with this mark is shortened. "open a.txt: No such file (os error 2)" loses the
  // mark, then everything up to the last ": ", and reads "Failed: No such file". Other reasons are
  // kept whole behind the prefix.
  if (os_error != std::string_view::npos) {
    reason = reason.substr(0, os_error);
    const std::size_t colon = reason.rfind(": ");
    if (colon != std::string_view::npos) {
      reason = reason.substr(colon + 2);
    }
  }
  return {fmt::format("{}{}", FAILED_PREFIX, reason), kit::AMBER};
}

std::string reword_gap_note(std::string_view text) {
  constexpr std::string_view HEAD = "records ";
  constexpr std::string_view TAIL = " are missing";
  // 20 is the length of the two fixed parts, 8 + 12, so they cannot overlap and the subtraction
  // below cannot wrap. A note of another form is returned as it came.
  if (text.size() < 20 || !text.starts_with(HEAD) || !text.ends_with(TAIL)) {
    return std::string(text);
  }
  const std::string_view range = text.substr(HEAD.size(), text.size() - HEAD.size() - TAIL.size());
  const std::size_t dots = range.find("..");
  if (dots == std::string_view::npos) {
    return std::string(text);
  }
  const std::string_view first = range.substr(0, dots);
  const std::string_view last = range.substr(dots + 2);
  // "records 5..5 are missing" becomes "record 5 is missing", and "records 5..9 are missing"
  // becomes "records 5 to 9 are missing". The ends are compared as text and not as numbers.
  if (first == last) {
    return fmt::format("record {} is missing", first);
  }
  return fmt::format("records {} to {} are missing", first, last);
}

std::string name_with_detail(std::string_view name, std::string_view detail) {
  if (detail.empty()) {
    return std::string(name);
  }
  return fmt::format("{} ({})", name, detail);
}

std::string_view permission_label(proto::Permission permission) {
  // There is no default branch, so a compiler with switch warnings on can point out a permission
  // that lacks a label. The empty text after the switch covers a value outside the enum.
  switch (permission) {
  case proto::Permission::Exec:
    return "Run commands";
  case proto::Permission::Shell:
    return "Open shells";
  case proto::Permission::Read:
    return "Read files";
  case proto::Permission::Write:
    return "Write files";
  case proto::Permission::Screen:
    return "Use the screen";
  case proto::Permission::Device:
    return "Use serial devices";
  case proto::Permission::Usb:
    return "Use USB devices";
  }
  return "";
}

std::string port_label(std::uint16_t port) {
  if (port == 22) {
    return "port 22 (SSH)";
  }
  return fmt::format("port {}", port);
}

void person_choices(std::span<const proto::User> people,
                    std::vector<std::pair<std::string, std::string>>& choices) {
  // Adds to `choices` without clearing it, so entries already there stay in front. The first half
  // is the label, and the second is the email, the key that `person_name_or_key` looks up.
  for (const proto::User& person : people) {
    const std::string_view name = base::trim_white_space(person.name);
    choices.emplace_back(name.empty() ? person.email : std::string(name), person.email);
  }
}

std::string person_name_or_key(std::span<const proto::User> people, std::string_view key) {
  // A key that matches nobody, or a person whose name is blank, falls through to the key itself,
  // so the result is empty only for an empty key.
  const auto found = std::find_if(people.begin(), people.end(),
                                  [key](const proto::User& person) { return person.email == key; });
  if (found != people.end()) {
    const std::string_view name = base::trim_white_space(found->name);
    if (!name.empty()) {
      return std::string(name);
    }
  }
  return std::string(key);
}

std::optional<FileChangeWords> file_change_of_command(std::span<const std::string> argv) {
  // The count is checked first, so the arguments read below exist.
  if (argv.size() < 3 || argv[0] != PROGRAM_WORD) {
    return std::nullopt;
  }
  const std::string_view verb = argv[1];
  // The number of arguments must fit exactly; a "save" with one more is not a file change, and
  // `RowWords` shows it as an ordinary command.
  if (argv.size() == 3) {
    if (verb == "save") {
      return FileChangeWords{"wrote", "tried to write", IconKind::Pencil, argv[2]};
    }
    if (verb == "delete") {
      return FileChangeWords{"deleted", "tried to delete", IconKind::Trash, argv[2]};
    }
    if (verb == "new-folder") {
      return FileChangeWords{"made the folder", "tried to make the folder", IconKind::Files,
                             argv[2]};
    }
  }
  if (argv.size() == 4 && verb == "move") {
    return FileChangeWords{"moved", "tried to move", IconKind::Pencil,
                           fmt::format("{} to {}", argv[2], argv[3])};
  }
  return std::nullopt;
}

RowDescription describe_with_outcome(std::string who, IconKind icon, std::string_view done,
                                     std::string_view tried, std::string object, std::string rest,
                                     const Outcome& outcome) {
  RowDescription row{.who = std::move(who),
                     .icon = icon,
                     .object = std::move(object),
                     .rest = std::move(rest),
                     .object_is_code = true};
  if (const auto* ok = std::get_if<Outcome::Ok>(&outcome.value)) {
    row.verb = std::string(done);
    row.colour = kit::TEXT;
    row.note = ok_note(ok->detail);
    row.note_colour = kit::MUTED;
    return row;
  }
  TintedText note = describe_outcome_note(outcome);
  row.verb = std::string(tried);
  row.colour = note.colour;
  // Only the text is moved out, so `note.colour` can still be read on the next line.
  row.note = std::move(note.text);
  row.note_colour = note.colour;
  return row;
}

NetworkChangeWords network_change_words(std::string_view action,
                                        const std::optional<std::string>& person,
                                        const std::optional<std::string>& device_name,
                                        std::span<const proto::User> people, std::string_view who) {
  auto [actor, sentence] = network_change_sentence(action, person, device_name, people, who);
  // Tests the finished sentence, so "removed the tag ..." turns amber, while one that adds a tag
  // and removes another starts with "added" and stays muted. The icon is chosen from the raw
  // action, where marks such as " rule #" are still present.
  const Colour colour = sentence.starts_with("removed") ? kit::AMBER : kit::MUTED;
  return {std::move(actor), std::move(sentence), colour, network_change_icon(action)};
}

RowDescription describe_activity_row(const ActivityItem& item, std::span<const proto::User> people,
                                     std::string_view who) {
  if (const auto* change = std::get_if<AuditEvent::Control>(&item.event().value)) {
    NetworkChangeWords words =
        network_change_words(change->action, item.person_key, item.device_name, people, who);
    // The whole sentence goes into the verb, and the object, the rest and the note stay at their
    // defaults.
    return {.who = std::move(words.who),
            .icon = words.icon,
            .verb = std::move(words.sentence),
            .colour = words.colour};
  }
  // Held in a local string because `RowWords` keeps a reference to it, which has to stay valid
  // until `std::visit` returns.
  const std::string actor(who);
  // An entry without a source leaves the machine empty, which `RowWords` reads as a record of the
  // control plane's own.
  const std::string_view machine = item.entry.source ? std::string_view(*item.entry.source) : "";
  return std::visit(RowWords{actor, machine}, item.event().value);
}

} // namespace quorvel::desktop
