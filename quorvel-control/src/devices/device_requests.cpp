/*
 * Answers an admin device's requests to remove, approve or tag a device and to add or remove an
 * access rule. Each handler checks the caller first, then builds two callables: the change to the
 * store and the words that describe its result. `commit_device_change` runs both as one recorded
 * change and announces it. A handler logs and replies only once that has succeeded; an error from
 * the check or the commit is passed on as it is.
 */
#include "quorvel/control/devices/device_requests.h"

#include "server/admin_support.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ascii_text.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

// "+web -old": the tags to add, then the tags to remove, each in the request's order.
std::string tag_changes(const proto::ControlRequest::SetTags& tags) {
  std::vector<std::string> words;
  for (const std::string& tag : tags.add) {
    words.push_back("+" + tag);
  }
  for (const std::string& tag : tags.remove) {
    words.push_back("-" + tag);
  }
  // With nothing to add or remove the join gives an empty string.
  return fmt::format("{}", fmt::join(words, " "));
}

// Runs `change(Store&)` with its record in the caller's network, worded by `words` from what
// it gives, and announces the network once both are stored.
template <class Change, class Words>
auto commit_device_change(const DeviceRequestParts& parts, const DeviceRow& caller, Change change,
                          Words words) {
  // The record's network and device come from the caller's checked row and not from the request,
  // so a handler cannot file a record under another network.
  auto recorded =
      with_one_record(caller.network, caller.device, std::move(change), std::move(words));
  return commit_recorded_and_announce(parts.store, parts.clock, parts.identity, parts.live,
                                      std::move(recorded));
}

} // namespace

asio::awaitable<Answer> answer_remove_device(DeviceRequestParts parts, crypto::EndpointId peer,
                                             proto::ControlRequest request) {
  // The row that this check gives supplies the network for the change below; the request itself
  // has no say in which network is touched.
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // The self check and the store both get this trimmed text, so they judge the same target.
  const std::string target(
      proto::trim_white_space(std::get<proto::ControlRequest::RemoveDevice>(request.value).device));
  // Refused before any store work, whether the caller gave its own name or its own id. The name
  // must match exactly, while the letters of the id match in either case.
  if (target == caller->device.name ||
      base::ascii_equal_ignoring_case(target, caller->device.id.to_string())) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid, std::string(ADMIN_CANNOT_REMOVE_ITSELF)));
  }
  // Holds copies of all it needs apart from the store it is handed, so it does not depend on the
  // request or on the caller's row. The time is read here, before the change is committed.
  auto remove = [network = caller->network, target, now = now_ms(parts.clock)](Store& store) {
    return remove_device(store, network, target, now);
  };
  // Worded from the device that the store gives back, so the record carries its stored name even
  // when the request named it by id.
  auto words = [](const RemovedDevice& removed) {
    return fmt::format(fmt::runtime(DEVICE_REMOVED), removed.device.name,
                       removal_note(removed.with));
  };
  base::Result<RemovedDevice> removed =
      co_await commit_device_change(parts, *caller, std::move(remove), std::move(words));
  if (!removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  // Must read the name before the next line moves the device into the reply.
  log_change(DEVICE_REMOVED_LOG, *caller, removed->device.name);
  co_return proto::ControlReply{proto::ControlReply::Removed{std::move(removed->device)}};
}

asio::awaitable<Answer> answer_approve_device(DeviceRequestParts parts, crypto::EndpointId peer,
                                              proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // Shares ownership of the live network, because the change reads it when it runs and not here.
  auto approve = [live = parts.live, network = caller->network,
                  target = std::get<proto::ControlRequest::ApproveDevice>(request.value).device,
                  now = now_ms(parts.clock)](Store& store) -> base::Result<proto::Device> {
    base::Result<proto::Device> device = approve_device(store, network, target, now);
    // The reply should show the device's live state too, so it is filled in while the change still
    // runs. The helper takes a whole row, hence the temporary one with its last field left empty;
    // only its device is moved back.
    if (device) {
      DeviceRow row{*device, network, {}};
      fill_device_live_state_locked(*live, row);
      *device = std::move(row.device);
    }
    return device;
  };
  // A device without a user gets an empty string in the owner's place.
  auto words = [](const proto::Device& device) {
    const std::string owner =
        device.user ? fmt::format(fmt::runtime(DEVICE_APPROVED_OWNER), *device.user) : "";
    return fmt::format(fmt::runtime(DEVICE_APPROVED), device.name, owner);
  };
  base::Result<proto::Device> device =
      co_await commit_device_change(parts, *caller, std::move(approve), std::move(words));
  if (!device) {
    co_return std::unexpected(std::move(device.error()));
  }
  log_change(DEVICE_APPROVED_LOG, *caller, device->name);
  co_return proto::ControlReply{proto::ControlReply::Approved{std::move(*device)}};
}

