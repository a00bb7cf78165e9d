/*
 * Changes network settings that are split between the signed rules and the control plane. A change
 * that touches a signed field runs through a signed draft first, and the rest is then sent to the
 * control plane; a change that touches none goes there once the rules are current. Either way the
 * signed values, where this device can read them, are laid over the control plane's answer, so the
 * caller sees what the rules say.
 */
#include "quorvel/mesh/rules/client/settings_change.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"

#include "quorvel/base/saturating.h"

#include "rules/refusal.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

SignedSettings signed_settings_of(const Document& document) {
  return {document.settings, document.reports};
}

// The signed settings as a draft of the next version holds them, for an admin's device that
// has the people list; none for every other device, and when the rules are not signed.
base::Result<std::optional<SignedSettings>> read_signed_settings(const Known* rules,
                                                                 const proto::EndpointId& device) {
  if (rules == nullptr || !rules->directory) {
    return std::nullopt;
  }
  const auto& signers = rules->newest().header.signers;
  if (std::find(signers.begin(), signers.end(), device) == signers.end()) {
    return std::nullopt;
  }
  base::Result<RulesDraft> draft = begin_rules_draft(*rules, device, base::unix_time_ms());
  if (!draft) {
    return std::move(draft.error());
  }
  return signed_settings_of(draft->document);
}

// The signed values win over those in the control plane's answer; the other fields stay as
// answered.
NetworkSettings with_signed(NetworkSettings settings, const SignedSettings& signed_settings) {
  settings.approve_devices = signed_settings.settings.approve_devices;
  settings.max_device_age_secs = signed_settings.settings.max_device_age_secs;
  settings.reports = signed_settings.reports;
  return settings;
}

// Clears the same four fields that `touches_signed_settings` looks for. The two lists must stay
// alike, or a signed field would also be sent to the control plane.
proto::SettingsChange without_signed(proto::SettingsChange change) {
  change.max_device_age_secs.reset();
  change.approve_devices.reset();
  change.reports.reset();
  change.reports_log.reset();
  return change;
}

asio::awaitable<base::Result<NetworkSettings>>
change_at_control(proto::SettingsChange change, const RulesAsker& asker,
                  base::Clock::duration limit, std::optional<SignedSettings> signed_settings) {
  auto changing =
      change_network_settings(ControlTarget{asker.node, asker.control, limit}, std::move(change));
  base::Result<NetworkSettings> settings = co_await std::move(changing);
  // Errors pass through as they are, and so do settings with no signed values to lay over them.
  if (!settings || !signed_settings) {
    co_return settings;
  }
  co_return with_signed(std::move(*settings), *signed_settings);
}

} // namespace

// Looks at whether a field is present, not at its value: switching reports off or setting an age
// limit of 0 is a signed change too.
bool touches_signed_settings(const proto::SettingsChange& change) {
  return change.max_device_age_secs || change.approve_devices || change.reports ||
         change.reports_log;
}

// Serves as the step of a signed change. Both checks come before the first write, so a refused
// limit leaves the draft as it was. The result is read back from the draft after the writes and
// therefore includes signed fields that the change did not mention.
base::Result<SignedSettings> check_device_age_limit(RulesDraft& draft,
                                                    const proto::SettingsChange& change) {
  Document& document = draft.document;
  // A limit of 0 skips both checks but is still written below.
  if (change.max_device_age_secs && *change.max_device_age_secs != 0) {
    const std::uint64_t limit_secs = *change.max_device_age_secs;
    if (limit_secs < MIN_DEVICE_AGE_LIMIT_SECS) {
      return detail::typed_refusal(DEVICE_AGE_LIMIT_TOO_SHORT);
    }
    // Finds the device that makes the draft, so that it cannot set a limit which it has itself
    // outlived.
    const auto own = std::find_if(document.devices.begin(), document.devices.end(),
                                  [&](const Member& member) { return member.id == draft.by; });
    // A device missing from the document counts as renewed at time 0.
    const std::uint64_t renewed_ms = own == document.devices.end() ? 0 : own->renewed_ms;
    // Seconds become milliseconds here: renewed_ms 1,000,000 with limit_secs 3,600 ends at
    // 1,000,000 + 3,600,000 = 4,600,000, and a draft timed exactly then is already too old.
    // Saturating arithmetic holds a huge limit at the largest value, where wrapping round would
    // give an early end.
    const std::uint64_t ends_ms =
        base::saturating_add(renewed_ms, base::saturating_mul(limit_secs, std::uint64_t{1000}));
    if (draft.time_ms >= ends_ms) {
      return detail::typed_refusal(DEVICE_TOO_OLD_FOR_LIMIT);
    }
  }
  if (change.max_device_age_secs) {
    document.settings.max_device_age_secs = *change.max_device_age_secs;
  }
  if (change.approve_devices) {
    document.settings.approve_devices = *change.approve_devices;
  }
  if (change.reports) {
    document.reports.on = *change.reports;
  }
  if (change.reports_log) {
    document.reports.log = *change.reports_log;
  }
  return signed_settings_of(document);
}

asio::awaitable<base::Result<NetworkSettings>>
change_settings_as_admin(proto::SettingsChange change, RulesAsker asker,
                         base::Clock::duration limit) {
  if (!touches_signed_settings(change)) {
    // The signed values laid over the answer come from these rules, so they are brought up to date
    // first. A failure ends the call before the control plane is asked to change anything.
    auto ensuring = ensure_rules_current(asker, limit);
    base::Result<std::shared_ptr<const Known>> current = co_await std::move(ensuring);
    if (!current) {
      co_return std::move(current.error());
    }
    base::Result<std::optional<SignedSettings>> signed_settings =
        read_signed_settings(current->get(), asker.node.endpoint.id());
    if (!signed_settings) {
      co_return std::move(signed_settings.error());
    }
    auto changing = change_at_control(std::move(change), asker, limit, *signed_settings);
    co_return co_await std::move(changing);
  }

  // The step keeps its own copy of `change`, because a signed change may run it once per attempt
  // and the original is still needed for the control plane afterwards.
  std::function<base::Result<SignedSettings>(RulesDraft&)> step = [change](RulesDraft& draft) {
    return check_device_age_limit(draft, change);
  };
  auto signing = run_signed_change(asker, limit, std::move(step));
  base::Result<std::optional<SignedSettings>> signed_settings = co_await std::move(signing);
  if (!signed_settings) {
    co_return std::move(signed_settings.error());
  }
  if (!*signed_settings) {
    // Without signed rules the control plane keeps every field.
    auto changing = change_at_control(std::move(change), asker, limit, std::nullopt);
    co_return co_await std::move(changing);
  }
  // Sent only after the signing step has succeeded. What is left may be a change of nothing, which
  // is still sent because its answer supplies the rest of the settings to return.
  auto changing =
      change_at_control(without_signed(std::move(change)), asker, limit, *signed_settings);
  co_return co_await std::move(changing);
}

} // namespace quorvel::mesh
