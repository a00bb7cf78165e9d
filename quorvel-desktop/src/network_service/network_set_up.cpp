#include "quorvel/desktop/network_service/network_set_up.h"

#include "quorvel/desktop/session/account_identifier.h"

#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/helper_messages.h"

#include "quorvel/sys/process_id.h"
#include "quorvel/sys/program_run.h"
#include "quorvel/sys/thread_name.h"

#include "quorvel/base/watch_value.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Request = ip::NetworkPipeRequest;

namespace {

// What the update helper made of the set-up.
struct HelperDone {};
struct HelperFailed {
  base::Error failure;
};
struct HelperNotAvailable {};
using HelperOutcome = std::variant<HelperDone, HelperFailed, HelperNotAvailable>;

// The first of the unit files that is there and no folder (a link counts as what it names).
std::optional<std::filesystem::path>
unit_file_there(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    std::error_code code;
    const std::filesystem::file_status found = std::filesystem::status(file, code);
    if (!code && std::filesystem::exists(found) && !std::filesystem::is_directory(found)) {
      return file;
    }
  }
  return std::nullopt;
}

// Whether a service that is installed but was not running when first asked starts within its
// further asks. One that answers at once is set up all the same: only a service that was just
// starting is spared that.
asio::awaitable<bool> installed_service_starts(const NetworkSetUpPlace& place) {
  if (!unit_file_there(place.unit_files)) {
    co_return false;
  }
  Request first{Request::Status{}};
  base::Result<std::optional<ip::ServiceStatus>> status =
      co_await ask_for_status(std::move(first), place.service);
  if (!status || *status) {
    co_return false;
  }
  for (int ask = 0; ask < STARTING_SERVICE_ASKS; ++ask) {
    if (!co_await place.service.clock->wait_for(STARTING_SERVICE_PAUSE)) {
      co_return false;
    }
    Request again{Request::Status{}};
    status = co_await ask_for_status(std::move(again), place.service);
    if (!status) {
      co_return false;
    }
    if (*status) {
      co_return true;
    }
  }
  co_return false;
}

HelperOutcome helper_failed(base::Error failure) {
  return HelperFailed{std::move(failure)};
}

asio::awaitable<HelperOutcome> try_update_helper(const NetworkSetUpPlace& place) {
  base::Result<sys::LocalStream> connected =
      co_await ip::connect_helper_pipe(place.service.folders);
  if (!connected) {
    co_return HelperNotAvailable{};
  }
  sys::LocalStream& stream = *connected;
  const proto::HelperRequest request{proto::HelperRequest::SetUpNetwork{place.account}};
  if (base::Result<void> sent = co_await proto::send_typed_message(stream, request); !sent) {
    co_return helper_failed(std::move(sent.error()));
  }
  // The helper knows who calls from the pipe's credentials: it asks for no proof, and its
  // first answer is its last.
  auto reading = proto::receive_typed_message<proto::HelperAnswer>(stream, ip::HELPER_ANSWER_LIMIT);
  auto waiting = place.service.clock->wait_for(HELPER_SET_UP_LIMIT);
  std::variant<base::Result<proto::HelperAnswer>, base::Result<void>> ended =
      co_await (std::move(reading) || std::move(waiting));
  if (ended.index() == 1) {
    co_return helper_failed(
        base::Error(std::string(DEADLINE_HAS_ELAPSED), base::ErrorKind::TimedOut)
            .context(HELPER_DOES_NOT_FINISH));
  }
  base::Result<proto::HelperAnswer> answer = std::move(std::get<0>(ended));
  if (!answer) {
    co_return HelperNotAvailable{};
  }
  if (const auto* failed = std::get_if<proto::HelperAnswer::Failed>(&answer->value)) {
    co_return helper_failed(base::Error(failed->text));
  }
  if (!std::holds_alternative<proto::HelperAnswer::Done>(answer->value)) {
    co_return helper_failed(
        base::Error(std::string(HELPER_ANSWERS_SOMETHING_ELSE), base::ErrorKind::InvalidData));
  }
  if (base::Result<void> started = co_await wait_for_network_service(place.service); !started) {
    co_return helper_failed(std::move(started.error()));
  }
  co_return HelperDone{};
}

// The outcome of the elevated install, handed from the thread "elevate" to the task that waits.
// Closed without a value when the thread ended without one.
using ElevationCell = base::WatchValue<std::optional<base::Result<int>>>;

// Closes the cell when the thread ends, whatever happened before.
struct CloseWhenDone {
  std::shared_ptr<ElevationCell> cell;
  ~CloseWhenDone() { cell->close(); }
};

// Starts the thread "elevate". It shares nothing with the task but the cell: the task may have
// ended, or the runtime stopped, long before the person answered the prompt.
void start_elevation(std::shared_ptr<ElevationCell> cell, ElevatedInstall elevate,
                     std::filesystem::path program, std::string account) {
  std::thread([cell = std::move(cell), elevate = std::move(elevate), program = std::move(program),
               account = std::move(account)] {
    sys::name_current_thread("elevate");
    const CloseWhenDone closing{cell};
    try {
      base::Result<int> outcome = elevate(program, account);
      cell->set(std::optional<base::Result<int>>(std::move(outcome)));
    } catch (...) {
      // No outcome: the waiter hears that the channel closed.
    }
  }).detach();
}

