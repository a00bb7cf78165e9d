#pragma once
// What a second start of the app, and the command-line tool, ask of the running app over its
// pipe: a request of text lines, each followed by "\n", ended by an empty line; the reply is
// one line.
//
//     show                   bring the window up
//     page <name>            switch to the page of that name
//     open <text>            open a terminal on the machine whose endpoint id the text is
//     quit                   quit without asking
//     command-line           the command-line tool asks for access (answered "wait", ...)

#include "quorvel/desktop/pages/page.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

struct ShowLine {
  friend bool operator==(const ShowLine&, const ShowLine&) = default;
};
struct PageLine {
  Page page;
  friend bool operator==(const PageLine&, const PageLine&) = default;
};
struct OpenLine {
  // Taken as it came; meant to be an endpoint id.
  std::string text;
  friend bool operator==(const OpenLine&, const OpenLine&) = default;
};
struct QuitLine {
  friend bool operator==(const QuitLine&, const QuitLine&) = default;
};
struct CommandLineLine {
  friend bool operator==(const CommandLineLine&, const CommandLineLine&) = default;
};

using AppPipeLine = std::variant<ShowLine, PageLine, OpenLine, QuitLine, CommandLineLine>;

// The line's text, without its "\n".
std::string format_app_pipe_line(const AppPipeLine& line);

// Each line's text followed by "\n"; empty for no lines. A request is this and one more "\n".
std::string join_app_pipe_lines(const std::vector<AppPipeLine>& lines);

// The line that `text` (without its "\n") is, compared exactly: no white space is trimmed and
// case counts. Nothing for a text that is no line, the empty one included, and for "page"
// with a name that is not a page's.
std::optional<AppPipeLine> parse_app_pipe_line(std::string_view text);

} // namespace quorvel::desktop
