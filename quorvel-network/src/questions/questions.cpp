#include "quorvel/network/questions/questions.h"

#include "quorvel/network/answers/answers.h"
#include "quorvel/network/joining/joining.h"
#include "quorvel/network/service/kill_switch.h"
#include "quorvel/network/service/private_network.h"

#include "quorvel/base/overloaded.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <variant>

namespace quorvel::network {
namespace {

using Request = ip::NetworkPipeRequest;
using Reply = ip::NetworkPipeReply;
using Effect = boost::asio::awaitable<base::Result<void>>;
using Answer = boost::asio::awaitable<base::Result<Reply>>;

// Questions that only ask.
template <class Question> Effect effect(ServiceState&, Question) {
  co_return base::Result<void>();
}

Effect effect(ServiceState& state, Request::On) {
  co_return co_await set_private_network(state, true);
}

Effect effect(ServiceState& state, Request::Off) {
  co_return co_await set_private_network(state, false);
}

Effect effect(ServiceState& state, Request::Leave) {
  co_return co_await leave_network(state);
}

// The marker says the opposite of the setting: present, the network's names are not used.
Effect effect(ServiceState& state, Request::SetNetworkNames question) {
  if (auto marked = set_marker_file(state.options.state_dir, OWN_NAMES_MARKER, !question.on);
      !marked) {
    co_return marked;
  }
  state.own_names->set(question.on);
  co_return base::Result<void>();
}

// `no-subnets` first, so that a failure there leaves the older choice standing.
Effect effect(ServiceState& state, Request::SetSubnets question) {
  const std::filesystem::path& dir = state.options.state_dir;
  if (auto marked = set_marker_file(dir, NO_SUBNETS_MARKER, !question.on); !marked) {
    co_return marked;
  }
  if (auto marked = set_marker_file(dir, SUBNETS_MARKER, question.on); !marked) {
    co_return marked;
  }
  state.subnets->set(question.on ? SubnetsChoice::On : SubnetsChoice::Off);
  co_return base::Result<void>();
}

Effect effect(ServiceState& state, Request::SetStrictSubnets question) {
  if (auto marked = set_marker_file(state.options.state_dir, STRICT_SUBNETS_MARKER, question.on);
      !marked) {
    co_return marked;
  }
  state.strict_subnets->set(question.on);
  co_return base::Result<void>();
}

Effect effect(ServiceState& state, Request::SetTrustHttps question) {
  if (auto marked = set_marker_file(state.options.state_dir, TRUST_HTTPS_MARKER, question.on);
      !marked) {
    co_return marked;
  }
  state.trust_https->set(question.on);
  co_return base::Result<void>();
}

Effect effect(ServiceState& state, Request::SetLan question) {
  ExitSettings settings = state.exit->current().value;
  settings.lan = question.on;
  if (auto saved = save_exit_settings(state.options.state_dir, settings); !saved) {
    co_return saved;
  }
  state.exit->set(settings);
  co_return base::Result<void>();
}

Effect effect(ServiceState& state, Request::SetExit question) {
  base::Result<ExitChoice> choice = parse_exit_choice(question.choice);
  if (!choice) {
    co_return std::move(choice.error());
  }
  if (choice->is_off()) {
    co_await kill_switch_off(state);
    co_return base::Result<void>();
  }
  if (!state.membership || !state.wanted_on || !state.network) {
    co_return base::Error(std::string(NETWORK_IS_OFF_FOR_EXIT));
  }
  ExitSettings settings = state.exit->current().value;
  settings.choice = std::move(*choice);
  settings.exit_on = true;
  if (auto saved = save_exit_settings(state.options.state_dir, settings); !saved) {
    co_return saved;
  }
  state.exit->set(settings);
  co_return base::Result<void>();
}

Reply status_reply(const ServiceState& state) {
  return Reply{build_service_status(state)};
}
Reply names_reply(const ServiceState& state) {
  return Reply{build_names_report(state)};
}
Reply subnets_reply(const ServiceState& state) {
  return Reply{build_subnets_report(state)};
}
Reply exit_reply(const ServiceState& state) {
  return Reply{build_exit_report(state)};
}
Reply https_reply(const ServiceState& state) {
  return Reply{Reply::Https{state.trust_https->current().value}};
}

Reply reply_to(const ServiceState& state, const Request& request) {
  return std::visit(base::Overloaded{
                        [&](const Request::Status&) { return status_reply(state); },
                        [&](const Request::On&) { return status_reply(state); },
                        [&](const Request::Off&) { return status_reply(state); },
                        [&](const Request::Join&) { return status_reply(state); },
                        [&](const Request::Leave&) { return status_reply(state); },
                        [&](const Request::Names&) { return names_reply(state); },
                        [&](const Request::SetNetworkNames&) { return names_reply(state); },
                        [&](const Request::Subnets&) { return subnets_reply(state); },
                        [&](const Request::SetSubnets&) { return subnets_reply(state); },
                        [&](const Request::SetStrictSubnets&) { return subnets_reply(state); },
                        [&](const Request::Exit&) { return exit_reply(state); },
                        [&](const Request::SetExit&) { return exit_reply(state); },
                        [&](const Request::SetLan&) { return exit_reply(state); },
                        [&](const Request::Https&) { return https_reply(state); },
                        [&](const Request::SetTrustHttps&) { return https_reply(state); },
                    },
                    request.value);
}

Reply error_reply(const base::Error& error) {
  return Reply{Reply::Error{error.chain_text()}};
}

// What stops, starts or changes the membership waits for a join under way to end.
template <class Question> constexpr bool WAITS_FOR_JOIN = false;
template <> constexpr bool WAITS_FOR_JOIN<Request::On> = true;
template <> constexpr bool WAITS_FOR_JOIN<Request::Off> = true;
template <> constexpr bool WAITS_FOR_JOIN<Request::Leave> = true;

template <class Question> Answer answer(SharedService& service, Question question) {
  // Chosen before the wait: g++ 12 mishandles co_await inside ?:.
  auto taking = WAITS_FOR_JOIN<Question> ? take_lock_between_joins(service) : take_lock(service);
  base::Result<base::Permit> held = co_await std::move(taking);
  if (!held) {
    co_return std::move(held.error());
  }
  base::Result<void> done = co_await effect(service.state, question);
  if (!done) {
    co_return error_reply(done.error());
  }
  co_return reply_to(service.state, Request{std::move(question)});
}

// The lock is given back while the control plane is asked.
Answer answer(SharedService& service, Request::Join question) {
  base::Result<base::Permit> held = co_await take_lock(service);
  if (!held) {
    co_return std::move(held.error());
  }
  base::Result<StartedJoin> started = co_await start_join(service.state, question.ticket);
  if (!started) {
    co_return error_reply(started.error());
  }
  held->give_back();
  base::Result<Joined> enrolled = co_await enrol_device(service.state.runtime, *started);
  held = co_await take_lock(service);
  if (!held) {
    // Only a task being ended gets here; nobody must wait for its join for good, and the next
    // join clears `joining`.
    service.state.joining->set(false);
    co_return std::move(held.error());
  }
  if (auto finished = co_await finish_join(service.state, *started, std::move(enrolled));
      !finished) {
    co_return error_reply(finished.error());
  }
  co_return status_reply(service.state);
}

// The questions that change nothing, answered wherever their caller runs. Any other question's
// effect starts and awaits the service's tasks, which run on the service's executor.
template <class Question> constexpr bool ONLY_ASKS = false;
template <> constexpr bool ONLY_ASKS<Request::Status> = true;
template <> constexpr bool ONLY_ASKS<Request::Names> = true;
template <> constexpr bool ONLY_ASKS<Request::Subnets> = true;
template <> constexpr bool ONLY_ASKS<Request::Exit> = true;
template <> constexpr bool ONLY_ASKS<Request::Https> = true;

Answer answer_here(SharedService& service, Request request) {
  return std::visit([&service](auto& question) { return answer(service, std::move(question)); },
                    request.value);
}

// While the lock is free the answer is built at once, beside any other that is; else in the
// lock's queue. A status that reads the saved network map from the disk waits in the queue as
// well: the looks hold a lock that a taker on the service's loop waits for.
Answer answer_asking(SharedService& service, Request request) {
  const auto look = [&service, &request]() -> std::optional<Reply> {
    if (std::holds_alternative<Request::Status>(request.value) &&
        status_reads_saved_map(service.state)) {
      return std::nullopt;
    }
    return reply_to(service.state, request);
  };
  std::optional<Reply> read = service.lock->read_when_free(look).value_or(std::nullopt);
  if (read) {
    co_return std::move(*read);
  }
  auto queued = answer_here(service, std::move(request));
  co_return co_await std::move(queued);
}

Answer answer_on_service_executor(SharedService& service, Request request) {
  auto answering = answer_here(service, std::move(request));
  co_return co_await boost::asio::co_spawn(service.state.runtime.executor, std::move(answering),
                                           boost::asio::use_awaitable);
}

} // namespace

Answer answer_question(SharedService& service, ip::NetworkPipeRequest request) {
  const bool only_asks =
      std::visit([](const auto& question) { return ONLY_ASKS<std::decay_t<decltype(question)>>; },
                 request.value);
  if (only_asks) {
    return answer_asking(service, std::move(request));
  }
  return answer_on_service_executor(service, std::move(request));
}

} // namespace quorvel::network
