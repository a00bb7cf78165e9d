#pragma once
// The task that the dialog "Make the recovery code post-quantum" starts: this computer, an
// admin's device, signs the post-quantum half of the recovery code the rules hold into them.
// The person types the code they wrote down; the code stays the same, so a code other than the
// one in force is refused before anything is handed in, and the code in force is never
// replaced by what was typed.

#include "quorvel/desktop/dialogs/signed_rules_dialogs.h"

#include "quorvel/mesh/rules/client/rules_sync.h"

namespace quorvel::desktop {

// Refuses with `RECOVERY_CODE_REFUSAL` a text that is no recovery code, with `RULES_NOT_SIGNED`
// when the network has no signed rules, with `NOT_THE_RECOVERY_CODE` (kind PermissionDenied)
// when the rules brought current hold no or another code, and otherwise gives the outcome of
// the trust action `PostQuantumCode` with the typed code. `asker` names the network; each task
// asks through the node the dialog hands it.
RecoveryCodeAction post_quantum_code_task(mesh::RulesAsker asker);

} // namespace quorvel::desktop
