/*
 * Removes a device named by its key or its name, choosing between three ways. Without signed rules
 * the control plane is asked to do it. With them, a device that only waits to be let in is refused
 * over the trust protocol, and a member is taken out by a signed change. If that change succeeds
 * but names no removed device, the request goes to the control plane after all.
 */
#include "quorvel/mesh/rules/client/device_removal.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/typed_text.h"

#include "rules/refusal.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// Whether the signed rules count a device named by `text` as a member now.
bool names_a_member(const Known& rules, std::string_view text) {
  // The key is compared in lower case, while a name must match in its exact case once the white
  // space around it is trimmed.
  const std::string_view trimmed = proto::trim_white_space(text);
  const std::string key = proto::to_lower_text(trimmed);
  const std::vector<Member> members = sort_claims_into_members(rules, base::unix_time_ms());
  return std::any_of(members.begin(), members.end(), [&](const Member& member) {
    return member.name == trimmed || member.id.to_string() == key;
  });
}

asio::awaitable<base::Result<proto::Device>> remove_by_control(std::string text, RulesAsker asker,
                                                               base::Clock::duration limit) {
  proto::ControlRequest request{proto::ControlRequest::RemoveDevice{std::move(text)}};
  auto asking = request_once(asker.node, asker.control, limit, std::move(request));
  base::Result<proto::ControlReply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // A reply of another kind than Removed becomes an error here.
  base::Result<proto::ControlReply::Removed> removed =
      reply_of_kind<proto::ControlReply::Removed>(std::move(*reply));
  if (!removed) {
    co_return std::move(removed.error());
  }
  co_return std::move(removed->device);
}

} // namespace

base::Result<std::optional<proto::Waiting>>
find_waiting_device(std::span<const proto::Waiting> waiting, std::string_view text) {
  // The whole list is searched by key before any name is looked at, so a device's key wins even
  // when another device bears that text as its name. A name shared by two waiting devices is
  // refused rather than settled by list order. No match is a success with an empty optional, which
  // callers must tell apart from an error.
  const std::string_view trimmed = proto::trim_white_space(text);
  const std::string key = proto::to_lower_text(trimmed);
  const auto by_key =
      std::find_if(waiting.begin(), waiting.end(),
                   [&](const proto::Waiting& device) { return device.id.to_string() == key; });
  if (by_key != waiting.end()) {
    return *by_key;
  }
  std::optional<proto::Waiting> named;
  for (const proto::Waiting& device : waiting) {
    if (device.name != trimmed) {
      continue;
    }
    if (named) {
      return detail::typed_refusal(SEVERAL_DEVICES_WAIT, trimmed);
    }
    named = device;
  }
  return named;
}

// Builds the entry to show for a device that has none in the rules yet, which is why the role is
// plain Member and the status Pending.
proto::Device waiting_device_entry(const proto::Waiting& waiting) {
  proto::Device device;
  device.id = waiting.id;
  device.name = waiting.name;
  device.kind =
      waiting.place == proto::Place::Machine ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
  device.role = proto::MemberRole::Member;
  device.info = waiting.info;
  device.user = waiting.email;
  device.status = proto::DeviceStatus::Pending;
  return device;
}

asio::awaitable<base::Result<proto::Device>>
remove_device_as_admin(std::string text, RulesAsker asker, base::Clock::duration limit) {
  auto ensuring = ensure_rules_current(asker, limit);
  base::Result<std::shared_ptr<const Known>> current = co_await std::move(ensuring);
  if (!current) {
    co_return std::move(current.error());
  }
  // A successful result can still hold a null pointer, which means there are no signed rules to
  // change.
  if (!*current) {
    auto removing = remove_by_control(std::move(text), std::move(asker), limit);
    co_return co_await std::move(removing);
  }

  // Members are checked first, so when a member and a waiting device share a name, the member is
  // the one removed.
  if (!names_a_member(**current, text)) {
    const auto waiting = asker.keeper->state()->waiting;
    base::Result<std::optional<proto::Waiting>> found = find_waiting_device(*waiting, text);
    if (!found) {
      co_return std::move(found.error());
    }
    // A device that asks again is in the rules already; only a signed change takes it out.
    if (*found && !(*found)->again) {
      // Refusing a waiting device needs no new signed version, so this path returns before any
      // draft is made.
      proto::TrustRequest request{proto::TrustRequest::Refuse{(*found)->id}};
      auto refusing = ask_rules_over_trust(asker.node, asker.control, std::move(request), limit);
      base::Result<proto::TrustReply> refused = co_await std::move(refusing);
      if (!refused) {
        co_return std::move(refused.error());
      }
      co_return waiting_device_entry(**found);
    }
  }

  // The step keeps its own copy of `text`, because the original is still needed for the request to
  // the control plane at the end.
  std::function<base::Result<proto::Device>(RulesDraft&)> step = [text](RulesDraft& draft) {
    return remove_device_in_draft(draft, text);
  };
  auto changing = run_signed_change(asker, limit, std::move(step));
  base::Result<std::optional<proto::Device>> removed = co_await std::move(changing);
  if (!removed) {
    co_return std::move(removed.error());
  }
  if (*removed) {
    co_return std::move(**removed);
  }
  auto removing = remove_by_control(std::move(text), std::move(asker), limit);
  co_return co_await std::move(removing);
}

} // namespace quorvel::mesh
