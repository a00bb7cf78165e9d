#include "quorvel/control/run_as/run_as_requests.h"

#include "server/admin_support.h"

#include "store/typed_text.h"

#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/run_as/run_as.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

// The policy and each machine's last report; under signed rules the policy lives in the rules,
// so it is left out.
asio::awaitable<Answer> accounts_answer(RunAsRequestParts parts, std::string network) {
  auto read = [network](Store& store) -> base::Result<proto::RunAsOverview> {
    base::Result<std::shared_ptr<const mesh::Known>> known = load_known_rules(store, network);
    if (!known) {
      return std::unexpected(std::move(known.error()));
    }
    return list_run_as_reports(store, network,
                               *known ? PolicyInListing::LeftOut : PolicyInListing::Included);
  };
  base::Result<proto::RunAsOverview> overview = co_await on_store(parts.store, std::move(read));
  if (!overview) {
    co_return std::unexpected(std::move(overview.error()));
  }
  co_return proto::ControlReply{proto::ControlReply::RunAs{std::move(*overview)}};
}

void clean_problem(std::optional<std::string>& problem) {
  if (problem) {
    *problem = detail::clean_and_cut_text(*problem, MAX_REPORTED_PROBLEM_BYTES);
  }
}

} // namespace

proto::Report clean_run_as_report(proto::Report report) {
  if (report.accounts.size() > MAX_REPORTED_ACCOUNTS) {
    report.accounts.resize(MAX_REPORTED_ACCOUNTS);
  }
  for (proto::AccountState& account : report.accounts) {
    account.name = detail::clean_and_cut_text(account.name, MAX_REPORTED_ACCOUNT_NAME_BYTES);
    clean_problem(account.problem);
  }
  clean_problem(report.problem);
  return report;
}

asio::awaitable<Answer> answer_run_as(RunAsRequestParts parts, crypto::EndpointId peer,
                                      proto::ControlRequest) {
  base::Result<DeviceRow> caller =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  if (caller->device.kind == proto::DeviceKind::Agent) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Forbidden, std::string(ONLY_PEOPLES_DEVICES_LIST)));
  }
  co_return co_await accounts_answer(parts, caller->network);
}

asio::awaitable<Answer> answer_edit_run_as(RunAsRequestParts parts, crypto::EndpointId peer,
                                           proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto edit = [network = caller->network,
               change = std::get<proto::ControlRequest::EditRunAs>(request.value).edit,
               by = caller->device.id, now = now_ms(parts.clock)](Store& store) {
    return set_run_as_policy(store, network, change, by, now);
  };
  auto words = [](const std::string& text) {
    return text;
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(edit), std::move(words));
  base::Result<std::string> text = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!text) {
    co_return std::unexpected(std::move(text.error()));
  }
  log_change(fmt::format(fmt::runtime(RUN_AS_EDITED_LOG), *text), *caller, *text);
  co_return co_await accounts_answer(parts, caller->network);
}

asio::awaitable<Answer> answer_run_as_report(RunAsRequestParts parts, crypto::EndpointId peer,
                                             proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  if (caller->device.kind != proto::DeviceKind::Agent) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Forbidden, std::string(ONLY_MACHINES_REPORT)));
  }
  auto put = [id = caller->device.id,
              report = clean_run_as_report(
                  std::get<proto::ControlRequest::RunAsReport>(std::move(request.value)).report)](
                 Store& store) {
    return put_run_as_report(store, id, report);
  };
  base::Result<bool> changed = co_await on_store(parts.store, std::move(put));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  if (*changed) {
    log_change(RUN_AS_CHECKED_LOG, *caller, caller->device.name);
    announce_network_change(*parts.live, caller->network);
  }
  co_return proto::ControlReply{proto::ControlReply::Noted{}};
}

asio::awaitable<Answer> answer_run_as_sealed(RunAsRequestParts parts, crypto::EndpointId peer,
                                             proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto sealed = std::get<proto::ControlRequest::RunAsSealed>(std::move(request.value)).sealed;
  std::set<std::string> accounts;
  for (const proto::Sealed& entry : sealed) {
    accounts.insert(entry.account);
  }
  const std::size_t entries = sealed.size();
  auto put = [network = caller->network, sealed = std::move(sealed)](Store& store) {
    return put_sealed_passwords(store, network, sealed);
  };
  auto words = [accounts = std::move(accounts), entries] {
    return fmt::format(fmt::runtime(PASSWORDS_SEALED), fmt::join(accounts, ", "), entries);
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(put), std::move(words));
  base::Result<void> stored = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!stored) {
    co_return std::unexpected(std::move(stored.error()));
  }
  co_return proto::ControlReply{proto::ControlReply::Noted{}};
}

} // namespace quorvel::control
