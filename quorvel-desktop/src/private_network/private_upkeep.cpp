/*
 * Starts private network changes and keeps the section's picture of the service fresh. The start
 * functions place an action in a slot of PrivateSection and return at once.
 * keep_private_network_current, called repeatedly with the current time, takes finished outcomes,
 * starts a status load when one is due and may turn the network on unasked. A finished change
 * drops a load still under way, so outcomes of changes are taken before a loaded view. The saved
 * preference tells for which control a choice was already made.
 */
#include "quorvel/desktop/private_network/private_section.h"

#include "quorvel/desktop/app_state/app_folders.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/preferences/preferences_file.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;
using Request = ip::NetworkPipeRequest;

namespace {

base::log::Logger private_logger() {
  return base::log::Logger("quorvel::private");
}

// Runs the refresh against a slot of its own, so the section is untouched until take_loaded moves
// the view in. The repaint function stays empty here because the action around this coroutine gets
// the real one.
asio::awaitable<base::Result<NetworkServiceView>> load_service_view(NetworkServicePlace place) {
  auto slot = std::make_shared<NetworkServiceSlot>(std::nullopt);
  std::function<void()> no_repaint;
  co_await refresh_network_service_state(std::move(place), slot, std::move(no_repaint));
  std::optional<NetworkServiceView> view = slot->current().value;
  if (!view) {
    co_return base::Error("the network service's state was not read");
  }
  co_return std::move(*view);
}

asio::awaitable<base::Result<void>> change_private_network(NetworkSetUpMode mode,
                                                           std::optional<TurnOnSession> session) {
  NetworkSetUpPlace place = standard_set_up_place();
  co_return co_await set_up_private_network(std::move(mode), std::move(session), std::move(place));
}

// A change's answer of another kind than asked is no answer: the service does not run then.
template <class Report>
asio::awaitable<base::Result<std::optional<Report>>> names_or_subnets(AskNetworkService ask,
                                                                      Request request) {
  // The report type picks the question at compile time. A type other than NamesReport goes to the
  // subnets question, so a third kind of report needs its own branch.
  if constexpr (std::is_same_v<Report, ip::NamesReport>) {
    co_return co_await ask_names_state(ask, std::move(request));
  } else {
    co_return co_await ask_subnets_state(ask, std::move(request));
  }
}

asio::awaitable<base::Result<std::optional<ip::ExitReport>>> exit_change(AskNetworkService ask,
                                                                         Request request) {
  co_return co_await ask_exit_state(ask, std::move(request));
}

std::optional<std::string> private_control_text(const PageContext& context) {
  if (!context.state.session.control_id) {
    return std::nullopt;
  }
  return context.state.session.control_id->to_string();
}

ActionRunner runner_of(const PageContext& context) {
  return ActionRunner{context.state.runtime, context.state.repaint};
}

// A names or subnets change's outcome: the new report in place, or the failure as a toast.
template <class Report>
void take_report_change(std::optional<StartedTypedAction<std::optional<Report>>>& running,
                        std::optional<Report>& shown, PrivateSection& section, PageContext& context,
                        std::chrono::steady_clock::time_point now) {
  // Three layers are unpacked in turn: no outcome yet, a failed Result with an error to show, and
  // an empty report inside a good Result, which means that the service does not run. In all three
  // the report on show stays as it was.
  std::optional<base::Result<std::optional<Report>>> outcome = take_typed_outcome(running);
  if (!outcome) {
    return;
  }
  if (!*outcome) {
    context.state.toasts.push_failure(kit::make_sentence(outcome->error().chain_text()));
    return;
  }
  if (!**outcome) {
    context.state.toasts.push_failure(std::string(SERVICE_DOES_NOT_RUN));
    return;
  }
  shown = std::move(**outcome);
  // A load under way may have read the state from before this change and would put the old report
  // back, so it is dropped.
  section.loader.reset();
  section.last_change = now;
}

void take_on_off_outcome(PrivateSection& section, PageContext& context,
                         std::chrono::steady_clock::time_point now) {
  if (!section.change) {
    return;
  }
  const ActionSlot::Outcome outcome = section.change->slot->outcome();
  if (std::holds_alternative<ActionSlot::Running>(outcome)) {
    return;
  }
  if (std::holds_alternative<ActionSlot::Done>(outcome)) {
    context.state.toasts.push_success(
        std::string(section.change_direction == PrivateChange::TurningOn ? PRIVATE_TURNED_ON
                                                                         : PRIVATE_TURNED_OFF));
    // Saved after turning off as well as on: turn_on_by_itself takes a preference equal to the
    // current control as a choice already made, so a network turned off here is not turned on
    // again by the app.
    if (base::Result<void> saved =
            save_private_network_choice(context.state.preferences, private_control_text(context));
        !saved) {
      context.state.toasts.push_failure(saved.error().chain_text());
    }
  } else if (const auto* failed = std::get_if<ActionSlot::Failed>(&outcome)) {
    // A failed change that the app began goes to the log alone; one that the person began is shown
    // in the section. The flag must be read before it is cleared below.
    if (section.auto_running) {
      private_logger().warn(fmt::runtime(DID_NOT_TURN_ITSELF_ON_FORMAT), failed->text);
    } else {
      section.error = failed->text;
    }
  }
  section.auto_running = false;
  section.change->task.abort();
  section.change.reset();
  section.change_direction.reset();
  // With no loader and no last load time, keep_private_network_current starts a new load later in
  // the same pass instead of waiting out the period.
  section.loader.reset();
  section.last_load.reset();
  section.last_change = now;
}

void take_exit_outcome(PrivateSection& section, PageContext& context,
                       std::chrono::steady_clock::time_point now) {
  std::optional<base::Result<std::optional<ip::ExitReport>>> outcome =
      take_typed_outcome(section.exit_change);
  if (!outcome) {
    return;
  }
  if (!*outcome) {
    context.state.toasts.push_failure(kit::make_sentence(outcome->error().chain_text()));
    return;
  }
  // An answer of another kind hides the part until a status load brings an exit again.
  section.exit_state = std::move(**outcome);
  section.loader.reset();
  section.last_change = now;
}

void take_loaded(PrivateSection& section) {
  std::optional<base::Result<NetworkServiceView>> loaded = take_typed_outcome(section.loader);
  if (!loaded || !*loaded) {
    // A load that failed in itself changes nothing; the next one comes soon.
    return;
  }
  NetworkServiceView& view = **loaded;
  // A service that is not running counts as not set up, a service status becomes a shared
  // read-only object, and the remaining alternative is kept as the failure. Names, subnets and
  // exit are replaced in each case, also by empty values.
  std::visit(
      [&]<class Status>(Status& status) {
        if constexpr (std::is_same_v<Status, NetworkServiceView::NotRunning>) {
          section.private_status.value = PrivateStatus::NotSetUp{};
        } else if constexpr (std::is_same_v<Status, ip::ServiceStatus>) {
          section.private_status.value =
              PrivateStatus::Answered{std::make_shared<const ip::ServiceStatus>(std::move(status))};
        } else {
          section.private_status.value = PrivateStatus::Failed{std::move(status)};
        }
      },
      view.status);
  section.names = std::move(view.names);
  section.subnets = std::move(view.subnets);
  section.exit_state = std::move(view.exit);
}

std::chrono::seconds refresh_period(const PrivateSection& section,
                                    std::chrono::steady_clock::time_point now) {
  // The age is cut to whole seconds: with a limit of 5 seconds, a change 4.9 seconds old counts as
  // 4 and still gets the quick period, and at 5.0 the slow one begins.
  if (section.last_change && std::chrono::floor<std::chrono::seconds>(now - *section.last_change) <
                                 PRIVATE_QUICK_REFRESH_FOR) {
    return PRIVATE_QUICK_REFRESH;
  }
  return PRIVATE_SLOW_REFRESH;
}

// The pointer is borrowed from the status held in the section, so it must not be kept past the
// next take_loaded. Null stands for not loaded, not set up and failed alike.
const ip::ServiceStatus* answered_status(const PrivateSection& section) {
  const auto* answered = std::get_if<PrivateStatus::Answered>(&section.private_status.value);
  return answered != nullptr ? answered->status.get() : nullptr;
}

// The person's choice made elsewhere (the command line, another app) is remembered here too.
// Gives whether the service serves this network.
bool remember_choice_made_elsewhere(const PrivateSection& section, PageContext& context) {
  const ip::ServiceStatus* status = answered_status(section);
  const std::optional<std::string> control = private_control_text(context);
  if (status == nullptr || !control || !context.state.session.this_device ||
      status->control != control) {
    return false;
  }
  if (base::Result<void> saved = save_private_network_choice(context.state.preferences, control);
      !saved) {
    private_logger().warn("{}", saved.error().chain_text());
  }
  return true;
}

void turn_on_by_itself(PrivateSection& section, PageContext& context) {
  const SessionState& session = context.state.session;
  const std::optional<std::string> control = private_control_text(context);
  // Nothing is tried before a load has told how the service stands, as it may already serve a
  // network. auto_attempted keeps a failed try from being repeated on each pass.
  if (std::holds_alternative<PrivateStatus::NotLoaded>(section.private_status.value) || !control ||
      !session.this_device || section.auto_attempted || section.change) {
    return;
  }
  // A device that belongs to a user passes whatever its role; one without a user must be an admin.
  if (!session.this_device->user && session.this_device->role != proto::MemberRole::Admin) {
    return;
  }
  if (context.state.preferences.prefs.private_network == control) {
    return;
  }
  const ip::ServiceStatus* status = answered_status(section);
  if (status != nullptr && status->control) {
    // The service serves another network: moving it is the person's choice.
    return;
  }
  // Past the checks above, a null status means not set up or failed and leads to HelperOnly, while
  // an answered status has no control yet and leads to SkipSetUp.
  section.auto_attempted = true;
  start_private_network_change(section, context, true,
                               status == nullptr ? NetworkSetUpMode{HelperOnly{}}
                                                 : NetworkSetUpMode{SkipSetUp{}});
  // Must follow the call, because start_private_network_change clears this flag.
  section.auto_running = true;
}

} // namespace

