#pragma once
// What the running app answers on its pipe: every line but "command-line" goes into the App's
// channel and is answered with nothing; "command-line" is answered from the consent cell
// ("wait", "ticket qvj…", "no …"), and the App hears of it when a new question begins.

#include "quorvel/desktop/app_state/app_events.h"
#include "quorvel/desktop/command_line/command_line_consent.h"
#include "quorvel/desktop/instance/app_pipe_line.h"

#include <optional>
#include <string>

namespace quorvel::desktop {

// Any thread; `channel` and `consent` are shared with the window thread.
std::optional<std::string> answer_app_pipe_line(const AppPipeLine& line, AppChannel& channel,
                                                CommandLineConsent& consent);

} // namespace quorvel::desktop
