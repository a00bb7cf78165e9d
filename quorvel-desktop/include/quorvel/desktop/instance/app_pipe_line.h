#pragma once
// What a second start of the app, and the command-line tool, ask of the running app over its
// pipe: a request of text lines, each followed by "\n", ended by an empty line; the reply is
// one line: the answers of the lines that have one, or "refused" and the reason when the app
// took none of the request's lines.
//
//     show                   bring the window up
//     page <name>            switch to the page of that name
//     open <text>            open a terminal on the machine whose endpoint id the text is
//     quit                   quit without asking
//     command-line           the command-line tool asks for access (answered "wait", ...)

#include "quorvel/desktop/app_state/app_events.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// The reply's first word for a request taken not at all; one space and the reason follow.
inline constexpr std::string_view REFUSED_REPLY_WORD = "refused";

// The lines are the App's own events, which the server hands on as they came.
using AppPipeLine = std::variant<app_event::Show, app_event::ShowPage, app_event::Open,
                                 app_event::Quit, app_event::CommandLine>;

// The App's event for `line`.
AppEvent app_event_for(const AppPipeLine& line);

// The line's text, without its "\n".
std::string format_app_pipe_line(const AppPipeLine& line);

// Each line's text followed by "\n"; empty for no lines. A request is this and one more "\n".
std::string join_app_pipe_lines(const std::vector<AppPipeLine>& lines);

// The line that `text` (without its "\n") is, compared exactly: no white space is trimmed and
// case counts. Nothing for a text that is no line, the empty one included, and for "page"
// with a name that is not a page's.
std::optional<AppPipeLine> parse_app_pipe_line(std::string_view text);

} // namespace quorvel::desktop
