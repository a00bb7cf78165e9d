#pragma once
// What the running app answers on its pipe: every line but "command-line" goes into the App's
// channel and is answered with nothing; "command-line" is answered from the consent cell
// ("wait", "ticket qvj…", "no …"), and the App hears of it when a new question begins.
//
// Before any line goes in, the whole request is checked: a request that opens a machine the
// app cannot open is refused whole, so that the start that asked can say so and nothing of it
// happens half.

#include "quorvel/desktop/app_state/app_events.h"
#include "quorvel/desktop/command_line/command_line_consent.h"
#include "quorvel/desktop/instance/app_pipe_line.h"
#include "quorvel/desktop/session/session_state.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// "{}" is the endpoint id text as it was asked for.
inline constexpr std::string_view OPEN_IN_NO_NETWORK =
    "cannot open {}: this computer is in no network";
inline constexpr std::string_view OPEN_NO_SUCH_DEVICE =
    "cannot open {}: it is not a device of this network";

// Any thread; `channel` and `consent` are shared with the window thread.
std::optional<std::string> answer_app_pipe_line(const AppPipeLine& line, AppChannel& channel,
                                                CommandLineConsent& consent);

// Why none of `lines` may be taken, as the session stands in `session`: the first `open` whose
// text is no endpoint id (the reason the id does not read), or names no device of the network
// (OPEN_NO_SUCH_DEVICE), or any `open` while this computer is in no network
// (OPEN_IN_NO_NETWORK). A member whose session has no device list yet (it has not connected
// since it started) takes every endpoint id: it cannot tell yet, and the terminal says what it
// finds. Nothing: the lines may be taken.
std::optional<std::string> refusal_of_app_pipe_lines(const std::vector<AppPipeLine>& lines,
                                                     const SessionState& session);

} // namespace quorvel::desktop
