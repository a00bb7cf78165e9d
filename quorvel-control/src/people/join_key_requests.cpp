/*
 * Answers control requests that make and revoke join keys and that add, remove or change the role
 * of people. Each answer resolves the calling peer to a device row first, so nothing is read from
 * the request before the caller is accepted. It then pairs a store operation with a function that
 * words the result for the activity record, and awaits the commit of both. Logging and the reply
 * come after that commit and use what the store returned, not what was asked. Replies that carry a
 * new key also need a join ticket, which is built last, when the key is already stored.
 */
#include "quorvel/control/people/join_key_requests.h"

#include "server/admin_support.h"

#include "quorvel/control/devices/device_view.h"
#include "quorvel/control/people/store/join_keys.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/recorded_changes.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <variant>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

using Answer = base::Result<proto::ControlReply>;

// How a key's activity record names what the key enrols.
std::string_view key_kind_words(bool client, proto::MemberRole role) {
  // The role is ignored for a machine key: create_join_key stores such a key with the member role
  // whatever was asked.
  if (!client) {
    return MACHINE_KEY;
  }
  return role == proto::MemberRole::Admin ? ADMIN_CLIENT_KEY : CLIENT_KEY;
}

// The id that the key list shows for `key`.
std::string key_id(std::string_view key) {
  // The id is the hex form of the first JOIN_KEY_ID_BYTES bytes of the hash, two digits for each
  // byte. revoke_join_key compares the same leading bytes in SQL, so the length and the lower-case
  // form must stay in step there.
  const JoinKeyHash hash = join_key_hash(key);
  return base::to_hex(base::ByteView(hash.data(), mesh::JOIN_KEY_ID_BYTES));
}

// The terms a device that is not an admin device gets for its key, or its refusal: a
// single-use key for a computer of its own person, for a short time.
base::Result<JoinKeyTerms> own_device_key_terms(const proto::Device& caller, JoinKeyTerms asked) {
  // A device without a person has nobody to make a key for. This test also has to come first
  // because the lines below dereference caller.user.
  if (!caller.user) {
    return refusal(proto::ControlErrorCode::Forbidden, std::string(proto::ONLY_ADMIN_DEVICES));
  }
  // Asking for too much is refused here, not silently reduced; only the lifetime further down is
  // adjusted.
  if (!asked.client || asked.reusable) {
    return refusal(proto::ControlErrorCode::Forbidden, std::string(ONLY_SINGLE_USE_OWN_KEYS));
  }
  // Leaving the person out is allowed and means the caller's own person. Naming the own address in
  // another letter case passes too.
  if (asked.person && !same_email(*asked.person, *caller.user)) {
    return refusal(proto::ControlErrorCode::Forbidden, std::string(ONLY_OWN_DEVICE_KEYS));
  }
  // The caller's recorded address replaces what was typed, so an omitted person and one in other
  // letter case lead to the same terms. With a person set, create_join_key takes the role from
  // that person's row, so the member flag passed through here decides nothing.
  asked.person = *caller.user;
  // An expiry of 0 stands for a key that never expires, so it must be caught separately: a plain
  // upper bound would let it through. Both 0 and MEMBER_KEY_MAX_SECS + 1 become
  // MEMBER_KEY_MAX_SECS, while a shorter lifetime is kept.
  if (asked.expiry == 0 || asked.expiry > MEMBER_KEY_MAX_SECS) {
    asked.expiry = MEMBER_KEY_MAX_SECS;
  }
  return asked;
}

// Brings the result of the store operation to both the record's wording and the reply. The person
// stays empty for a machine key and for a client key that names nobody.
struct CreatedKey {
  MadeJoinKey made;
  // The person the key is for, as stored, with the role the key gives them.
  std::optional<proto::User> person;
};

// The text of the join ticket that carries `key` for `network`.
asio::awaitable<base::Result<std::string>> ticket_text(JoinKeyRequestParts parts,
                                                       std::string network, std::string key) {
  // The network and the key are taken by value, so the coroutine's own frame keeps them alive
  // until they are moved into this call.
  base::Result<proto::JoinTicket> ticket =
      co_await relays_for_network(parts.store, parts.identity, std::move(network), std::move(key));
  if (!ticket) {
    co_return std::unexpected(std::move(ticket.error()));
  }
  co_return mesh::encode_join_ticket(*ticket);
}