PrivateNetworkServices standard_private_network_services() {
  return PrivateNetworkServices{
      .load = [] { return load_service_view(NetworkServicePlace{}); },
      .change =
          [](NetworkSetUpMode mode, std::optional<TurnOnSession> session) {
            return change_private_network(std::move(mode), std::move(session));
          },
      .ask = network_service_asker(NetworkServicePlace{}),
      .helper_program = [] { return sibling_program_path(NETWORK_HELPER_PROGRAM_NAME); },
  };
}

void start_private_network_change(PrivateSection& section, PageContext& context, bool on,
                                  NetworkSetUpMode mode) {
  std::optional<TurnOnSession> session;
  if (on) {
    const SessionState& state = context.state.session;
    // Turning on needs the control, this device and a way to create an invite. If one is missing,
    // the error is set and a change already in the slot stays. Turning off passes an empty session
    // and needs none of them.
    if (!state.control_id || !state.this_device || !context.create_invite) {
      section.error = std::string(NOT_CONNECTED_NOW);
      return;
    }
    session = TurnOnSession{*state.control_id, state.this_device->user, state.this_device->role,
                            *context.create_invite};
  }
  section.error.reset();
  const ActionRunner runner = runner_of(context);
  replace_action(section.change,
                 start_action(runner.executor,
                              section.services.change(std::move(mode), std::move(session)),
                              runner.repaint));
  section.change_direction = on ? PrivateChange::TurningOn : PrivateChange::TurningOff;
  // A change that the person starts is theirs, even over one that the app started.
  section.auto_running = false;
}

