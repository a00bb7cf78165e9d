#pragma once
// The app's side of one change to this computer's agent: a reply pipe of its own, a copy of the
// app started as root for the change, and that copy's report.
//
//     reply name      a fresh Ed25519 public key, 64 hex digits; the pipe quorvel-reply-<name>
//                     in the person's folder that the copy finds from PKEXEC_UID
//     the copy        `pkexec <app> --agent-change … --agent-reply <name>` (the app itself when
//                     it runs as root), a ticket on its standard input
//     the outcome     whichever comes first: the report of root's process that was started
//                     (other peers dropped unread), or the copy's end; an end with 0 waits
//                     REPORT_GRACE more for the report, any other end is a refusal

#include "quorvel/desktop/actions/elevation.h"
#include "quorvel/desktop/agent/agent_change.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view NO_REPORT = "no report";
inline constexpr std::string_view READING_THE_REPORT = "reading the report";
// How long the report may come after the copy ended well.
inline constexpr std::chrono::seconds REPORT_GRACE{2};

// Where and how the copy runs; tests name their own folder and a stand-in for pkexec.
struct ElevationPlace {
  // The app's own program file.
  std::filesystem::path program;
  // The folder of the reply pipe, the person's pipe folder.
  std::filesystem::path reply_folder;
  RunsAs runs_as = RunsAs::Person;
  // The account whose process alone may report: root.
  uid_t reporter = 0;
  // How long the report may come after the copy ended well.
  std::chrono::milliseconds grace = REPORT_GRACE;
};

// The place for the app's own program file `program`: the person's pipe folder of this
// account, pkexec unless this process is root.
ElevationPlace standard_elevation_place(std::filesystem::path program);

// A fresh reply name: the public half of a new Ed25519 key, in 64 lowercase hex digits.
base::Result<std::string> make_reply_name();

// Makes `change` through a copy of the app started as root, and waits for its outcome without
// a time limit (the person may take long to answer). Fails with the copy's report when it is
// not exactly "ok", NO_PERMISSION_NOTHING_CHANGED when the copy did not start or ended with
// another code than 0, NO_REPORT when it ended with 0 and no report came within REPORT_GRACE,
// and with READING_THE_REPORT over the pipe's failure.
boost::asio::awaitable<base::Result<void>> run_elevated_agent_action(AgentChange change,
                                                                     ElevationPlace place);

} // namespace quorvel::desktop
