#pragma once
// The exit for internet traffic that the person chose, kept in two files of the state folder:
//
//     exit      "<choice>\n<lan|no-lan>\n": "off", "any" or a machine's name; whether the local
//               network stays reachable. Read with "\r\n" line ends or without the last one.
//     exit-on   a marker: the exit's kill switch holds internet traffic.
//
// The kill switch stays recorded when the choice becomes off; only its release deletes the
// marker.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::network {

inline constexpr std::string_view EXIT_FILE = "exit";
// After the trimmed text.
inline constexpr std::string_view NOT_A_MACHINE =
    "{} is not the name of a machine; write the name, `any`, or `off`";

struct ExitChoice {
  struct Off {
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Any {
    friend bool operator==(const Any&, const Any&) = default;
  };
  struct Named {
    std::string machine;
    friend bool operator==(const Named&, const Named&) = default;
  };
  std::variant<Off, Any, Named> value;

  bool is_off() const { return std::holds_alternative<Off>(value); }
  friend bool operator==(const ExitChoice&, const ExitChoice&) = default;
};

struct ExitSettings {
  ExitChoice choice;
  bool lan = false;     // the local network stays reachable while an exit is used
  bool exit_on = false; // the kill switch holds
  friend bool operator==(const ExitSettings&, const ExitSettings&) = default;
};

// "off", "any" or the machine's name.
std::string exit_choice_text(const ExitChoice& choice);

// After trimming: "off" and "none" are no exit, "any" and "auto" any exit, anything else a
// machine's name as a rule names a device ("device:" in front allowed). Fails with kind
// InvalidInput and NOT_A_MACHINE.
base::Result<ExitChoice> parse_exit_choice(std::string_view text);

// What the file `exit` holds, `exit_on` false: content that is no UTF-8 text is no exit without
// LAN; a first line that is no choice is no exit, and the second line counts only when it is
// "lan".
ExitSettings parse_exit_file(base::ByteView content);

// What `save_exit_settings` writes to the file `exit` (`exit_on` aside), which reads back as
// `settings`.
std::string exit_file_text(const ExitSettings& settings);

// Never fails: a missing, unreadable or unreadable-as-text file is no exit without LAN; a first
// line that is no choice is no exit, and the second line counts only when it is "lan".
ExitSettings read_exit_settings(const std::filesystem::path& state_dir);

// Writes `exit`, then `exit-on` when the kill switch holds or an exit is chosen. An existing
// `exit-on` is never deleted here. Fails with "writing <path>" and nothing further is done.
base::Result<void> save_exit_settings(const std::filesystem::path& state_dir,
                                      const ExitSettings& settings);

// Deletes `exit-on`; every failure is ignored.
void remove_exit_on_file(const std::filesystem::path& state_dir);

} // namespace quorvel::network