// " and their devices a, b" for the devices removed with a person, or nothing.
std::string devices_note(const std::vector<proto::Device>& devices) {
  std::vector<std::string> names;
  for (const proto::Device& device : devices) {
    names.push_back(device.name);
  }
  // An empty list has to give an empty string, because the format would otherwise leave its
  // introducing words with no names after them.
  return names.empty() ? "" : fmt::format(fmt::runtime(AND_THEIR_DEVICES), fmt::join(names, ", "));
}

} // namespace

std::string_view role_word(proto::MemberRole role) {
  return role == proto::MemberRole::Admin ? ADMIN_ROLE_WORD : MEMBER_ROLE_WORD;
}

bool is_own_email(const proto::Device& caller, std::string_view email) {
  return caller.user && same_email(proto::trim_white_space(email), *caller.user);
}

// Open to every approved device, not just admin devices. What a device may ask for is settled by
// own_device_key_terms, which narrows or refuses the terms before the store is touched.
asio::awaitable<Answer> answer_create_join_key(JoinKeyRequestParts parts, crypto::EndpointId peer,
                                               proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_approved_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto asked = std::get<proto::ControlRequest::CreateJoinKey>(std::move(request.value));
  // Held as a Result so that the narrowing below can replace the terms with either new terms or a
  // refusal.
  base::Result<JoinKeyTerms> terms = JoinKeyTerms{.person = std::move(asked.user),
                                                  .expiry = asked.valid_secs,
                                                  .client = asked.kind == proto::DeviceKind::Client,
                                                  .member = asked.role == proto::MemberRole::Member,
                                                  .reusable = asked.reusable};
  if (!is_admin_device(caller->device)) {
    // The old terms are moved out and the variable is assigned again in the same statement, so the
    // code after this block sees the narrowed terms and not a moved-from value.
    terms = own_device_key_terms(caller->device, std::move(*terms));
    if (!terms) {
      co_return std::unexpected(std::move(terms.error()));
    }
  }
  // The terms are copied, not moved, because the wording below needs them as well. The clock is
  // read while this closure is built, so creation and expiry times count from here and not from
  // the moment the store runs the operation.
  auto create = [network = caller->network, key_terms = *terms, maker = caller->device,
                 now = now_ms(parts.clock)](Store& store) -> base::Result<CreatedKey> {
    CreatedKey created;
    // This lookup only serves the wording, which wants the stored address and role. The key itself
    // is tied to a person by create_join_key, which does its own lookup.
    if (key_terms.client && key_terms.person) {
      base::Result<std::optional<UserRow>> person =
          find_user_by_email(store, network, *key_terms.person);
      if (!person) {
        return std::unexpected(std::move(person.error()));
      }
      // An unknown address is not refused at this point: created.person stays empty and
      // create_join_key then fails with not found, so no record gets worded for it.
      if (*person) {
        created.person = std::move((*person)->user);
      }
    }
    base::Result<MadeJoinKey> made = create_join_key(store, network, key_terms, &maker, now);
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    created.made = std::move(*made);
    return created;
  };
  auto words = [terms = *terms, asked_role = asked.role](const CreatedKey& created) {
    // The stored person's role wins over the asked one, just as in create_join_key. Asking for a
    // member key for someone who is an admin yields an admin key, and the record says so.
    const proto::MemberRole role = created.person ? created.person->role : asked_role;
    const std::string person =
        created.person ? fmt::format(fmt::runtime(KEY_FOR_PERSON), created.person->email) : "";
    // A lifetime of 0 has no duration to describe and is worded as never expiring, which matches
    // the empty expires_ms that create_join_key stores for it.
    const std::string lifetime = terms.expiry > 0 ? fmt::format(fmt::runtime(KEY_EXPIRES_IN),
                                                                describe_duration(terms.expiry))
                                                  : std::string(KEY_NEVER_EXPIRES);
    return fmt::format(fmt::runtime(KEY_CREATED), terms.reusable ? REUSABLE_KEY : SINGLE_USE_KEY,
                       key_kind_words(terms.client, role), person, lifetime);
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(create), std::move(words));
  base::Result<CreatedKey> created =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(recorded));
  if (!created) {
    co_return std::unexpected(std::move(created.error()));
  }
  // The log gets the short id and not the key, since whoever reads the key could join with it.
  log_change(KEY_CREATED_LOG, *caller, key_id(created->made.key));

  // The key is passed as a copy because the reply below still needs it. An error from here on
  // reaches the caller although the key is already stored.
  base::Result<std::string> ticket =
      co_await ticket_text(parts, caller->network, created->made.key);
  if (!ticket) {
    co_return std::unexpected(std::move(ticket.error()));
  }
  co_return proto::ControlReply{proto::ControlReply::JoinKey{
      std::move(created->made.key), created->made.expires_ms, std::move(*ticket)}};
}

