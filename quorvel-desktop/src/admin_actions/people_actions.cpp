/*
 * Invites people and their computers, changes roles and removes people or devices. Where a signed
 * change of the rules applies, a step edits a draft and its value comes back in an optional; an
 * empty optional sends the same wish to the control plane instead. An error at either stage ends
 * the action and is returned. create_invite chooses between a further computer for a known person
 * and a wholly new person, and both paths end in ticket text.
 */
#include "quorvel/desktop/admin_actions/people_actions.h"

#include "quorvel/desktop/admin_actions/admin_action.h"
#include "quorvel/desktop/kit/sentences.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/device_removal.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_ticket.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/trust_control_client.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/crypto/random.h"
#include "quorvel/crypto/secret.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

std::string_view role_words(proto::MemberRole role) {
  switch (role) {
  case proto::MemberRole::Admin:
    return AN_ADMIN;
  case proto::MemberRole::Member:
    return A_MEMBER;
  }
  // Reached only by a value outside the enumerators; it is worded as the lesser role.
  return A_MEMBER;
}

// An empty list gets the sentence without devices, so no text ends in an empty enumeration.
std::string removed_person_text(std::string_view label, const std::vector<std::string>& devices) {
  if (devices.empty()) {
    return fmt::format(fmt::runtime(PERSON_REMOVED), label);
  }
  return fmt::format(fmt::runtime(PERSON_REMOVED_WITH), label, kit::join_with_and(devices));
}

std::vector<std::string> names_of_devices(const std::vector<proto::Device>& devices) {
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const proto::Device& device : devices) {
    names.push_back(device.name);
  }
  return names;
}

// One more computer of a person who is there already: the ticket maker of the other features
// that invite, with this device's keeper and keys.
asio::awaitable<base::Result<std::string>>
invite_device_of(mesh::RulesAsker asker, const proto::User& person, const PersonInvite& terms) {
  base::Result<mesh::SigningKeys> keys = mesh::device_signing_keys(*asker.key);
  if (!keys) {
    co_return std::move(keys.error());
  }
  mesh::InviteRequest request;
  request.owner = person.email;
  request.kind = proto::DeviceKind::Client;
  // The role comes from the invitation's terms, not from the person's entry.
  request.role = terms.role;
  request.reusable = false;
  request.validity_secs = terms.validity_secs;
  // The keeper is copied and the clock looked up before asker is moved into the client; after that
  // move asker must not be read.
  std::shared_ptr<mesh::RulesKeeper> keeper = asker.keeper;
  base::Clock& clock = *asker.node.runtime.clock;
  mesh::TrustControlClient client(std::move(asker));
  // The session is built from keys, keeper, client and clock, which this frame holds until the
  // await below is over.
  auto inviting = mesh::create_invite_in_rules(
      std::move(request), std::chrono::duration_cast<std::chrono::milliseconds>(ADMIN_ACTION_LIMIT),
      mesh::InviteSession{*keeper, *keys, client, clock});
  base::Result<mesh::IssuedTicket> issued = co_await std::move(inviting);
  if (!issued) {
    co_return std::move(issued.error());
  }
  co_return mesh::encode_join_ticket(issued->ticket);
}

// A new person and the invitation of their first computer, in one signed version where the
// rules are signed, else by the control plane's `AddUser`.
asio::awaitable<base::Result<std::string>> invite_new_person(mesh::RulesAsker asker,
                                                             const PersonInvite& terms) {
  // The secret is made before the step because it is needed twice: the draft gets it with the
  // invite, and the join ticket is later made from the same bytes. With two different secrets,
  // ticket and invite would not match.
  crypto::SecretBytes<32> secret;
  crypto::random_bytes(secret.span());
  proto::Bytes32 secret_bytes;
  std::copy(secret.span().begin(), secret.span().end(), secret_bytes.begin());

  std::function<base::Result<bool>(mesh::RulesDraft&)> step =
      [&terms, &secret_bytes](mesh::RulesDraft& draft) -> base::Result<bool> {
    base::Result<proto::User> added =
        mesh::add_person_to_draft(draft, terms.email, terms.name, terms.role);
    if (!added) {
      return std::move(added.error());
    }
    mesh::InviteRequest request;
    // The owner is the email as the draft returned it for the added person, not the text typed
    // into the terms.
    request.owner = added->email;
    request.kind = proto::DeviceKind::Client;
    request.role = terms.role;
    request.reusable = false;
    request.validity_secs = terms.validity_secs;
    base::Result<std::optional<std::uint64_t>> invited =
        mesh::add_invite_to_draft(draft, request, secret_bytes);
    if (!invited) {
      return std::move(invited.error());
    }
    // The value itself carries nothing; it only fills the optional that run_signed_change returns.
    return true;
  };
  auto changing = mesh::run_signed_change(asker, ADMIN_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<bool>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  // This tests whether the optional holds a value, not the bool inside. Empty means no signed
  // change was made, and the code goes on to AddUser below.
  if (*changed) {
    // asker can be moved here since this branch always returns; the path below still needs it.
    auto making = mesh::make_join_ticket(std::move(asker), secret_bytes, ADMIN_ACTION_LIMIT);
    base::Result<proto::JoinTicket> ticket = co_await std::move(making);
    if (!ticket) {
      co_return std::move(ticket.error());
    }
    co_return mesh::encode_join_ticket(*ticket);
  }

  // The secret made above plays no part on this path: the reply brings its own ticket, already as
  // text, so it is returned without encoding.
  proto::ControlRequest request{
      proto::ControlRequest::AddUser{terms.email, terms.name, terms.role, terms.validity_secs}};
  auto asking = ask_control_for<proto::ControlReply::UserAdded>(asker, std::move(request));
  base::Result<proto::ControlReply::UserAdded> added = co_await std::move(asking);
  if (!added) {
    co_return std::move(added.error());
  }
  if (std::optional<std::string>& ticket = added->ticket; ticket) {
    co_return std::move(*ticket);
  }
  // A person without an invitation is no invite: the admin would have nothing to hand on.
  co_return mesh::unexpected_response(proto::ControlReply{std::move(*added)});
}

} // namespace

