#pragma once
// What the programs that draw the app's dialogs under Xvfb show in them: a failure report as the
// failure hook leaves it, and the App's updater as the update dialog finds it once a check found
// a new version (0.6.0, build 320, 48,213,000 bytes) and its download then stalled.

#include "quorvel/desktop/session/session_state.h"
#include "quorvel/desktop/updates/app_updater.h"

#include "quorvel/mesh/report/crash.h"

#include <string>

namespace quorvel::desktop::testing {

// The app's failure in its window's frame, with `log` as the log's last lines.
mesh::report::Crash sample_crash(std::string log);

// Drives `updater`, seen from `session` (connected), until its check on a runtime of its own
// has kept the new version's offer, then fails the download with "the connection stalled".
void keep_stalled_sample_update(AppUpdater& updater, const SessionState& session);

} // namespace quorvel::desktop::testing