// Works in two separate store steps: the person is committed with an activity record, then the
// invitation key is made for the stored person. The second step relies on the first being
// committed, because create_join_key looks the person up by address.
asio::awaitable<Answer> answer_add_user(JoinKeyRequestParts parts, crypto::EndpointId peer,
                                        proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto asked = std::get<proto::ControlRequest::AddUser>(std::move(request.value));
  if (asked.role == proto::MemberRole::Admin) {
    // Tests the invitation's terms before the person is stored. create_join_key makes the same
    // test, but by then the person would already have been added. The false says that an
    // invitation is single use. A lifetime of 0 is refused here for an admin, while for a member
    // it gives an invitation that never expires.
    if (base::Result<void> checked = check_join_key_terms(false, asked.valid_secs); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }
  // The request is copied into the closure because its role and lifetime are used again for the
  // invitation.
  auto add = [network = caller->network, asked, now = now_ms(parts.clock)](Store& store) {
    return add_user(store, network, asked.email, asked.name, asked.role, now);
  };
  auto words = [](const UserRow& added) {
    return fmt::format(fmt::runtime(PERSON_ADDED), added.user.email, role_word(added.user.role));
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(add), std::move(words));
  base::Result<UserRow> added =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(recorded));
  if (!added) {
    co_return std::unexpected(std::move(added.error()));
  }
  log_change(PERSON_ADDED_LOG, *caller, added->user.email);
  // Refers into the added row and is moved from only in the final reply, so the invitation's terms
  // can still copy the address from it.
  proto::User& user = added->user;
  // The person stays added when the invitation cannot be made.
  auto invite = [network = caller->network,
                 terms = JoinKeyTerms{.person = user.email,
                                      .expiry = asked.valid_secs,
                                      .client = true,
                                      .member = asked.role == proto::MemberRole::Member},
                 maker = caller->device, now = now_ms(parts.clock)](Store& store) {
    // The terms name the address as stored, so the lookup finds the new row and takes the role
    // from it.
    return create_join_key(store, network, terms, &maker, now);
  };
  // Runs through on_store and not commit_recorded, so the invitation key gets no activity record
  // of its own beside the one for adding the person.
  base::Result<MadeJoinKey> key = co_await on_store(parts.store, std::move(invite));
  if (!key) {
    co_return std::unexpected(std::move(key.error()));
  }

  base::Result<std::string> ticket = co_await ticket_text(parts, caller->network, key->key);
  if (!ticket) {
    co_return std::unexpected(std::move(ticket.error()));
  }
  co_return proto::ControlReply{
      proto::ControlReply::UserAdded{std::move(user), std::move(*ticket), key->expires_ms}};
}

// The request carries the short id from the key list, not the key itself. The store returns what
// it knew about the deleted key, and both the record and the reply are made from that.
asio::awaitable<Answer> answer_revoke_key(JoinKeyRequestParts parts, crypto::EndpointId peer,
                                          proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto revoke = [network = caller->network,
                 id = std::get<proto::ControlRequest::RevokeKey>(request.value).key,
                 now = now_ms(parts.clock)](Store& store) {
    return revoke_join_key(store, network, id, now);
  };
  auto words = [](const proto::JoinKeyInfo& key) {
    // A key without a recorded maker is worded with COMMAND_LINE_MAKER, so the sentence does not
    // end up with a blank name.
    const std::string_view maker = key.created_by.empty() ? COMMAND_LINE_MAKER : key.created_by;
    return fmt::format(fmt::runtime(KEY_REVOKED), key.id, maker);
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(revoke), std::move(words));
  base::Result<proto::JoinKeyInfo> key =
      co_await commit_recorded(parts.store, parts.clock, parts.identity, std::move(recorded));
  if (!key) {
    co_return std::unexpected(std::move(key.error()));
  }
  // Must come before the reply, which moves the key's details away.
  log_change(KEY_REVOKED_LOG, *caller, key->id);
  co_return proto::ControlReply{proto::ControlReply::KeyRevoked{std::move(*key)}};
}