asio::awaitable<base::Result<std::string>> change_person_role(mesh::RulesAsker asker,
                                                              std::string email, std::string label,
                                                              proto::MemberRole role) {
  // The step captures email by reference, so email must stay unmoved until the signed try is over;
  // the request below then copies it.
  std::function<base::Result<proto::User>(mesh::RulesDraft&)> step =
      [&email, role](mesh::RulesDraft& draft) {
        return mesh::set_role_in_draft(draft, email, role);
      };
  auto changing = mesh::run_signed_change(asker, ADMIN_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<proto::User>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  // Only the missing value matters here, as the updated user is not read on either path; the
  // sentence uses the label and the role asked for.
  if (!*changed) {
    proto::ControlRequest request{proto::ControlRequest::SetUserRole{email, role}};
    auto asking = ask_control_for<proto::ControlReply::UserUpdated>(asker, std::move(request));
    base::Result<proto::ControlReply::UserUpdated> updated = co_await std::move(asking);
    if (!updated) {
      co_return std::move(updated.error());
    }
  }
  co_return fmt::format(fmt::runtime(PERSON_IS_NOW), label, role_words(role));
}

asio::awaitable<base::Result<std::string>> remove_person(mesh::RulesAsker asker, std::string email,
                                                         std::string label) {
  std::function<base::Result<std::vector<std::string>>(mesh::RulesDraft&)> step =
      [&email](mesh::RulesDraft& draft) -> base::Result<std::vector<std::string>> {
    base::Result<mesh::RemovedPerson> removed = mesh::remove_person_from_draft(draft, email);
    if (!removed) {
      return std::move(removed.error());
    }
    // The names are taken from the devices that the draft removed along with the person, as the
    // text needs nothing else of them.
    return names_of_devices(removed->devices);
  };
  auto changing = mesh::run_signed_change(asker, ADMIN_ACTION_LIMIT, std::move(step));
  base::Result<std::optional<std::vector<std::string>>> changed = co_await std::move(changing);
  if (!changed) {
    co_return std::move(changed.error());
  }
  // A present but empty list still counts as a signed removal and gives the sentence without
  // devices. Only a missing list leads to the RemoveUser request, whose reply supplies the names
  // instead.
  if (const std::optional<std::vector<std::string>>& names = *changed; names) {
    co_return removed_person_text(label, *names);
  }
  proto::ControlRequest request{proto::ControlRequest::RemoveUser{email}};
  auto asking = ask_control_for<proto::ControlReply::UserRemoved>(asker, std::move(request));
  base::Result<proto::ControlReply::UserRemoved> removed = co_await std::move(asking);
  if (!removed) {
    co_return std::move(removed.error());
  }
  co_return removed_person_text(label, removed->devices);
}

asio::awaitable<base::Result<std::string>>
remove_computer_devices(mesh::RulesAsker asker, std::string label,
                        std::vector<std::string> device_ids) {
  // Devices go one after another and the first error ends the loop: with three ids and a failure
  // at the second, the third is never tried. asker is copied for each round, since a later one
  // needs it again. An empty list removes nothing and still yields the sentence.
  for (std::string& id : device_ids) {
    // One change per device, so that those removed before a failure stay removed.
    auto removing = mesh::remove_device_as_admin(std::move(id), asker, ADMIN_ACTION_LIMIT);
    base::Result<proto::Device> removed = co_await std::move(removing);
    if (!removed) {
      co_return std::move(removed.error());
    }
  }
  co_return fmt::format(fmt::runtime(REMOVED_FROM_NETWORK), label);
}

// Both helpers take the terms by reference, and one the person too. They are therefore awaited
// here, inside the frame that owns these objects; handing their awaitables out unawaited would
// leave the references dangling.
asio::awaitable<base::Result<std::string>> create_invite(mesh::RulesAsker asker,
                                                         PersonInvite terms) {
  if (terms.for_person) {
    const proto::User person = *terms.for_person;
    co_return co_await invite_device_of(std::move(asker), person, terms);
  }
  co_return co_await invite_new_person(std::move(asker), terms);
}

} // namespace quorvel::desktop
