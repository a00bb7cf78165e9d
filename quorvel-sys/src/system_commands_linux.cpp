/*
 * Runs external programs and returns their output as valid UTF-8, turning a non-zero exit status
 * into an error that carries the command line and what the program said. retry_until_ok is
 * independent of that: it repeats any attempt on the calling thread, with a fixed pause between
 * tries.
 */
#include "quorvel/sys/system_commands.h"

#include "quorvel/sys/program_run.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <thread>

namespace quorvel::sys {
namespace {

// Encodes one code point as one to four bytes of UTF-8, without checking that it is a valid one.
// U+00E9 takes the two-byte branch: 0xc0 | 0x03 and 0x80 | 0x29 give C3 A9.
void append_code_point(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xc0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xe0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    text += static_cast<char>(0xf0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    text += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The programs print in whatever encoding their locale has; a byte that is not UTF-8 becomes
// U+FFFD rather than a failure of whoever reads the text.
std::string decoded_text(std::string bytes) {
  if (base::is_valid_utf8(bytes)) {
    return bytes;
  }
  std::string text;
  base::for_each_code_point(bytes, [&text](char32_t c) { append_code_point(text, c); });
  return text;
}

} // namespace

// Arguments are joined by single spaces without quoting, so one that contains a space looks like
// two. The text suits messages, not a shell.
std::string command_line_text(const SystemCommand& command) {
  std::string text = command.program.string();
  for (const std::string& argument : command.arguments) {
    text += ' ';
    text += argument;
  }
  return text;
}

base::Result<std::string> ProcessCommandRunner::run(const SystemCommand& command) {
  // Refused before anything starts, so which program runs does not depend on the current folder or
  // a search path.
  if (!command.program.is_absolute()) {
    return base::Error(fmt::format("{} is not an absolute path", command.program.string()),
                       base::ErrorKind::InvalidInput)
        .context(fmt::runtime(RUNNING_PROGRAM), command.program.string());
  }
  base::Result<ProgramOutcome> ran = run_program(command.program, command.arguments, command.input);
  if (!ran) {
    return std::move(ran).context(fmt::runtime(RUNNING_PROGRAM), command.program.string()).error();
  }
  std::string output = decoded_text(std::move(ran->output));
  if (ran->status != 0) {
    std::string errors = decoded_text(std::move(ran->errors));
    // Some programs explain a failure on standard output, so that is used when the error text is
    // empty. The view points into output or errors, which must both live until the message is
    // formatted.
    const std::string_view said = base::trim_white_space(errors.empty() ? output : errors);
    return base::Error(fmt::format("{}: {}", command_line_text(command), said));
  }
  return output;
}

base::Result<void>
retry_until_ok(unsigned tries, std::chrono::milliseconds pause,
               const std::function<base::Result<void>()>& attempt,
               const std::function<void(unsigned, const base::Error&)>& on_retry) {
  // The first attempt runs even when tries is 0. With tries at 3 and constant failure there are
  // three attempts, on_retry gets 1 and then 2, and the last error is returned without a further
  // pause.
  base::Result<void> outcome = attempt();
  for (unsigned number = 1; !outcome && number < tries; ++number) {
    on_retry(number, outcome.error());
    std::this_thread::sleep_for(pause);
    outcome = attempt();
  }
  return outcome;
}

} // namespace quorvel::sys