asio::awaitable<Answer> answer_remove_user(JoinKeyRequestParts parts, crypto::EndpointId peer,
                                           proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  std::string email = std::get<proto::ControlRequest::RemoveUser>(request.value).email;
  // Refused before the store is touched. The comparison trims and ignores letter case, so another
  // spelling of the own address is caught as well. An admin device that has no person can remove
  // anyone.
  if (is_own_email(caller->device, email)) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid, std::string(CANNOT_REMOVE_YOURSELF)));
  }
  // The clock and the address are captured by value, so the operation does not depend on the
  // request object.
  auto remove = [network = caller->network, email, now = now_ms(parts.clock)](Store& store) {
    return remove_user(store, network, email, now);
  };
  auto words = [](const RemovedUser& removed) {
    return fmt::format(fmt::runtime(PERSON_REMOVED), removed.user.user.email,
                       devices_note(removed.devices), removal_note(removed.with));
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(remove), std::move(words));
  // Removing a person can take devices out of the network, so the commit also gets parts.live to
  // announce the change. Making or revoking a key uses the commit that does not announce.
  base::Result<RemovedUser> removed = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!removed) {
    co_return std::unexpected(std::move(removed.error()));
  }
  // The reply lists device names only, so they are copied out of the removed devices here.
  std::vector<std::string> names;
  for (const proto::Device& device : removed->devices) {
    names.push_back(device.name);
  }
  log_change(PERSON_REMOVED_LOG, *caller, removed->user.user.email);
  co_return proto::ControlReply{
      proto::ControlReply::UserRemoved{std::move(removed->user.user), std::move(names)}};
}

// Handles both directions of a role change. The store adjusts the join keys along with the role,
// and the number it deleted goes into the record.
asio::awaitable<Answer> answer_set_user_role(JoinKeyRequestParts parts, crypto::EndpointId peer,
                                             proto::ControlRequest request) {
  base::Result<DeviceRow> caller =
      co_await require_admin_device(parts.store, parts.clock, parts.live, peer);
  if (!caller) {
    co_return std::unexpected(std::move(caller.error()));
  }
  auto change = std::get<proto::ControlRequest::SetUserRole>(std::move(request.value));
  // Making oneself admin again takes nothing away, so only the step down is refused.
  if (change.role == proto::MemberRole::Member && is_own_email(caller->device, change.email)) {
    co_return std::unexpected(
        refusal(proto::ControlErrorCode::Invalid, std::string(CANNOT_DROP_OWN_ADMIN_ROLE)));
  }
  auto set = [network = caller->network, change, now = now_ms(parts.clock)](Store& store) {
    return set_user_role(store, network, change.email, change.role, now);
  };
  auto words = [](const ChangedRole& changed) {
    const proto::User& user = changed.person.user;
    // Reuses the note written for removals with just the key count filled in, because a role
    // change removes no devices.
    return fmt::format(fmt::runtime(ROLE_MADE), user.email, role_word(user.role),
                       removal_note(RemovedWith{.join_keys = changed.deleted_keys}));
  };
  auto recorded =
      with_one_record(caller->network, caller->device, std::move(set), std::move(words));
  // Uses the announcing commit, as removing a person does.
  base::Result<ChangedRole> changed = co_await commit_recorded_and_announce(
      parts.store, parts.clock, parts.identity, parts.live, std::move(recorded));
  if (!changed) {
    co_return std::unexpected(std::move(changed.error()));
  }
  co_return proto::ControlReply{proto::ControlReply::UserUpdated{std::move(changed->person.user)}};
}

} // namespace quorvel::control
