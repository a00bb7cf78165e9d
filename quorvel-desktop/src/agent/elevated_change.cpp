/*
 * Carries out one change to the local agent by running the agent program with the words for that
 * change, then sends the outcome over a reply pipe. apply_agent_change checks the reply name, lets
 * make_agent_change do the work and turns its result into text. Turning the agent on takes several
 * runs of the program in a fixed order, while the other changes take a single run. A failed step
 * ends the sequence there, and its error becomes the outcome.
 */
#include "quorvel/desktop/agent/elevated_change.h"

#include "quorvel/desktop/agent/agent_command.h"
#include "quorvel/desktop/agent/agent_output.h"
#include "quorvel/desktop/agent/reply_report.h"

#include <utility>
#include <vector>

namespace quorvel::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Words = std::vector<std::string>;

// The commands by their words after --system; named before they are awaited, since g++ 12
// mishandles a braced list of literals inside a coroutine's co_await.
Words join_from_input() {
  return {"join", "-"};
}
Words service_words(std::string_view what) {
  return {"service", std::string(what)};
}
// The words follow from the alternative held: AgentExit with offer true gives "exit offer", with
// false "exit withdraw". Whatever is left over becomes "service uninstall", so AgentOn must be
// branched off before this is called, or turning on would uninstall.
Words change_words(const AgentChange& change) {
  if (const auto* offer = std::get_if<AgentOffer>(&change)) {
    return {"subnet", "offer", proto::to_string(offer->network)};
  }
  if (const auto* withdraw = std::get_if<AgentWithdraw>(&change)) {
    return {"subnet", "withdraw", proto::to_string(withdraw->network)};
  }
  if (const auto* exit = std::get_if<AgentExit>(&change)) {
    return {"exit", exit->offer ? "offer" : "withdraw"};
  }
  return service_words("uninstall");
}

asio::awaitable<base::Result<void>> run_quietly(fs::path program, Words words) {
  base::Result<std::string> ran = co_await run_agent_command(std::move(program), std::move(words));
  if (!ran) {
    co_return std::move(ran.error());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<void>> turn_on(fs::path program, std::optional<std::string> ticket) {
  if (ticket) {
    // `-`: the agent reads the ticket from its input, never from its command line.
    Words join = join_from_input();
    // The program's path is passed as a copy because the later steps run it again; the ticket is
    // needed once and is moved.
    base::Result<std::string> joined =
        co_await run_agent_command(program, std::move(join), std::move(*ticket));
    if (!joined) {
      co_return std::move(joined.error()).context("{}", COULD_NOT_JOIN);
    }
  }
  Words ask = service_words("status");
  base::Result<std::string> status = co_await run_agent_command(program, std::move(ask));
  if (!status) {
    co_return std::move(status.error());
  }
  // Looked for before the text is parsed, so that this case gets its own message and ends before
  // any service is touched.
  if (status->find(AGENT_NOT_IN_A_NETWORK) != std::string::npos) {
    co_return base::Error(std::string(NOT_IN_A_NETWORK_YET));
  }
  base::Result<ServiceState> state = parse_service_status(*status);
  if (!state) {
    co_return std::move(state.error());
  }
  bool installed_before = false;
  switch (*state) {
  case ServiceState::NotInstalled:
    break;
  case ServiceState::Installed:
  case ServiceState::Running:
    installed_before = true;
    break;
  }
  // An uninstall that fails ends the run here, so install is never tried on top of a service that
  // could not be removed.
  if (installed_before) {
    // Installed again rather than left alone, so the service runs this program as it is now.
    Words uninstall = service_words("uninstall");
    base::Result<void> removed = co_await run_quietly(program, std::move(uninstall));
    if (!removed) {
      co_return removed;
    }
  }
  Words install = service_words("install");
  base::Result<void> installed = co_await run_quietly(program, std::move(install));
  if (!installed) {
    co_return std::move(installed.error()).context("{}", SERVICE_COULD_NOT_START);
  }
  co_return base::ok();
}

} // namespace

asio::awaitable<base::Result<void>> make_agent_change(std::optional<fs::path> program,
                                                      AgentChange change) {
  if (!program) {
    co_return base::Error(std::string(AGENT_PROGRAM_MISSING), base::ErrorKind::NotFound);
  }
  if (auto* on = std::get_if<AgentOn>(&change)) {
    std::optional<std::string> ticket = std::move(on->ticket);
    co_return co_await turn_on(std::move(*program), std::move(ticket));
  }
  Words words = change_words(change);
  co_return co_await run_quietly(std::move(*program), std::move(words));
}

std::string agent_change_report(const base::Result<void>& outcome) {
  return outcome ? std::string(REPLY_OK) : outcome.error().chain_text();
}

ReplyPlace standard_reply_place() {
  // Folder and person come from the same uid, because send_reply_report refuses a pipe whose owner
  // is not that person.
  const uid_t person = reply_account();
  return {person_pipe_folder(person), person};
}

asio::awaitable<base::Result<void>> apply_agent_change(std::string reply, AgentChange change,
                                                       std::optional<fs::path> program,
                                                       ReplyPlace place) {
  // A bad name is refused before the change: nobody could hear what came of it.
  if (!is_reply_name(reply)) {
    co_return base::Error(std::string(NOT_A_REPLY_NAME), base::ErrorKind::InvalidInput);
  }
  const base::Result<void> outcome =
      co_await make_agent_change(std::move(program), std::move(change));
  // A failure of the change travels as the text of the report. The value returned here tells only
  // whether the report was sent, so a failed change with a delivered report still returns success.
  co_return co_await send_reply_report(std::move(reply), agent_change_report(outcome),
                                       std::move(place.folder), place.person);
}

} // namespace quorvel::desktop
