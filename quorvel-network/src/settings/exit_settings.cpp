/*
 * Turns the exit settings into a two-line text and back, and keeps them in the state directory.
 * The first line is the choice and the second says "lan" or "no-lan". Whether the exit is on is
 * not in that text: a separate marker file holds it. Saving can set the marker but does not remove
 * it; that is left to remove_exit_on_file.
 */
#include "quorvel/network/settings/exit_settings.h"

#include "quorvel/network/settings/marker_files.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/overloaded.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <system_error>

namespace quorvel::network {
namespace {

// One line without its "\n" or "\r\n"; `rest` moves past it.
std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // With "any\r\nlan\n" the line becomes "any" and `rest` becomes "lan\n". Without a newline the
  // whole text is the line and `rest` ends up empty.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return line;
}

} // namespace

std::string exit_choice_text(const ExitChoice& choice) {
  return std::visit(base::Overloaded{
                        [](const ExitChoice::Off&) { return std::string("off"); },
                        [](const ExitChoice::Any&) { return std::string("any"); },
                        [](const ExitChoice::Named& named) { return named.machine; },
                    },
                    choice.value);
}

// The words are tried before machine names, so a bare "auto" is the word while "device:auto" is a
// machine. "none" and "auto" are accepted here but written back as "off" and "any". A text the
// rule parser accepts as something other than a device is refused too.
base::Result<ExitChoice> parse_exit_choice(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  if (trimmed == "off" || trimmed == "none") {
    return ExitChoice{ExitChoice::Off{}};
  }
  if (trimmed == "any" || trimmed == "auto") {
    return ExitChoice{ExitChoice::Any{}};
  }
  auto principal = mesh::parse_rule_principal(trimmed);
  if (principal) {
    if (const auto* device = std::get_if<proto::Selector::Device>(&principal->value)) {
      return ExitChoice{ExitChoice::Named{device->name}};
    }
  }
  return base::Error(fmt::format(NOT_A_MACHINE, trimmed), base::ErrorKind::InvalidInput);
}

// Does not fail: what cannot be read keeps its default. Text that is not valid UTF-8 counts as
// empty, and a first line that is no valid choice still lets the second line be read.
ExitSettings parse_exit_file(base::ByteView content) {
  ExitSettings settings;
  std::string text(content.begin(), content.end());
  if (!base::is_valid_utf8(text)) {
    text.clear();
  }
  std::string_view rest = text;
  const std::string_view first = take_line(rest);
  if (!first.empty()) {
    if (auto choice = parse_exit_choice(first)) {
      settings.choice = std::move(*choice);
    }
    if (!rest.empty()) {
      // Only the exact word gives true; "no-lan" or any other text gives false. If nothing follows
      // the first line, the default stays.
      settings.lan = take_line(rest) == "lan";
    }
  }
  return settings;
}

ExitSettings read_exit_settings(const std::filesystem::path& state_dir) {
  ExitSettings settings;
  if (auto content = sys::read_file(state_dir / EXIT_FILE)) {
    settings = parse_exit_file(*content);
  }
  // Set after the file is parsed, because parsing replaces the whole struct.
  settings.exit_on = marker_exists(state_dir, EXIT_ON_MARKER);
  return settings;
}

std::string exit_file_text(const ExitSettings& settings) {
  std::string choice = exit_choice_text(settings.choice);
  // A machine named like one of the words ("auto", say) keeps the prefix that makes it a
  // machine, or it would read back as the word.
  if (std::holds_alternative<ExitChoice::Named>(settings.choice.value)) {
    // Reads the text back to see whether it survives. For a machine named "auto" the parser
    // returns Any, which differs from Named, so "device:auto" is written. A name the parser
    // refuses gets the prefix as well.
    if (base::Result<ExitChoice> back = parse_exit_choice(choice);
        !back || *back != settings.choice) {
      choice = "device:" + choice;
    }
  }
  return fmt::format("{}\n{}\n", choice, settings.lan ? "lan" : "no-lan");
}

base::Result<void> save_exit_settings(const std::filesystem::path& state_dir,
                                      const ExitSettings& settings) {
  const std::string text = exit_file_text(settings);
  if (auto written = sys::write_state_file(state_dir / EXIT_FILE, base::as_bytes(text),
                                           sys::FileSecrecy::Plain);
      !written) {
    return written;
  }
  // With the exit off and the choice off, a marker already there stays. kill_switch_off relies on
  // this: it saves the off choice first and removes the marker only once the release has
  // succeeded.
  if (settings.exit_on || !settings.choice.is_off()) {
    return set_marker_file(state_dir, EXIT_ON_MARKER, true);
  }
  return {};
}

// An error is dropped. If the file remains, the next read_exit_settings reports the exit as on.
void remove_exit_on_file(const std::filesystem::path& state_dir) {
  std::error_code ignored;
  std::filesystem::remove(state_dir / EXIT_ON_MARKER, ignored);
}

} // namespace quorvel::network