asio::awaitable<base::Result<void>> elevate_set_up(const std::filesystem::path& program,
                                                   const NetworkSetUpPlace& place) {
  auto cell = std::make_shared<ElevationCell>(std::nullopt);
  start_elevation(cell, place.elevate, program, place.account);
  base::Result<ElevationCell::Seen> seen = co_await cell->changed_since(0);
  if (!seen) {
    co_return std::move(seen.error());
  }
  if (!seen->value) {
    co_return base::Error(std::string(CHANNEL_CLOSED)).context(ASKING_FOR_PERMISSION);
  }
  base::Result<int>& outcome = *seen->value;
  if (!outcome) {
    if (outcome.error().is(base::ErrorKind::NotFound)) {
      co_return base::Error(std::string(CANNOT_ASK_FOR_ADMINISTRATOR), base::ErrorKind::NotFound);
    }
    co_return std::move(outcome.error()).context(ASKING_FOR_PERMISSION);
  }
  if (*outcome == PKEXEC_NOT_AUTHORISED || *outcome == PKEXEC_DISMISSED) {
    co_return base::Error(std::string(NO_PERMISSION_NOTHING_CHANGED),
                          base::ErrorKind::PermissionDenied);
  }
  if (*outcome != 0) {
    co_return base::Error(fmt::format(SERVICE_NOT_SET_UP_FORMAT, place.account));
  }
  co_return co_await wait_for_network_service(place.service);
}

// The outcome of the last ask of the switch.
base::Result<void> switched(base::Result<std::optional<ip::ServiceStatus>> status) {
  if (!status) {
    return std::move(status.error());
  }
  if (!*status) {
    return base::Error(std::string(SERVICE_DOES_NOT_RUN), base::ErrorKind::NotFound);
  }
  return base::ok();
}

asio::awaitable<base::Result<std::string>> service_ticket(const TurnOnSession& session) {
  // An admin's device may add a device of nobody; anyone else's device adds one of its person.
  if (!session.person && session.role != proto::MemberRole::Admin) {
    co_return base::Error(std::string(DEVICE_OF_NOBODY_MAKES_NO_TICKET),
                          base::ErrorKind::PermissionDenied);
  }
  mesh::InviteRequest invite;
  invite.owner = session.person;
  invite.kind = proto::DeviceKind::Client;
  // A device of nobody is added as a member's, whatever this device may do.
  invite.role = session.person ? session.role : proto::MemberRole::Member;
  invite.reusable = false;
  invite.validity_secs = SERVICE_TICKET_LIFETIME_SECONDS;
  base::Result<mesh::IssuedTicket> issued = co_await session.create_invite(
      std::move(invite),
      std::chrono::duration_cast<std::chrono::milliseconds>(SERVICE_TICKET_LIMIT));
  if (!issued) {
    co_return std::move(issued.error()).context(GETTING_A_TICKET);
  }
  co_return mesh::encode_join_ticket(issued->ticket);
}

asio::awaitable<base::Result<void>> switch_network(const std::optional<TurnOnSession>& session,
                                                   const NetworkSetUpPlace& place) {
  if (!session) {
    Request off{Request::Off{}};
    co_return switched(co_await ask_for_status(std::move(off), place.service));
  }
  Request asked{Request::Status{}};
  base::Result<std::optional<ip::ServiceStatus>> status =
      co_await ask_for_status(std::move(asked), place.service);
  if (!status || !*status) {
    co_return switched(std::move(status));
  }
  if (!needs_join(**status, session->control.to_string())) {
    Request on{Request::On{}};
    co_return switched(co_await ask_for_status(std::move(on), place.service));
  }
  base::Result<std::string> ticket = co_await service_ticket(*session);
  if (!ticket) {
    co_return std::move(ticket.error());
  }
  Request join{Request::Join{std::move(*ticket)}};
  co_return switched(co_await ask_for_status(std::move(join), place.service));
}

} // namespace

std::vector<std::string> elevated_install_command(const std::filesystem::path& program,
                                                  const std::string& account, bool as_root) {
  std::vector<std::string> command{program.string(), "install", "--owner", account};
  if (!as_root) {
    // An app that already runs as root asks nobody; pkexec would ask for nothing it lacks.
    command.insert(command.begin(), "pkexec");
  }
  return command;
}

base::Result<int> run_elevated_install(const std::filesystem::path& program,
                                       const std::string& account) {
  std::vector<std::string> command =
      elevated_install_command(program, account, sys::runs_as_root());
  const std::string started = command.front();
  command.erase(command.begin());
  base::Result<sys::ProgramOutcome> ran = sys::run_program(started, command);
  if (!ran) {
    return std::move(ran.error());
  }
  return ran->status;
}

NetworkSetUpPlace standard_set_up_place() {
  NetworkSetUpPlace place;
  place.account = current_account_id();
  return place;
}

bool needs_join(const ip::ServiceStatus& status, std::string_view control) {
  if (!status.control || *status.control != control) {
    return true;
  }
  // The service's own link to the control plane does not answer: a ticket brings it back.
  return status.own_ipv4.has_value() && status.on && !status.running;
}

asio::awaitable<base::Result<void>> set_up_private_network(NetworkSetUpMode mode,
                                                           std::optional<TurnOnSession> session,
                                                           NetworkSetUpPlace place) {
  if (!std::holds_alternative<SkipSetUp>(mode) && !co_await installed_service_starts(place)) {
    HelperOutcome helper = co_await try_update_helper(place);
    if (!std::holds_alternative<HelperDone>(helper)) {
      if (const auto* elevate = std::get_if<HelperOrElevate>(&mode)) {
        // What went wrong with the helper is dropped: only the elevation's failure is shown.
        if (base::Result<void> elevated = co_await elevate_set_up(elevate->program, place);
            !elevated) {
          co_return std::move(elevated.error());
        }
      } else if (auto* failed = std::get_if<HelperFailed>(&helper)) {
        co_return std::move(failed->failure);
      } else {
        co_return base::Error(std::string(TURN_IT_ON_HERE), base::ErrorKind::NotFound);
      }
    }
  }
  co_return co_await switch_network(session, place);
}

} // namespace quorvel::desktop
