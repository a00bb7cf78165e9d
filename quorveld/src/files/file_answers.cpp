#include "quorvel/agent/files/file_answers.h"

#include "quorvel/agent/files/file_changes.h"
#include "quorvel/agent/files/file_facts.h"

#include <utility>

namespace quorvel::agent {
namespace {

template <class T> proto::AgentReply reply_of(base::Result<T> result) {
  if (!result) {
    return proto::AgentReply{file_error_body(result.error())};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    return proto::AgentReply{proto::AgentReply::Changed{std::move(*result)}};
  } else {
    return proto::AgentReply{std::move(*result)};
  }
}

} // namespace

boost::asio::awaitable<proto::AgentReply> answer_stat(FileService& service,
                                                      proto::StatRequest request) {
  auto stat = [&service, path = std::move(request.path)] {
    return stat_file(path, service.home(), service.protected_folders());
  };
  co_return reply_of(co_await run_file_task(service, std::move(stat)));
}

boost::asio::awaitable<proto::AgentReply> answer_list(FileService& service,
                                                      proto::ListRequest request) {
  auto list = [&service, path = std::move(request.path)] {
    return list_folder(path, service.home(), service.protected_folders());
  };
  co_return reply_of(co_await run_file_task(service, std::move(list)));
}

boost::asio::awaitable<proto::AgentReply>
answer_change(FileService& service, proto::ChangeRequest request, PeerRight right) {
  auto slot = service.slots().take(right.peer);
  if (!slot) {
    co_return reply_of(base::Result<std::string>(slot.error()));
  }
  auto prepare = [&service, change = std::move(request)] {
    return prepare_change(change, service.home(), service.protected_folders());
  };
  auto prepared = co_await run_file_task(service, std::move(prepare));
  if (!prepared) {
    co_return reply_of(base::Result<std::string>(prepared.error()));
  }
  auto execute = [&service, change = std::move(*prepared), held = right.held]() mutable {
    return execute_change(std::move(change), service.protected_folders(), held);
  };
  co_return reply_of(co_await run_file_task(service, std::move(execute)));
}

} // namespace quorvel::agent
