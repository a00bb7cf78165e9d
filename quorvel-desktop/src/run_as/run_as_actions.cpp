#include "quorvel/desktop/run_as/run_as_actions.h"

#include "quorvel/desktop/admin_actions/admin_action.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/computers/network_lists.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/run_as_decision.h"
#include "quorvel/proto/sealed_password.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

// Turns a question that the control plane left unanswered into the words for an old one.
base::Error control_answer_failure(base::Error failure) {
  if (mesh::read_control_response(failure)) {
    return base::Error(std::string(mesh::CONTROL_TOO_OLD_FOR_RUN_AS), base::ErrorKind::Unsupported);
  }
  return failure;
}

template <class Answer>
asio::awaitable<base::Result<Answer>> ask_about_run_as(const mesh::RulesAsker& asker,
                                                       proto::ControlRequest request) {
  auto asking =
      mesh::request_once(asker.node, asker.control, ADMIN_ACTION_LIMIT, std::move(request));
  base::Result<proto::ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return control_answer_failure(std::move(reply.error()));
  }
  co_return mesh::reply_of_kind<Answer>(std::move(*reply));
}

// One change: in the signed rules where the network has them, else at the control plane.
asio::awaitable<base::Result<std::string>> apply_one_change(mesh::RulesAsker asker,
                                                            proto::RunAsEdit change) {
  std::function<base::Result<std::string>(mesh::RulesDraft&)> step =
      [&change](mesh::RulesDraft& draft) {
        return mesh::set_run_as_in_draft(draft, change);
      };
  auto signing = mesh::run_signed_change(asker, ADMIN_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<std::string>> signed_text = co_await std::move(signing);
  if (!signed_text) {
    co_return std::move(signed_text.error());
  }
  if (*signed_text) {
    co_return std::move(**signed_text);
  }
  auto asking = ask_about_run_as<proto::ControlReply::RunAs>(
      asker, proto::ControlRequest{proto::ControlRequest::EditRunAs{change}});
  base::Result<proto::ControlReply::RunAs> answered = co_await std::move(asking);
  if (!answered) {
    co_return std::move(answered.error());
  }
  co_return mesh::describe_run_as_change(change);
}

// Seals the password to the machines that need it and hands the copies in; the sentence of
// what came of it.
asio::awaitable<base::Result<std::string>> seal_password(mesh::RulesAsker asker,
                                                         PasswordToSeal password) {
  auto asking = mesh::ask_run_as_accounts(asker, ADMIN_ACTION_LIMIT);
  base::Result<mesh::RunAsAccounts> accounts = co_await std::move(asking);
  if (!accounts) {
    co_return std::move(accounts.error());
  }
  auto listing = mesh::list_network_devices(asker, ADMIN_ACTION_LIMIT);
  base::Result<std::vector<proto::Device>> devices = co_await std::move(listing);
  if (!devices) {
    co_return std::move(devices.error());
  }
  const std::vector<proto::RunAsAccount>& known = accounts->policy.accounts;
  const auto account = std::find_if(
      known.begin(), known.end(), [&](const auto& each) { return each.name == password.account; });
  if (account == known.end()) {
    co_return base::Error(fmt::format(fmt::runtime(proto::NO_SUCH_ACCOUNT), password.account),
                          base::ErrorKind::NotFound);
  }
  if (!proto::has_password(account->setting)) {
    co_return base::Error(
        fmt::format(fmt::runtime(proto::LOGS_ON_WITHOUT_PASSWORD), password.account),
        base::ErrorKind::InvalidInput);
  }
  if (!password_fits(password.password)) {
    co_return base::Error(std::string(PASSWORD_LENGTH), base::ErrorKind::InvalidInput);
  }
  const std::vector<const proto::Device*> targets = machines_for_password(
      accounts->policy, accounts->overview.reports, *devices, *account, password.give);
  std::vector<proto::Sealed> sealed;
  for (const proto::Device* target : targets) {
    base::Result<proto::Sealed> copy = proto::seal_run_as_password(
        target->id, account->name, account->version,
        base::ByteView(reinterpret_cast<const std::uint8_t*>(password.password.data()),
                       password.password.size()));
    if (!copy) {
      co_return std::move(copy.error());
    }
    sealed.push_back(std::move(*copy));
  }
  if (sealed.empty()) {
    co_return fmt::format(fmt::runtime(NO_MACHINE_USES_ACCOUNT), account->name);
  }
  const std::size_t count = sealed.size();
  auto handing = ask_about_run_as<proto::ControlReply::Noted>(
      asker, proto::ControlRequest{proto::ControlRequest::RunAsSealed{std::move(sealed)}});
  base::Result<proto::ControlReply::Noted> noted = co_await std::move(handing);
  if (!noted) {
    co_return std::move(noted.error());
  }
  co_return fmt::format(fmt::runtime(PASSWORD_SEALED_TO),
                        kit::count_with_noun(count, "machine", "machines"));
}

} // namespace

