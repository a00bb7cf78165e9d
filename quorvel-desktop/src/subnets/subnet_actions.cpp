#include "quorvel/desktop/subnets/subnet_actions.h"

#include "quorvel/mesh/agent_client/agent_request.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/proto/debug_text.h"

#include "quorvel/base/utf8_text.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace {

namespace asio = boost::asio;

// The words that say the agent program does not know the command: its own, and those its
// command-line parser writes for an argument it did not expect.
constexpr std::string_view UNKNOWN_COMMAND_WORDS[] = {"unrecognized subcommand", "not expected"};
constexpr std::string_view LEADING_ERROR = "Error: ";

asio::awaitable<base::Result<std::string>> sentence_after(asio::awaitable<base::Result<void>> step,
                                                          std::string sentence) {
  base::Result<void> done = co_await std::move(step);
  if (!done) {
    co_return std::move(done.error());
  }
  co_return sentence;
}

template <class T>
asio::awaitable<base::Result<std::string>>
sentence_after_value(asio::awaitable<base::Result<T>> step, std::string sentence) {
  base::Result<T> done = co_await std::move(step);
  if (!done) {
    co_return std::move(done.error());
  }
  co_return sentence;
}

} // namespace

std::string subnet_decision_sentence(const SubnetDecisionJob& job) {
  const auto said = [&](std::string_view format) {
    return fmt::format(fmt::runtime(format), fmt::arg("network", proto::to_string(job.network)),
                       fmt::arg("machine", job.machine_name));
  };
  switch (job.decision) {
  case SubnetDecision::Approve:
    return said(SUBNET_APPROVED_FORMAT);
  case SubnetDecision::Refuse:
    return said(SUBNET_REFUSED_FORMAT);
  case SubnetDecision::TakeBack:
    return said(SUBNET_TAKEN_BACK_FORMAT);
  case SubnetDecision::TryFirst:
    return said(SUBNET_TRIED_FIRST_FORMAT);
  }
  return said(SUBNET_APPROVED_FORMAT);
}

std::string network_offered_sentence(const AddNetworkJob& job) {
  return fmt::format(fmt::runtime(NETWORK_OFFERED_FORMAT),
                     fmt::arg("network", proto::to_string(job.network)),
                     fmt::arg("machine", job.machine_name));
}

asio::awaitable<base::Result<std::string>> decide_subnet(mesh::RulesAsker asker,
                                                         SubnetDecisionJob job) {
  std::string sentence = subnet_decision_sentence(job);
  switch (job.decision) {
  case SubnetDecision::Approve: {
    auto deciding = sentence_after_value(
        mesh::add_subnet_signed(std::move(asker), job.machine, job.network, SUBNET_ACTION_LIMIT),
        std::move(sentence));
    co_return co_await std::move(deciding);
  }
  case SubnetDecision::Refuse: {
    auto deciding = sentence_after(mesh::refuse_subnet(asker.node, asker.control, job.machine,
                                                       job.network, SUBNET_ACTION_LIMIT),
                                   std::move(sentence));
    co_return co_await std::move(deciding);
  }
  case SubnetDecision::TakeBack: {
    auto deciding = sentence_after_value(
        mesh::take_back_subnet(std::move(asker), job.approval_number, SUBNET_ACTION_LIMIT),
        std::move(sentence));
    co_return co_await std::move(deciding);
  }
  case SubnetDecision::TryFirst: {
    auto deciding = sentence_after_value(
        mesh::try_subnet_first(std::move(asker), job.approval_number, SUBNET_ACTION_LIMIT),
        std::move(sentence));
    co_return co_await std::move(deciding);
  }
  }
  co_return sentence;
}

std::vector<std::string> offer_command_arguments(std::string_view network_text, bool runs_windows) {
  if (runs_windows) {
    return {std::string(WINDOWS_AGENT_PROGRAM), "--system", "subnet", "offer",
            std::string(network_text)};
  }
  return {"sh", "-c", std::string(OFFER_SCRIPT), "sh", std::string(network_text)};
}

