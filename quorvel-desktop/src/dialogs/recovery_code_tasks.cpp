/*
 * Builds the action that signs the rules with a post-quantum recovery code. The coroutine turns
 * the code into its key, brings the rules up to date, compares the key with the one in the newest
 * rules and signs only if they agree. The first failure ends it and becomes its result.
 */
#include "quorvel/desktop/dialogs/recovery_code_tasks.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_recovery.h"
#include "quorvel/mesh/rules/client/trust_actions.h"

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// By value: the task runs after the call that made it has returned.
asio::awaitable<base::Result<void>> sign_post_quantum_code(mesh::RulesAsker through,
                                                           RecoveryCodeTask task) {
  base::Result<mesh::DraftRecovery> typed = mesh::recovery_of_code(task.code);
  if (!typed) {
    co_return std::move(typed.error());
  }
  // Changes this coroutine's own copy; the asker kept by the action stays as it was.
  through.node = task.node->get();
  auto bringing = mesh::ensure_rules_current(through, mesh::TRUST_ACTION_LIMIT);
  base::Result<std::shared_ptr<const mesh::Known>> rules = co_await std::move(bringing);
  if (!rules) {
    co_return std::move(rules.error());
  }
  // Fetching can succeed and still give a null pointer, meaning there are no signed rules; this
  // must be tested before newest() is called.
  if (*rules == nullptr) {
    co_return base::refusal(base::ErrorKind::NotFound, mesh::RULES_NOT_SIGNED);
  }
  if ((*rules)->newest().header.recovery != typed->key) {
    co_return base::refusal(base::ErrorKind::PermissionDenied, mesh::NOT_THE_RECOVERY_CODE);
  }
  // Comes last because it moves both the code and the asker away.
  auto signing = mesh::apply_trust_action(
      mesh::TrustAction{mesh::TrustAction::PostQuantumCode{std::move(task.code)}},
      std::move(through));
  co_return co_await std::move(signing);
}

} // namespace

RecoveryCodeAction post_quantum_code_task(mesh::RulesAsker asker) {
  // The captured asker is copied for each run, so the same action can be started again after a
  // failure.
  return [asker = std::move(asker)](RecoveryCodeTask task) {
    return sign_post_quantum_code(asker, std::move(task));
  };
}

} // namespace quorvel::desktop