PasswordToSeal::PasswordToSeal(std::string account, std::string_view typed, bool give)
    : account(std::move(account)), password(typed), give(give) {}

PasswordToSeal::PasswordToSeal(PasswordToSeal&& other) noexcept
    : account(std::move(other.account)), password(other.password), give(other.give) {
  kit::wipe_secret_text(other.password);
}

PasswordToSeal& PasswordToSeal::operator=(PasswordToSeal&& other) noexcept {
  if (this != &other) {
    kit::wipe_secret_text(password);
    account = std::move(other.account);
    password = other.password;
    give = other.give;
    kit::wipe_secret_text(other.password);
  }
  return *this;
}

PasswordToSeal::~PasswordToSeal() {
  kit::wipe_secret_text(password);
}

bool takes_run_as_accounts(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Agent &&
         (device.info.os == "windows" || device.info.os == "linux");
}

std::vector<const proto::Device*> machines_for_password(
    const proto::RunAsPolicy& policy, std::span<const proto::MachineReport> reports,
    std::span<const proto::Device> devices, const proto::RunAsAccount& account, bool lacking) {
  std::vector<const proto::Device*> machines;
  for (const proto::Device& device : devices) {
    if (!takes_run_as_accounts(device)) {
      continue;
    }
    const proto::RunAsResolution resolved = proto::resolve_run_as(policy, device.id, device.tags);
    const bool uses = std::any_of(resolved.accounts.begin(), resolved.accounts.end(),
                                  [&](const auto& each) { return each.name == account.name; });
    if (!uses) {
      continue;
    }
    const auto report = std::find_if(reports.begin(), reports.end(),
                                     [&](const auto& each) { return each.machine == device.id; });
    const bool has_it =
        report != reports.end() &&
        std::any_of(report->report.accounts.begin(), report->report.accounts.end(),
                    [&](const proto::AccountState& state) {
                      return state.name == account.name && state.version >= account.version;
                    });
    if (lacking && has_it) {
      continue;
    }
    machines.push_back(&device);
  }
  return machines;
}

bool password_fits(std::string_view password) {
  return !password.empty() && password.size() <= MAX_RUN_AS_PASSWORD_LEN &&
         password.find('\0') == std::string_view::npos;
}

asio::awaitable<base::Result<mesh::RunAsAccounts>> load_run_as_overview(mesh::RulesAsker asker) {
  co_return co_await mesh::ask_run_as_accounts(std::move(asker), ADMIN_ACTION_LIMIT);
}

asio::awaitable<base::Result<std::string>> change_run_as(mesh::RulesAsker asker,
                                                         std::vector<proto::RunAsEdit> changes,
                                                         std::optional<PasswordToSeal> password) {
  std::vector<std::string> sentences;
  for (proto::RunAsEdit& change : changes) {
    auto applying = apply_one_change(asker, std::move(change));
    base::Result<std::string> done = co_await std::move(applying);
    if (!done) {
      co_return std::move(done.error());
    }
    sentences.push_back(std::move(*done));
  }
  if (password) {
    auto sealing = seal_password(asker, std::move(*password));
    password.reset();
    base::Result<std::string> sealed = co_await std::move(sealing);
    if (!sealed) {
      co_return std::move(sealed.error());
    }
    sentences.push_back(std::move(*sealed));
  }
  co_return kit::make_sentence(fmt::format("{}", fmt::join(sentences, "; ")));
}

} // namespace quorvel::desktop
