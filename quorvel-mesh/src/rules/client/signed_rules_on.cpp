/*
 * Turns on signed rules by building version 1 from what the control plane reports of the network,
 * signing it, offering it and storing it in the keeper once it is taken. Where rules are signed
 * already, on this device or at the control plane, the call succeeds only if they are this
 * device's own first version, so repeating a call whose answer was lost does no harm. Gathering,
 * signing and offering are repeated together when the network changed in between, because a
 * version describes the network as it was gathered.
 */
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_questions.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/network_watch.h"
#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_recovery.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/trust_actions.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_first_version.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/protocol_ids.h"

#include "rules/refusal.h"

#include <fmt/format.h>

#include <cassert>
#include <cstddef>
#include <utility>
#include <variant>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

using Reply = proto::ControlReply;

// One control-protocol question whose answer must be of the kind `Answer`.
template <class Answer>
asio::awaitable<base::Result<Answer>> ask_for(const RulesAsker& asker, base::Clock::duration limit,
                                              proto::ControlRequest request) {
  // `asker` is only referred to, so the caller's must stay alive until the answer is in.
  auto asking = request_once(asker.node, asker.control, limit, std::move(request));
  base::Result<Reply> reply = co_await std::move(asking);
  if (!reply) {
    co_return std::move(reply.error());
  }
  co_return reply_of_kind<Answer>(std::move(*reply));
}

// All three conditions must hold: an admin's device that is of another kind, or not active, does
// not qualify.
bool is_active_admin_client(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Client && device.role == proto::MemberRole::Admin &&
         device.status == proto::DeviceStatus::Active;
}

// Everything the control plane knows of the network, asked afresh: who asks, the tables, the
// port rules, the DNS settings and the network's map.
asio::awaitable<base::Result<NetworkState>> gather_network(const RulesAsker& asker,
                                                           base::Clock::duration limit) {
  NetworkState network;
  // Asked first, so that a device that may not sign is refused before the rest of the network is
  // gathered.
  auto asking_me = ask_for<Reply::Me>(asker, limit, {proto::ControlRequest::Whoami{}});
  base::Result<Reply::Me> me = co_await std::move(asking_me);
  if (!me) {
    co_return std::move(me.error());
  }
  if (!is_active_admin_client(me->device)) {
    co_return base::refusal(base::ErrorKind::PermissionDenied, proto::ONLY_ADMIN_DEVICES);
  }
  network.name = std::move(me->network);

  // The questions run one after another and the first error ends the gathering, so a partly filled
  // state is not returned.
  auto asking_devices =
      ask_for<Reply::Devices>(asker, limit, {proto::ControlRequest::ListDevices{}});
  base::Result<Reply::Devices> devices = co_await std::move(asking_devices);
  if (!devices) {
    co_return std::move(devices.error());
  }
  network.devices = std::move(devices->devices);
  auto asking_users = ask_for<Reply::Users>(asker, limit, {proto::ControlRequest::ListUsers{}});
  base::Result<Reply::Users> users = co_await std::move(asking_users);
  if (!users) {
    co_return std::move(users.error());
  }
  network.users = std::move(users->users);
  auto asking_rules = ask_for<Reply::Rules>(asker, limit, {proto::ControlRequest::ListRules{}});
  base::Result<Reply::Rules> rules = co_await std::move(asking_rules);
  if (!rules) {
    co_return std::move(rules.error());
  }
  network.access = std::move(rules->rules);
  // A change of nothing, answered with the settings in force.
  auto asking_settings =
      ask_for<Reply::Settings>(asker, limit, {proto::ControlRequest::ChangeSettings{}});
  base::Result<Reply::Settings> settings = co_await std::move(asking_settings);
  if (!settings) {
    co_return std::move(settings.error());
  }
  // Only the settings that the rules carry.
  network.settings.settings = settings->settings;
  network.settings.reports = settings->reports;

  // Port rules and DNS settings are asked over protocols of their own, so the kind of their
  // answers is checked here and not by `ask_for`.
  auto asking_ports = ask_control_plane<proto::PortRulesReply>(
      asker.node, asker.control, proto::NETWORK_PROTOCOL,
      proto::NetworkRequest{proto::NetworkRequest::ListPortRules{}}, limit);
  base::Result<proto::PortRulesReply> ports = co_await std::move(asking_ports);
  if (!ports) {
    co_return std::move(ports.error());
  }
  auto* port_rules = std::get_if<proto::PortRulesReply::PortRules>(&ports->value);
  if (port_rules == nullptr) {
    co_return detail::refusal(UNEXPECTED_RESPONSE_FORMAT, proto::debug_text(ports->value));
  }
  network.ports = std::move(port_rules->rules);

  auto asking_dns =
      ask_control_plane<proto::DnsReply>(asker.node, asker.control, proto::DNS_SETTINGS_PROTOCOL,
                                         proto::DnsRequest{proto::DnsRequest::Get{}}, limit);
  base::Result<proto::DnsReply> dns = co_await std::move(asking_dns);
  if (!dns) {
    co_return std::move(dns.error());
  }
  // A refusal keeps the control plane's own error. It has to be sorted out before the `std::get`
  // below, which throws when the variant holds another kind.
  if (auto* refused = std::get_if<proto::DnsReply::Refused>(&dns->value)) {
    co_return ControlRefused{std::move(refused->error)}.to_error();
  }
  network.dns = std::move(std::get<proto::DnsReply::State>(dns->value).state.settings);

  // Only success or failure matters here: the result carries no rules, and a failure ends the
  // gathering before the stream is opened.
  auto ensuring = try_ensure_rules_current(asker, limit);
  if (base::Result<void> current = co_await std::move(ensuring); !current) {
    co_return std::move(current.error());
  }

  auto opening = open_network_stream(asker.node, asker.control, limit);
  base::Result<NetworkWatch> watch = co_await std::move(opening);
  if (!watch) {
    co_return std::move(watch.error());
  }
  base::Clock& clock = *asker.node.runtime.clock;
  // The map arrives over the stream and not as a direct answer, so the wait for it has a deadline,
  // made from `limit` once the stream is open.
  auto waiting = wait_network_view(*watch, clock, control_deadline(clock, limit));
  base::Result<std::optional<proto::PeerMap>> view = co_await std::move(waiting);
  if (!view) {
    // A refusal is passed on unchanged; other failures gain the context that no addresses were
    // given.
    if (control_refusal(view.error()) != nullptr) {
      co_return std::move(view.error());
    }
    co_return std::move(view.error()).context("{}", CONTROL_GIVES_NO_ADDRESSES);
  }
  // No error and no map either: the wait ended without a view, which is reported as a timeout.
  if (!*view) {
    co_return base::Error(std::string(CONTROL_DOES_NOT_ANSWER_TEXT), base::ErrorKind::TimedOut);
  }
  network.map = std::move(**view);
  co_return network;
}

