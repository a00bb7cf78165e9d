/*
 * Carries out joining, email sign-in, starting over and leaving on a NetworkSession. Starting or
 * continuing a join aborts the running task, publishes the Joining phase and then installs the new
 * task, so the old one is told to stop before the new phase goes out. Steps that lack what they
 * need, such as a service ticket or the right phase, return without touching the session. Leaving
 * also clears the state saved on disk.
 */
#include "quorvel/desktop/session/session_steps.h"

#include "quorvel/desktop/session/join_tasks.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/rules/keeper/https_authorities.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include <utility>
#include <variant>

namespace quorvel::desktop {

void start_join(NetworkSession& session, proto::JoinTicket ticket) {
  session.abort_session_task();
  session.context().state->publish_phase(SessionPhase{SessionPhase::Joining{}});
  session.replace_session_task(join_with_ticket(session.context(), std::move(ticket)));
}

void start_email_sign_in(NetworkSession& session, std::string email) {
  if (!session.service_ticket()) {
    return;
  }
  proto::JoinTicket ticket = *session.service_ticket();
  session.abort_session_task();
  session.context().state->publish_phase(SessionPhase{SessionPhase::Joining{}});
  // The overload that takes a context makes the task; this one, which takes a session, installs
  // it.
  session.replace_session_task(
      desktop::start_email_sign_in(session.context(), std::move(ticket), std::move(email)));
}

void submit_email_code(NetworkSession& session, std::string code) {
  if (!session.service_ticket()) {
    return;
  }
  // The snapshot is a copy that lives to the end of the function, so pending->email stays readable
  // after Joining has replaced EmailCode in the shared state.
  const SessionState state = session.snapshot();
  const auto* pending = std::get_if<SessionPhase::EmailCode>(&state.phase.value);
  if (pending == nullptr) {
    return;
  }
  proto::JoinTicket ticket = *session.service_ticket();
  session.abort_session_task();
  session.context().state->publish_phase(SessionPhase{SessionPhase::Joining{}});
  mesh::MeshNode node = session.context().node_handle->get();
  session.replace_session_task(finish_email_sign_in(
      session.context(), std::move(node), std::move(ticket), std::move(code), pending->email));
}

// Works only from a phase that waits for the user: in Joining, for example, it returns and the
// running task goes on.
void start_over(NetworkSession& session) {
  const SessionPhase phase = session.snapshot().phase;
  const bool waiting = std::holds_alternative<SessionPhase::SignInPrompt>(phase.value) ||
                       std::holds_alternative<SessionPhase::EmailCode>(phase.value) ||
                       std::holds_alternative<SessionPhase::JoinFailed>(phase.value);
  if (!waiting) {
    return;
  }
  session.abort_session_task();
  session.context().state->publish_phase(SessionPhase{SessionPhase::NotInNetwork{}});
}

base::Result<void> leave_network_session(NetworkSession& session,
                                         const sys::AuthorityFolder& store) {
  const std::filesystem::path& folder = session.context().state_folder;
  // Aborted first, so that the clean-up below does not begin with a join still under way.
  session.abort_session_task();
  mesh::forget_saved_rules(folder);
  mesh::clear_pq_only_routing();
  (void)mesh::remove_membership_file(folder);
  // The authorities stay recorded when the store refuses, so that leaving again takes them out.
  base::Result<void> untrusted = mesh::untrust_network_authorities(folder, store);
  // Runs whether or not the authorities could be taken out; the caller learns of that failure only
  // from the returned result.
  session.context().state->reset_after_leaving();
  if (session.context().repaint) {
    session.context().repaint();
  }
  return untrusted;
}

} // namespace quorvel::desktop
