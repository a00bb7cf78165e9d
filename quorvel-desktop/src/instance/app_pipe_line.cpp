#include "quorvel/desktop/instance/app_pipe_line.h"

#include "quorvel/base/overloaded.h"

namespace quorvel::desktop {

std::string format_app_pipe_line(const AppPipeLine& line) {
  return std::visit(
      base::Overloaded{
          [](const ShowLine&) { return std::string("show"); },
          [](const PageLine& page) { return "page " + std::string(page_name(page.page)); },
          [](const OpenLine& open) { return "open " + open.text; },
          [](const QuitLine&) { return std::string("quit"); },
          [](const CommandLineLine&) { return std::string("command-line"); },
      },
      line);
}

std::string join_app_pipe_lines(const std::vector<AppPipeLine>& lines) {
  std::string text;
  for (const AppPipeLine& line : lines) {
    text += format_app_pipe_line(line);
    text += '\n';
  }
  return text;
}

std::optional<AppPipeLine> parse_app_pipe_line(std::string_view text) {
  const std::size_t space = text.find(' ');
  if (space != std::string_view::npos) {
    const std::string_view word = text.substr(0, space);
    const std::string_view rest = text.substr(space + 1);
    if (word == "page") {
      if (auto page = parse_page_name(rest)) {
        return PageLine{*page};
      }
      return std::nullopt;
    }
    if (word == "open") {
      return OpenLine{std::string(rest)};
    }
    return std::nullopt;
  }
  if (text == "command-line") {
    return CommandLineLine{};
  }
  if (text == "show") {
    return ShowLine{};
  }
  if (text == "quit") {
    return QuitLine{};
  }
  return std::nullopt;
}

} // namespace quorvel::desktop