// Version 1 of the rules from `network`, with `recovery`, bound and signed by this device.
base::Result<SealedVersion> first_version(const NetworkState& network, const SigningKeys& keys,
                                          const std::optional<DraftRecovery>& recovery,
                                          bool bindings) {
  // The id comes from the signing keys themselves, so the document is built for the same device
  // that signs it.
  base::Result<RulesDraft> draft =
      build_first_rules_document(network, keys.id(), base::unix_time_ms());
  if (!draft) {
    return std::move(draft.error());
  }
  // Recovery and key binding must both be in the draft before it is signed. Without a recovery
  // code this sets an empty one.
  draft->recovery = recovery;
  // A first version has no earlier bindings to carry on, hence the empty last argument.
  bind_device_pq_key(draft->document, keys, bindings ? MissingPqPart::Create : MissingPqPart::Leave,
                     {});
  // The null pointer stands for the previous version, which version 1 does not have.
  base::Result<std::optional<SealedVersion>> sealed =
      sign_rules_draft(std::move(*draft), nullptr, keys);
  if (!sealed) {
    return std::move(sealed.error());
  }
  // Unlike in a later change, where an empty result counts as done, it is an error here: without a
  // sealed version there is nothing to offer.
  if (!*sealed) {
    return detail::refusal(NO_RULES_TO_SIGN);
  }
  return std::move(**sealed);
}

// The rules are signed already: they count as turned on when they are this device's own
// first version.
asio::awaitable<base::Result<std::shared_ptr<const Known>>>
own_first_version(RulesAsker asker, base::Clock::duration limit,
                  const std::optional<DraftRecovery>& recovery) {
  // Only the recovery's key takes part in the check, not its post-quantum digest. When signing is
  // turned on without a code, the key stays empty.
  std::optional<proto::EndpointId> key;
  if (recovery) {
    key = recovery->key;
  }
  auto checking = signed_rules_are_own(std::move(asker), limit, key);
  std::shared_ptr<const Known> own = co_await std::move(checking);
  // Null means that the signed rules are not this device's own first version, so turning them on
  // again is refused.
  if (!own) {
    co_return base::refusal(base::ErrorKind::AlreadyExists, RULES_SIGNED_ALREADY);
  }
  co_return own;
}

} // namespace

