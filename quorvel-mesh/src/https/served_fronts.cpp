/*
 * Saves or removes the fronts that a machine serves, as a change of the signed rules. Each public
 * coroutine wraps an edit of the draft in a callback and hands it to the shared routine for signed
 * changes. A front is identified by its machine and optional name, so saving under the same pair
 * replaces the earlier entry. The front itself is checked before any change begins, while checks
 * that need the rules run inside the callback.
 */
#include "quorvel/mesh/https/served_fronts.h"

#include "quorvel/mesh/https/authority_keeper.h"
#include "quorvel/mesh/https/https_names.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/https_fronts.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

// The machine called `name` in the draft, or the refusal for its absence or for a client device.
base::Result<proto::EndpointId> served_machine_of(const RulesDraft& draft, std::string_view name) {
  // The search goes by name, but the id is returned and stored in the front, so a front stays with
  // its machine if the machine is renamed.
  const auto& devices = draft.document.devices;
  const auto member = std::ranges::find(devices, name, &Member::name);
  if (member == devices.end()) {
    return base::Error(fmt::format(fmt::runtime(NO_MACHINE_CALLED), name),
                       base::ErrorKind::NotFound);
  }
  if (member->place != proto::Place::Machine) {
    return base::Error(fmt::format(fmt::runtime(DEVICE_SERVES_NOTHING), name),
                       base::ErrorKind::InvalidInput);
  }
  return member->id;
}

// Two absent names compare equal, so a machine's nameless front is replaced by another nameless
// one and can stand beside its named fronts.
bool is_served_under(const MachineFront& entry, const proto::EndpointId& machine,
                     const std::optional<std::string>& name) {
  return entry.machine == machine && entry.front.name == name;
}

base::Result<void> serve_front_in_draft(RulesDraft& draft, std::string_view machine_name,
                                        const proto::Front& front) {
  base::Result<proto::EndpointId> machine = served_machine_of(draft, machine_name);
  if (!machine) {
    return std::move(machine.error());
  }
  if (front.name) {
    // The names are taken at the draft's own time, so a name under an old domain that has ended by
    // then is refused.
    const std::vector<std::string> own = machine_own_names(draft.document, *machine, draft.time_ms);
    if (std::ranges::find(own, *front.name) == own.end()) {
      return base::Error(
          fmt::format(fmt::runtime(NAME_DOES_NOT_LEAD_TO_MACHINE), *front.name, machine_name),
          base::ErrorKind::InvalidInput);
    }
  }
  MachineFront entry{*machine, front};
  auto& fronts = draft.document.fronts;
  // The same front saved again stays where it is, so that the draft equals the current version
  // and nothing is signed; moving it to the end would make a new version that changes nothing.
  if (std::ranges::find(fronts, entry) == fronts.end()) {
    // Reached only when the entry is new or differs. If a machine serves name a with one target
    // and a is saved with another, the old entry goes and the new one is added at the end.
    std::erase_if(fronts, [&](const MachineFront& held) {
      return is_served_under(held, *machine, front.name);
    });
    fronts.push_back(std::move(entry));
  }
  // The check covers the whole list after the edit, not just the new entry, and its failure
  // becomes the failure of the callback.
  return check_https_fronts(fronts);
}

// An unknown machine is an error, but a front that is not there is not: the result is then false
// and the draft is unchanged.
base::Result<bool> stop_front_in_draft(RulesDraft& draft, std::string_view machine_name,
                                       const std::optional<std::string>& name) {
  base::Result<proto::EndpointId> machine = served_machine_of(draft, machine_name);
  if (!machine) {
    return std::move(machine.error());
  }
  const std::size_t removed = std::erase_if(draft.document.fronts, [&](const MachineFront& held) {
    return is_served_under(held, *machine, name);
  });
  return removed > 0;
}

} // namespace

asio::awaitable<base::Result<void>> serve_front_on_machine(RulesAsker asker, std::string machine,
                                                           proto::Front front,
                                                           base::Clock::duration limit) {
  base::Result<FrontTarget> target = check_front(front);
  if (!target) {
    co_return std::move(target.error());
  }
  // A target given as a host and port is refused on this path, before the rules are asked for.
  if (std::holds_alternative<FrontTarget::HostAndPort>(target->value)) {
    co_return base::Error(std::string(ADMINS_CHOOSE_NO_TARGET_NAME), base::ErrorKind::InvalidInput);
  }
  // The callback refers to this coroutine's parameters, which live in its frame, so the change
  // must be awaited here and not handed on. It reads them without moving from them, so running it
  // again on another draft would make the same edit.
  std::function<base::Result<bool>(RulesDraft&)> serve = [&](RulesDraft& draft) {
    base::Result<void> served = serve_front_in_draft(draft, machine, front);
    if (!served) {
      return base::Result<bool>(std::move(served.error()));
    }
    return base::Result<bool>(true);
  };
  auto changing = run_change_of_signed_part<bool>(std::move(asker), limit, std::move(serve),
                                                  HTTPS_NEEDS_SIGNED_RULES);
  base::Result<bool> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  co_return base::ok();
}

asio::awaitable<base::Result<bool>> stop_front_on_machine(RulesAsker asker, std::string machine,
                                                          std::optional<std::string> name,
                                                          base::Clock::duration limit) {
  // The captures by reference need the same care as when serving: `machine` and `name` must live
  // until the change has been awaited.
  std::function<base::Result<bool>(RulesDraft&)> stop = [&](RulesDraft& draft) {
    return stop_front_in_draft(draft, machine, name);
  };
  auto changing = run_change_of_signed_part<bool>(std::move(asker), limit, std::move(stop),
                                                  HTTPS_NEEDS_SIGNED_RULES);
  // The callback's bool is passed through, so the caller can tell a removed front from one that
  // was not there.
  co_return co_await std::move(changing);
}

} // namespace quorvel::mesh
