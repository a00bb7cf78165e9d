/*
 * Logs a failed join, scrubbed, and returns the text to show for it. A ticket that could not be
 * read and a control plane that stayed silent have fixed texts; other failures show their whole
 * chain.
 */
#include "quorvel/desktop/session/join_failure.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/scrub/computer_words.h"
#include "quorvel/mesh/scrub/log_line.h"

#include "quorvel/base/log.h"

namespace quorvel::desktop {

namespace {

const base::log::Logger& join_logger() {
  static const base::log::Logger logger{"quorvel::app"};
  return logger;
}

// The words before the control plane's id in a format of the control client.
std::string_view format_head(std::string_view format) {
  // The id differs per control plane, so only the part before it can be compared. A format without
  // a placeholder is returned whole, as `find` then gives `npos`.
  return format.substr(0, format.find("{}"));
}

bool control_plane_silent(const base::Error& failure) {
  // Looks through the whole chain, since context added later may lie over the telling layer.
  for (const std::string& layer : failure.chain()) {
    if (layer.starts_with(format_head(mesh::CONNECTING_TO_CONTROL_FORMAT)) ||
        layer.starts_with(format_head(mesh::TIMED_OUT_CONNECTING_CONTROL_FORMAT)) ||
        layer == mesh::CONTROL_DOES_NOT_ANSWER_TEXT) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string join_failure_text(const base::Error& failure, JoinFailureAt at) {
  mesh::scrub::Scrubber scrubber = mesh::scrub::collect_scrub_words();
  join_logger().warn("the join failed: {}",
                     mesh::scrub::scrub_log_text(scrubber, failure.chain_text()));
  switch (at) {
  case JoinFailureAt::ReadingTicket:
    return std::string(NOT_A_JOIN_TICKET);
  case JoinFailureAt::Joining:
    break;
  }
  if (control_plane_silent(failure)) {
    return std::string(CONTROL_PLANE_SILENT);
  }
  return failure.chain_text();
}

} // namespace quorvel::desktop