asio::awaitable<Answer> answer_set_tags(DeviceRequestParts parts, crypto::EndpointId peer,
                                        proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto tags = std::get<proto::ControlRequest::SetTags>(std::move(request.value));
  // Has to be built before the next statement moves the tags into the change.
  const std::string changes = tag_changes(tags);
  auto change = [live = parts.live, network = caller->network, tags = std::move(tags),
                 now = now_ms(parts.clock)](Store& store) -> base::Result<proto::Device> {
    base::Result<proto::Device> device =
        set_device_tags(store, network, tags.device, tags.add, tags.remove, now);
    if (device) {
      DeviceRow row{*device, network, {}};
      fill_device_live_state_locked(*live, row);
      *device = std::move(row.device);
    }
    return device;
  };
  // Lists what the request asked for and not the tags that the device ends up with: adding web and
  // removing old is recorded as "+web -old".
  auto words = [changes](const proto::Device& device) {
    return fmt::format(fmt::runtime(TAGS_CHANGED), device.name, changes);
  };
  base::Result<proto::Device> device =
      co_await commit_device_change(parts, *caller, std::move(change), std::move(words));
  if (!device) {
    co_return std::unexpected(std::move(device.error()));
  }
  log_change(TAGS_CHANGED_LOG, *caller, device->name);
  co_return proto::ControlReply{proto::ControlReply::Tagged{std::move(*device)}};
}

asio::awaitable<Answer> answer_add_rule(DeviceRequestParts parts, crypto::EndpointId peer,
                                        proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // Captures just the network and the requested rule; unlike approval and tagging, the result has
  // no live state to fill in.
  auto add = [network = caller->network,
              spec = std::get<proto::ControlRequest::AddRule>(request.value).spec](Store& store) {
    return add_rule(store, network, spec);
  };
  // The id comes from the stored rule, as the request supplies only the rule's content. The record
  // thus names the id that a later removal has to give.
  auto words = [](const proto::Rule& rule) {
    return fmt::format(fmt::runtime(RULE_ADDED), rule.id, mesh::access_rule_text(rule.spec));
  };
  base::Result<proto::Rule> rule =
      co_await commit_device_change(parts, *caller, std::move(add), std::move(words));
  if (!rule) {
    co_return std::unexpected(std::move(rule.error()));
  }
  log_change(RULE_ADDED_LOG, *caller, mesh::access_rule_text(rule->spec));
  co_return proto::ControlReply{proto::ControlReply::RuleAdded{std::move(*rule)}};
}

asio::awaitable<Answer> answer_remove_rule(DeviceRequestParts parts, crypto::EndpointId peer,
                                           proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  // Only an id is taken from the request, and it is applied within the caller's network.
  auto remove = [network = caller->network,
                 id = std::get<proto::ControlRequest::RemoveRule>(request.value).id](Store& store) {
    return remove_rule(store, network, id);
  };
  // The text comes from the rule that the store hands back on removing it, so the record still
  // says what the rule allowed and not just its number.
  auto words = [](const proto::Rule& rule) {
    return fmt::format(fmt::runtime(RULE_REMOVED), rule.id, mesh::access_rule_text(rule.spec));
  };
  base::Result<proto::Rule> rule =
      co_await commit_device_change(parts, *caller, std::move(remove), std::move(words));
  if (!rule) {
    co_return std::unexpected(std::move(rule.error()));
  }
  // The text is made while the rule is still whole; the reply below takes it over.
  log_change(RULE_REMOVED_LOG, *caller, mesh::access_rule_text(rule->spec));
  co_return proto::ControlReply{proto::ControlReply::RuleRemoved{std::move(*rule)}};
}

// Words what went away together with a device, as the tail of the removal's record. Access rule 3
// and port rule 7 with no join keys give one note listing "#3 (...), #7 (...)"; if nothing went
// along, the result is empty.
std::string removal_note(const RemovedWith& removed) {
  std::vector<std::string> rules;
  for (const proto::Rule& rule : removed.rules) {
    rules.push_back(fmt::format("#{} ({})", rule.id, mesh::access_rule_text(rule.spec)));
  }
  // Port rules join the same list after the access rules, so both kinds share one sentence.
  for (const proto::PortRule& rule : removed.port_rules) {
    rules.push_back(fmt::format("#{} ({})", rule.id, mesh::port_rule_text(rule.spec)));
  }
  std::string note;
  if (!rules.empty()) {
    note += fmt::format(fmt::runtime(REMOVED_RULES_NOTE), fmt::join(rules, ", "));
  }
  // A count of zero leaves the sentence about keys out altogether.
  if (removed.join_keys > 0) {
    note += fmt::format(fmt::runtime(DELETED_KEYS_NOTE), removed.join_keys);
  }
  return note;
}

} // namespace quorvel::control