asio::awaitable<base::Result<std::shared_ptr<const Known>>>
turn_on_signed_rules(RulesAsker asker, base::Clock::duration limit,
                     std::optional<std::string> recovery_code) {
  assert(asker.key != nullptr && "the first version is signed with this device's key");
  // The code is worked out before anything is asked or signed, so an unusable one fails without
  // any effect.
  std::optional<DraftRecovery> recovery;
  if (recovery_code) {
    base::Result<DraftRecovery> of_code = recovery_of_code(*recovery_code);
    if (!of_code) {
      co_return std::move(of_code.error());
    }
    recovery = *of_code;
  }
  base::Result<SigningKeys> keys = device_signing_keys(*asker.key);
  if (!keys) {
    co_return std::move(keys.error());
  }

  // The local state is looked at before the control plane is asked: a device that holds anything
  // already must not go on to sign another first version.
  if (asker.keeper->state()->holds_anything()) {
    auto checking = own_first_version(std::move(asker), limit, recovery);
    co_return co_await std::move(checking);
  }
  auto asking = ask_rules_signed(asker.node, asker.control, limit);
  base::Result<RulesSignedAnswer> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  switch (*answer) {
  case RulesSignedAnswer::NotKnown:
    co_return base::refusal(base::ErrorKind::Unsupported, CONTROL_DOES_NOT_KNOW_SIGNED_RULES);
  case RulesSignedAnswer::Signed: {
    auto checking = own_first_version(std::move(asker), limit, recovery);
    co_return co_await std::move(checking);
  }
  // Both answers lead on to signing and differ only in the flag read from them below.
  case RulesSignedAnswer::NotSigned:
  case RulesSignedAnswer::NotSignedBindings:
    break;
  }
  // False for NotSigned and true for NotSignedBindings. The flag decides whether version 1 creates
  // a missing post-quantum part, and it is stored as `sealing` with the version that was taken.
  const bool bindings = *answer == RulesSignedAnswer::NotSignedBindings;

  // The keys, the recovery and `bindings` stay the same for all attempts; the network and the
  // version made from it are new in each.
  for (std::size_t attempt = 0; attempt < MAX_SIGNED_CHANGE_ATTEMPTS; ++attempt) {
    auto gathering = gather_network(asker, limit);
    base::Result<NetworkState> network = co_await std::move(gathering);
    if (!network) {
      co_return std::move(network.error());
    }
    base::Result<SealedVersion> sealed = first_version(*network, *keys, recovery, bindings);
    if (!sealed) {
      co_return std::move(sealed.error());
    }
    // Kept beyond the request, because the same version is stored on this device once the control
    // plane has taken it.
    proto::RulesVersions version = rules_versions_of(std::move(*sealed));
    auto proposing = ask_rules_over_trust(
        asker.node, asker.control, proto::TrustRequest{proto::TrustRequest::Give{version}}, limit);
    base::Result<proto::TrustReply> proposed = co_await std::move(proposing);
    if (!proposed) {
      // A refusal is a definite answer and needs no further check, unlike a failure that leaves
      // open whether the version arrived.
      if (control_refusal(proposed.error()) != nullptr) {
        co_return std::move(proposed.error());
      }
      // The control plane may have kept the version while its answer was lost.
      auto checking = own_first_version(asker, limit, recovery);
      base::Result<std::shared_ptr<const Known>> own = co_await std::move(checking);
      if (own) {
        co_return own;
      }
      // The error of the offer is returned, not that of the check, so that the caller learns what
      // failed first.
      co_return std::move(proposed.error());
    }
    // Storing waits for Done, so the keeper is not handed a first version that the control plane
    // turned down.
    if (std::holds_alternative<proto::TrustReply::Done>(proposed->value)) {
      proto::TrustState taken = trust_state_of(std::move(version));
      taken.sealing = bindings;
      auto storing = store_rules_versions(*asker.keeper, std::move(taken));
      // This tests the Result for an error and leaves the bool inside unread; whether rules are
      // really held is seen from `known()` below.
      if (base::Result<bool> stored = co_await std::move(storing); !stored) {
        co_return std::move(stored.error());
      }
      std::shared_ptr<const Known> kept = asker.keeper->known();
      if (!kept) {
        co_return detail::refusal(RULES_NOT_KEPT);
      }
      co_return kept;
    }
    const auto* behind = std::get_if<proto::TrustReply::Behind>(&proposed->value);
    if (behind == nullptr) {
      co_return unexpected_trust_answer(*proposed);
    }
    // Behind with newest 0 means that there is still no version, so only the network moved on and
    // another attempt makes sense. With newest 1, for instance, somebody else's rules exist and a
    // first version has no place any more.
    if (behind->newest != 0) {
      co_return base::refusal(base::ErrorKind::Busy, ANOTHER_ADMIN_SIGNED);
    }
    // The network changed while this attempt gathered it: the next one gathers it again.
  }
  // Reached only when every attempt came back Behind with newest 0.
  co_return base::refusal(base::ErrorKind::Busy, NETWORK_KEEPS_CHANGING);
}

} // namespace quorvel::mesh
