/*
 * Fetches the run-as setting and words changes to it for people. A request goes to the control
 * plane first, then the rules are brought up to date, and the policy is read from the signed
 * document if there is one, else from the reply. Failures at each step are passed on, except that
 * an answer which could not be read is reported as a control plane too old for this request.
 * Policy bytes go through read_run_as_policy, which decodes and then checks them.
 */
#include "quorvel/mesh/run_as/run_as_setting.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/rules/client/rules_current.h"

#include "quorvel/proto/run_as_texts.h"

#include "quorvel/base/overloaded.h"

#include <fmt/format.h>

namespace quorvel::mesh {
namespace {

// The context that a control request puts around a failure while it reads the answer.
constexpr std::string_view READING_CONTROL_RESPONSE = "reading control response";

// No name stands for the agent's own account.
std::string account_words(const std::optional<std::string>& account) {
  return account ? *account : std::string(proto::AGENTS_OWN_ACCOUNT);
}

} // namespace

base::Result<proto::RunAsPolicy> read_run_as_policy(base::ByteView bytes) {
  base::Result<proto::RunAsPolicy> policy = proto::decode_run_as_policy(bytes);
  if (!policy) {
    return policy;
  }
  // A policy that decodes but fails the check is reported as a newer setting, with the check's own
  // message in brackets. Bytes that do not decode keep the decoder's error.
  if (base::Result<void> checked = proto::check_run_as_policy(*policy); !checked) {
    return base::Error(
        fmt::format("{} ({})", proto::NEWER_RUN_AS_SETTING, checked.error().message()),
        base::ErrorKind::InvalidData);
  }
  return policy;
}

// True when an answer came but could not be read. This is told from the text of the error chain,
// so READING_CONTROL_RESPONSE has to match the context the request code adds; if the wording
// drifts apart, ask_run_as_accounts no longer reports an old control plane.
bool read_control_response(const base::Error& failure) {
  // A refusal is an answer, read and understood, whatever its message says.
  if (control_refusal(failure) != nullptr) {
    return false;
  }
  return failure.chain_text().find(READING_CONTROL_RESPONSE) != std::string::npos;
}

// The asker is taken by value, so the coroutine keeps its own copy across the awaits. The limit is
// handed to both requests in turn, so the whole call may take longer than one limit.
boost::asio::awaitable<base::Result<RunAsAccounts>>
ask_run_as_accounts(RulesAsker asker, base::Clock::duration limit) {
  auto asking = request_once(asker.node, asker.control, limit, {proto::ControlRequest::RunAs{}});
  base::Result<proto::ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    if (read_control_response(reply.error())) {
      co_return base::Error(std::string(CONTROL_TOO_OLD_FOR_RUN_AS), base::ErrorKind::Unsupported);
    }
    co_return std::move(reply.error());
  }
  base::Result<proto::ControlReply::RunAs> run_as =
      reply_of_kind<proto::ControlReply::RunAs>(std::move(*reply));
  if (!run_as) {
    co_return std::move(run_as.error());
  }
  auto ensuring = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> current = co_await std::move(ensuring);
  if (!current) {
    co_return std::move(current.error());
  }
  // With signed rules only the signed setting counts, whatever the control plane keeps.
  const base::ByteView bytes = *current ? base::ByteView((*current)->document.run_as)
                                        : base::ByteView(run_as->overview.policy);
  base::Result<proto::RunAsPolicy> policy = read_run_as_policy(bytes);
  if (!policy) {
    co_return std::move(policy.error());
  }
  co_return RunAsAccounts{std::move(*policy), std::move(run_as->overview)};
}

std::string describe_run_as_change(const proto::RunAsEdit& change) {
  using Edit = proto::RunAsEdit;
  // There is no catch-all case, so a new kind of edit fails to compile until it is given words
  // here.
  return std::visit(base::Overloaded{
                        [](const Edit::Account& account) {
                          if (!account.setting) {
                            return fmt::format(fmt::runtime(proto::ACCOUNT_REMOVED), account.name);
                          }
                          return fmt::format(fmt::runtime(proto::ACCOUNT_SET), account.name,
                                             proto::format_run_as_name(*account.setting));
                        },
                        [](const Edit::NewPassword& password) {
                          return fmt::format("account {} has a new password", password.name);
                        },
                        [](const Edit::Use& use) {
                          // Has to be checked first, as both texts below dereference the account.
                          if (!use.account) {
                            return std::string("the use was removed");
                          }
                          // An empty program list means the use covers commands in general. With
                          // git and make listed, the text starts "git, make run as".
                          if (use.programs.empty()) {
                            return fmt::format("commands run as {}", account_words(*use.account));
                          }
                          return fmt::format("{} run as {}", fmt::join(use.programs, ", "),
                                             account_words(*use.account));
                        },
                    },
                    change.value);
}

} // namespace quorvel::mesh
