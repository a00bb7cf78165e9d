#pragma once
// The two background actions behind the accounts for commands: fetching the setting with the
// machines' reports, and changing it. The section of the Machines page only collects and
// checks; these talk to the network.
//
//     load_run_as_overview   `ask_run_as_accounts`, the setting of the signed rules where the
//                            network has them
//     change_run_as          each change in order:
//                              signed rules    a signed change with `set_run_as_in_draft`
//                              not signed      `EditRunAs`, answered `RunAs`
//                            then, with a password: sealed on this device to each machine that
//                            uses the account, only the sealed copies handed in (`RunAsSealed`)
//
// A password lives only inside the action and its `PasswordToSeal`, which overwrites it when it
// goes, on success and failure alike.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/run_as/run_as_setting.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The password field's limits, in bytes of the text.
inline constexpr std::size_t MAX_RUN_AS_PASSWORD_LEN = 256;

// "{}" is the account's name.
inline constexpr std::string_view NO_MACHINE_USES_ACCOUNT =
    "no machine uses {} yet: give the password again once one does";
// "{}" is the count with its noun.
inline constexpr std::string_view PASSWORD_SEALED_TO = "the password was sealed to {}";
inline constexpr std::string_view PASSWORD_LENGTH = "the password must have 1 to 256 characters";

// A password typed on the page, for the account `account`: with `give`, sealed only to the
// machines that lack its current version; else to every machine that uses the account. The
// text is overwritten when the value goes or is moved from, so no copy outlives its use.
struct PasswordToSeal {
  std::string account;
  std::string password;
  bool give = false;

  PasswordToSeal(std::string account, std::string_view password, bool give);
  PasswordToSeal(PasswordToSeal&& other) noexcept;
  PasswordToSeal& operator=(PasswordToSeal&& other) noexcept;
  PasswordToSeal(const PasswordToSeal&) = delete;
  PasswordToSeal& operator=(const PasswordToSeal&) = delete;
  ~PasswordToSeal();
};

// Whether commands on `device` run under the accounts of the setting: a machine whose agent
// applies it, on Windows and on Linux (where an account is a user of the machine).
bool takes_run_as_accounts(const proto::Device& device);

// The machines that need a sealed copy of `account`'s password, in the order of `devices`: the
// machines that take run-as accounts and that the setting gives the account; with `lacking`
// only those whose last report does not list the account at its current version or later.
std::vector<const proto::Device*> machines_for_password(
    const proto::RunAsPolicy& policy, std::span<const proto::MachineReport> reports,
    std::span<const proto::Device> devices, const proto::RunAsAccount& account, bool lacking);

// Whether `password` may be sealed: 1 to 256 bytes without a zero byte.
bool password_fits(std::string_view password);

// The setting and reports, within 20 seconds.
boost::asio::awaitable<base::Result<mesh::RunAsAccounts>>
load_run_as_overview(mesh::RulesAsker asker);

// Applies `changes` in order, then seals `password` when there is one, and gives the sentences
// of what was done joined with "; " as one sentence. The first failure ends it (the changes
// before it stay): "only admin devices can do this", "others keep changing the rules; try again
// in a moment", `mesh::CONTROL_TOO_OLD_FOR_RUN_AS`, "unexpected response: ", "there is no
// account ", " logs on without a password", `PASSWORD_LENGTH`, the sealer's failures, and those
// of the questions.
boost::asio::awaitable<base::Result<std::string>>
change_run_as(mesh::RulesAsker asker, std::vector<proto::RunAsEdit> changes,
              std::optional<PasswordToSeal> password);

} // namespace quorvel::desktop
