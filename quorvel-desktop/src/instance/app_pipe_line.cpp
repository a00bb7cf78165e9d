/*
 * Converts between the lines of the app's pipe and their typed form, and turns a typed line into
 * an app event. Formatting and parsing must agree on the words, because one side of the pipe
 * writes what the other reads.
 */
#include "quorvel/desktop/instance/app_pipe_line.h"

#include "quorvel/base/overloaded.h"

namespace quorvel::desktop {

// Each alternative of the line is itself an event type, so the generic lambda only wraps it in the
// wider variant.
AppEvent app_event_for(const AppPipeLine& line) {
  return std::visit([](const auto& event) { return AppEvent(event); }, line);
}

std::string format_app_pipe_line(const AppPipeLine& line) {
  return std::visit(base::Overloaded{
                        [](const app_event::Show&) { return std::string("show"); },
                        [](const app_event::ShowPage& page) {
                          return "page " + std::string(page_name(page.page));
                        },
                        [](const app_event::Open& open) { return "open " + open.text; },
                        [](const app_event::Quit&) { return std::string("quit"); },
                        [](const app_event::CommandLine&) { return std::string("command-line"); },
                    },
                    line);
}

// Every line gets its own newline, the last one too. The empty line that ends a request is added
// by the caller.
std::string join_app_pipe_lines(const std::vector<AppPipeLine>& lines) {
  std::string text;
  for (const AppPipeLine& line : lines) {
    text += format_app_pipe_line(line);
    text += '\n';
  }
  return text;
}

// Splits at the first space, so "open a b" gives Open with the text "a b" and "open " gives an
// empty text. The words without an argument must match exactly: "show x" has a space and is
// rejected, as is "page" alone.
std::optional<AppPipeLine> parse_app_pipe_line(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space != std::string_view::npos) {
    const std::string_view word = text.substr(0, space);
    const std::string_view rest = text.substr(space + 1);
    if (word == "page") {
      if (auto page = parse_page_name(rest)) {
        return app_event::ShowPage{*page};
      }
      return std::nullopt;
    }
    if (word == "open") {
      return app_event::Open{std::string(rest)};
    }
    return std::nullopt;
  }
  if (text == "command-line") {
    return app_event::CommandLine{};
  }
  if (text == "show") {
    return app_event::Show{};
  }
  if (text == "quit") {
    return app_event::Quit{};
  }
  return std::nullopt;
}

} // namespace quorvel::desktop
