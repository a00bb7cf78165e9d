/*
 * Option checks, subcommand helpers and help text built on CLI11. The formatter shortens command
 * descriptions through first_paragraph, in command lists and, when short help is on, above a
 * command's own help. usage_error walks down to the deepest command parsed and borrows the same
 * formatter for its usage line.
 */
#include "quorvel/base/command_line.h"

#include <fmt/format.h>

#include <charconv>
#include <sstream>
#include <vector>

namespace quorvel::base {

CLI::Validator unsigned_number(std::uint64_t max, LeadingPlus plus) {
  return CLI::Validator(
      [max, plus](std::string& text) -> std::string {
        std::string_view digits = text;
        // At most one plus is removed, so "++7" still fails the sign check below.
        if (plus == LeadingPlus::Taken && digits.starts_with('+')) {
          digits.remove_prefix(1);
        }
        std::uint64_t value = 0;
        const char* end = digits.data() + digits.size();
        auto [stop, error] = std::from_chars(digits.data(), end, value);
        // The empty test has to come before digits[0] is read. stop == end refuses trailing text
        // such as "7x", and a number too large for 64 bits sets error rather than wrapping.
        const bool fits = !digits.empty() && digits[0] != '-' && digits[0] != '+' &&
                          error == std::errc() && stop == end && value <= max;
        if (!fits) {
          return fmt::format("not a number from 0 to {}: {}", max, text);
        }
        // Rewrites the option's text in place: "+007" is handed on as "7".
        if (plus == LeadingPlus::Taken) {
          text = std::to_string(value);
        }
        return {};
      },
      "", "unsigned number");
}

std::string first_paragraph(std::string about) {
  if (std::size_t end = about.find("\n\n"); end != std::string::npos) {
    about.resize(end);
    // The full stop goes only when something was cut: "Lists files.\n\nMore." gives "Lists files",
    // while a single paragraph keeps its own.
    if (about.ends_with('.')) {
      about.pop_back();
    }
  }
  return about;
}

std::string CommandFormatter::make_subcommand(const CLI::App* sub) const {
  std::stringstream out;
  CLI::detail::format_help(out, sub->get_display_name(true),
                           first_paragraph(sub->get_description()), get_column_width());
  return out.str();
}

std::string CommandFormatter::make_description(const CLI::App* app) const {
  if (!short_help_) {
    return CLI::Formatter::make_description(app);
  }
  const std::string about = first_paragraph(app->get_description());
  return about.empty() ? std::string() : about + "\n";
}

CLI::App* command_group(CLI::App& parent, const std::string& name, const std::string& about) {
  CLI::App* command = parent.add_subcommand(name, about);
  command->require_subcommand(1);
  return command;
}

CLI::App* subcommand_named(CLI::App& parent, std::string_view name) {
  // The empty filter selects every declared subcommand; the call without arguments in usage_error
  // returns only those parsed.
  for (CLI::App* sub : parent.get_subcommands({})) {
    if (sub->get_name() == name) {
      return sub;
    }
  }
  return nullptr;
}

std::string usage_error(const CLI::App* app, const CLI::Error& error) {
  const CLI::App* reached = app;
  std::string path = app->get_name();
  for (std::vector<CLI::App*> parsed = reached->get_subcommands(); !parsed.empty();
       parsed = reached->get_subcommands()) {
    reached = parsed.front();
    path += " " + reached->get_name();
  }
  return std::string(error.what()) + "\n" + CommandFormatter().make_usage(reached, path) +
         "Run with --help for more information.\n";
}

} // namespace quorvel::base
