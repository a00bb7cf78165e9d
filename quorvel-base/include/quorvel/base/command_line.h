#pragma once
// Pieces the programs' command lines share: how numbers are read, how commands are listed in
// help pages and how a usage error is shown.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

// Whether a number may be written with a leading "+", as the usual reading of unsigned
// numbers takes it. A number so taken is handed on to the parser as plain decimal digits.
enum class LeadingPlus { Refused, Taken };

// Decimal digits up to `max`: the parser would otherwise read "-1" as a huge unsigned number
// and take a number too large for its type.
CLI::Validator unsigned_number(std::uint64_t max, LeadingPlus plus = LeadingPlus::Refused);

// The first paragraph of a long help text, without its full stop.
std::string first_paragraph(std::string about);

// Commands are listed by the first paragraph of their help. With short help shown, a command's
// own page shows only that paragraph too (after `-h`, where `--help` shows it whole).
class CommandFormatter : public CLI::Formatter {
public:
  void show_short_help() { short_help_ = true; }

  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_description(const CLI::App* app) const override;

private:
  bool short_help_ = false;
};

// Makes a subcommand, once the line is parsed, the chosen one: `fill` gives the command's value
// from what its options were bound to. `chosen` must outlive the parse. The functions that add a
// group of subcommands each take it.
template <class Command> class CommandChoice {
public:
  explicit CommandChoice(std::optional<Command>& chosen) : chosen_(chosen) {}

  template <class Fill> void operator()(CLI::App* command, Fill fill) const {
    command->final_callback([&chosen = chosen_, fill] { chosen = fill(); });
  }

private:
  std::optional<Command>& chosen_;
};

// A command that only groups others: one of them must follow its name.
CLI::App* command_group(CLI::App& parent, const std::string& name, const std::string& about);

// The subcommand of `parent` of that name, hidden ones too, or null.
CLI::App* subcommand_named(CLI::App& parent, std::string_view name);

// A usage error: its text, the usage line of the command the words reached, and where to read
// more. For `CLI::App::failure_message`.
std::string usage_error(const CLI::App* app, const CLI::Error& error);

} // namespace quorvel::base