// The old report stays on show until take_report_change finds the answer in a later pass.
void start_names_change(PrivateSection& section, PageContext& context, bool on) {
  const ActionRunner runner = runner_of(context);
  replace_typed_action(
      section.names_change,
      start_typed_action(runner.executor,
                         names_or_subnets<ip::NamesReport>(section.services.ask,
                                                           Request{Request::SetNetworkNames{on}}),
                         runner.repaint));
}

void start_subnets_change(PrivateSection& section, PageContext& context, bool on) {
  const ActionRunner runner = runner_of(context);
  replace_typed_action(
      section.subnets_change,
      start_typed_action(runner.executor,
                         names_or_subnets<ip::SubnetsReport>(section.services.ask,
                                                             Request{Request::SetSubnets{on}}),
                         runner.repaint));
}

void start_exit_change(PrivateSection& section, PageContext& context, Request request) {
  const ActionRunner runner = runner_of(context);
  replace_typed_action(section.exit_change,
                       start_typed_action(runner.executor,
                                          exit_change(section.services.ask, std::move(request)),
                                          runner.repaint));
}

std::chrono::steady_clock::duration
keep_private_network_current(PrivateSection& section, PageContext& context,
                             std::chrono::steady_clock::time_point now) {
  // Changes come before take_loaded: a finished one resets the loader, so a view read before the
  // change is gone by the time loads are taken.
  take_on_off_outcome(section, context, now);
  take_report_change(section.names_change, section.names, section, context, now);
  take_report_change(section.subnets_change, section.subnets, section, context, now);
  take_exit_outcome(section, context, now);
  // A pending choice waits while an exit change is in the slot. The exchange empties the pending
  // place before the start, so the choice is sent once.
  if (!section.exit_change && section.pending_exit_choice) {
    std::string choice = *std::exchange(section.pending_exit_choice, std::nullopt);
    start_exit_change(section, context, Request{Request::SetExit{std::move(choice)}});
  }
  take_loaded(section);
  context.state.private_network_here = private_network_here_of(section.private_status);
  const std::chrono::seconds period = refresh_period(section, now);
  // last_load is the start of a load, not its end. With a period of 5 seconds, a load begun at
  // second 10 allows the next at 15, or later if the loader is still occupied. No load starts
  // while an on or off change is in its slot.
  if (!section.change && !section.loader &&
      (!section.last_load ||
       std::chrono::floor<std::chrono::seconds>(now - *section.last_load) >= period)) {
    section.last_load = now;
    const ActionRunner runner = runner_of(context);
    section.loader = start_typed_action(runner.executor, section.services.load(), runner.repaint);
  }
  if (!remember_choice_made_elsewhere(section, context)) {
    turn_on_by_itself(section, context);
  }
  return period;
}

} // namespace quorvel::desktop