base::Result<void> read_offer_answer(const proto::AgentReply& reply) {
  if (const auto* error = std::get_if<proto::AgentReply::Error>(&reply.value)) {
    return error->to_error();
  }
  const auto* result = std::get_if<proto::AgentReply::Exec>(&reply.value);
  if (result == nullptr) {
    return base::Error(
        fmt::format(fmt::runtime(mesh::UNEXPECTED_ANSWER), proto::debug_text(reply.value)),
        base::ErrorKind::InvalidData);
  }
  const std::string output = base::replace_invalid_utf8(
      std::string(reinterpret_cast<const char*>(result->stderr.data()), result->stderr.size()));
  for (std::string_view words : UNKNOWN_COMMAND_WORDS) {
    if (output.find(words) != std::string::npos) {
      return base::Error(std::string(AGENT_TOO_OLD_FOR_SUBNETS), base::ErrorKind::Unsupported);
    }
  }
  if (result->exit_code == 0) {
    return base::ok();
  }
  std::string_view said = base::trim_white_space(output);
  if (said.starts_with(LEADING_ERROR)) {
    said.remove_prefix(LEADING_ERROR.size());
  }
  if (!said.empty()) {
    return base::Error(std::string(said), base::ErrorKind::Other);
  }
  // A command that says nothing still ended somehow: its code is the one thing to show.
  if (result->exit_code) {
    return base::Error(fmt::format(fmt::runtime(COMMAND_ENDED_WITH_CODE), *result->exit_code),
                       base::ErrorKind::Other);
  }
  return base::Error(std::string(COMMAND_ENDED_WITHOUT_CODE), base::ErrorKind::Other);
}

asio::awaitable<base::Result<std::string>>
offer_network_from_machine(mesh::AgentTarget target, mesh::RulesAsker asker, AddNetworkJob job) {
  const std::string network = proto::to_string(job.network);
  target.timeout = SUBNET_ACTION_LIMIT;
  proto::AgentCommand command{proto::AgentCommand::Exec{
      offer_command_arguments(network, job.runs_windows), std::nullopt, OFFER_COMMAND_MS, 0}};
  auto asking = mesh::ask_agent_once(std::move(target), std::move(command));
  base::Result<proto::AgentReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (base::Result<void> offered = read_offer_answer(*reply); !offered) {
    co_return std::move(offered.error());
  }
  base::Clock& clock = *asker.node.runtime.clock;
  auto waiting = mesh::run_until_deadline(
      clock, mesh::control_deadline(clock, OFFER_LISTED_LIMIT),
      mesh::wait_for_subnet_offer(asker.node, asker.control, job.machine, job.network));
  std::optional<base::Result<void>> listed = co_await std::move(waiting);
  if (!listed) {
    co_return base::Error(std::string(OFFER_NOT_LISTED_YET), base::ErrorKind::TimedOut);
  }
  if (!*listed) {
    co_return std::move(listed->error());
  }
  auto approving = mesh::add_subnet_signed(asker, job.machine, job.network, SUBNET_ACTION_LIMIT);
  base::Result<mesh::Approval> approved = co_await std::move(approving);
  if (!approved) {
    co_return std::move(approved.error());
  }
  if (job.admins_may_use_all) {
    base::Result<proto::Selector> admins = mesh::parse_rule_principal("role:admin");
    if (!admins) {
      co_return std::move(admins.error());
    }
    base::Result<proto::PortRanges> ports = mesh::parse_port_list("all");
    if (!ports) {
      co_return std::move(ports.error());
    }
    auto adding = mesh::add_subnet_rule_signed(
        std::move(asker), mesh::SubnetRuleSpec{std::move(*admins), job.network, std::move(*ports)},
        SUBNET_ACTION_LIMIT);
    base::Result<mesh::SubnetRule> rule = co_await std::move(adding);
    if (!rule) {
      co_return std::move(rule.error());
    }
  }
  co_return network_offered_sentence(job);
}

} // namespace quorvel::desktop
