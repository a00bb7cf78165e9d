/*
 * Changes a machine's tags, removes a machine and creates join tickets for new ones, each as a
 * coroutine that yields either a finished text or the first error met. Tag changes are tried as a
 * signed change of the rules first and go to the control plane as a plain request only when that
 * try yields no value. Removal leaves the whole exchange to the mesh call.
 */
#include "quorvel/desktop/admin_actions/machine_changes.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/rules/client/device_removal.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::string>>
set_machine_tags(mesh::RulesAsker asker, crypto::EndpointId id, std::vector<std::string> added,
                 std::vector<std::string> removed, std::string label) {
  const std::string device = id.to_string();
  // The step refers to locals of this coroutine, which stay alive in its frame while the signed
  // change is awaited.
  std::function<base::Result<proto::Device>(mesh::RulesDraft&)> step =
      [&device, &added, &removed](mesh::RulesDraft& draft) {
        return mesh::set_tags_in_draft(draft, device, added, removed);
      };
  auto changing = mesh::run_signed_change(asker, ADMIN_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<proto::Device>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  // Two layers: an error has already ended the action above, while success with an empty optional
  // means no signed change was made, so the control plane is asked.
  if (!*changed) {
    // The tag lists may be moved only here, because the step read them by reference until the
    // signed try was over.
    proto::ControlRequest request{
        proto::ControlRequest::SetTags{device, std::move(added), std::move(removed)}};
    auto asking =
        mesh::request_once(asker.node, asker.control, ADMIN_ACTION_LIMIT, std::move(request));
    base::Result<proto::ControlReply> reply = co_await std::move(asking);
    if (!reply) {
      co_return std::move(reply.error());
    }
    if (auto tagged = mesh::reply_of_kind<proto::ControlReply::Tagged>(std::move(*reply));
        !tagged) {
      co_return std::move(tagged.error());
    }
  }
  co_return fmt::format(fmt::runtime(TAGS_SAVED), label);
}

// The removed device in the reply serves only as proof of success; the text is built from the
// caller's label.
asio::awaitable<base::Result<std::string>>
remove_machine(mesh::RulesAsker asker, crypto::EndpointId id, std::string label) {
  auto removing =
      mesh::remove_device_as_admin(id.to_string(), std::move(asker), ADMIN_ACTION_LIMIT);
  base::Result<proto::Device> removed = co_await std::move(removing);
  if (!removed) {
    co_return std::move(removed.error());
  }
  co_return fmt::format(fmt::runtime(REMOVED_FROM_NETWORK), label);
}

// The ticket names no owner and admits an agent with the plain member role; only reusability is
// left to the caller.
mesh::InviteRequest machine_ticket_terms(bool reusable) {
  return mesh::InviteRequest{.owner = std::nullopt,
                             .kind = proto::DeviceKind::Agent,
                             .role = proto::MemberRole::Member,
                             .reusable = reusable,
                             .validity_secs = MACHINE_TICKET_SECS};
}

asio::awaitable<base::Result<std::string>> create_machine_ticket(mesh::CreateInvite create_invite,
                                                                 bool reusable) {
  auto creating =
      create_invite(machine_ticket_terms(reusable), std::chrono::milliseconds(ADMIN_ACTION_LIMIT));
  base::Result<mesh::IssuedTicket> issued = co_await std::move(creating);
  if (!issued) {
    co_return std::move(issued.error());
  }
  // An issued ticket is not yet the result: encoding it as text can fail too, and that error gets
  // its own context to set it apart from a failed issue.
  base::Result<std::string> text = mesh::encode_join_ticket(issued->ticket);
  if (!text) {
    co_return std::move(text.error()).context("{}", ENCODING_TICKET);
  }
  co_return std::move(*text);
}

} // namespace quorvel::desktop
