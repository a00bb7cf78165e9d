/*
 * Turns the control plane's answer to a join into saved local state, and takes that state back
 * when the rules turn out to be wrong. join_network saves the membership, opens the rules keeper,
 * makes the device's claim from the ticket and lets adopt_joined_network settle what the keeper
 * holds. The adoption hands back the keeper's earlier state, which take_join_back needs if the
 * rules sync that follows fails. Only a sync error that is_wrong_rules recognises undoes the join;
 * other sync errors leave it standing. parse_join_key_text makes a ticket from text, either a
 * whole ticket or a control plane id with a key.
 */
#include "quorvel/mesh/joining/join_network.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/network_view/device_list.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

std::string text_of(const base::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The membership a join records; `previous` decides whether post-quantum-only routing stays.
Membership joined_membership(const proto::JoinTicket& ticket,
                             const proto::ControlReply::Joined& joined,
                             const std::optional<Membership>& previous) {
  Membership membership;
  membership.control = ticket.control.to_string();
  membership.network = joined.network;
  membership.name = joined.device.name;
  membership.relays = joined.relays;
  membership.fallback = joined.fallback;
  membership.control_addrs = ticket.control_addrs;
  // The setting survives only a join at the same control plane; without an earlier membership it
  // is false. The network is not compared, so moving between two networks of one control plane
  // keeps it.
  membership.own_routes =
      previous && previous->own_routes && previous->control == membership.control;
  return membership;
}

// Puts the membership from before the join back, or removes the file when there was none.
base::Result<void> restore_membership(const std::optional<Membership>& previous,
                                      const std::filesystem::path& folder) {
  if (previous) {
    return save_control_toml(*previous, folder);
  }
  return remove_membership_file(folder);
}

// The log of `state`, or none when it holds nothing to keep.
std::optional<base::Bytes> log_of(const proto::EndpointId& control, const KeeperState& state) {
  // A state with only an own claim counts as holding nothing to keep: the log is written for known
  // rules or a ticket anchor.
  if (!state.known && !state.ticket_anchor) {
    return std::nullopt;
  }
  auto encoded = proto::encode(rules_log_record(control, state));
  if (!encoded) {
    return std::nullopt;
  }
  return std::move(*encoded);
}

// Takes a join back after `failure`: the keeper's state and log from before the adoption
// (when it was adopted), then the membership from before. Gives `failure`, or the failure of
// putting the membership back.
asio::awaitable<base::Error> take_join_back(std::shared_ptr<RulesKeeper> keeper,
                                            std::shared_ptr<const KeeperState> rules_before,
                                            std::optional<Membership> previous,
                                            std::filesystem::path folder, base::Error failure) {
  if (rules_before) {
    auto content = log_of(keeper->control(), *rules_before);
    // The earlier state is a shared, read-only snapshot, so it is copied before being handed over.
    KeeperState restored = *rules_before;
    co_await keeper->replace_state_and_log(std::move(restored), std::move(content));
  }
  if (auto restored = restore_membership(previous, folder); !restored) {
    co_return std::move(restored.error());
  }
  co_return failure;
}

const base::log::Logger& join_logger() {
  static const base::log::Logger logger{std::string(JOIN_LOG_TARGET)};
  return logger;
}

} // namespace

// The kind is tested before the name, so an Agent is a Machine even if its name ends with the
// network service suffix.
proto::Place place_of_device(const proto::Device& device) {
  if (device.kind == proto::DeviceKind::Agent) {
    return proto::Place::Machine;
  }
  if (device.name.ends_with(NETWORK_SERVICE_NAME_SUFFIX)) {
    return proto::Place::Service;
  }
  return proto::Place::App;
}

// Makes the signed claim to a place in the network that the ticket's secret allows. An empty
// optional means the ticket carries nothing to claim with and is not an error; errors come from an
// unusable key or a failed signature.
base::Result<std::optional<OwnClaim>>
ticket_claim(const proto::JoinTicket& ticket, const proto::EndpointId& device, proto::Place place) {
  if (!ticket.trust ||
      std::ranges::all_of(ticket.trust->secret, [](std::uint8_t b) { return b == 0; })) {
    return std::optional<OwnClaim>();
  }
  const proto::TicketTrust& trust = *ticket.trust;
  auto ticket_key = crypto::Ed25519SecretKey::from_bytes(trust.secret);
  if (!ticket_key) {
    return std::move(ticket_key.error());
  }
  OwnClaim claim{place, {}};
  // The proof starts with an empty signature because claim_message takes the proof as input. The
  // signature can be filled in only after that message has been signed.
  if (trust.pass) {
    claim.proof.value = proto::ClaimProof::Pass{*trust.pass, {}};
  } else {
    claim.proof.value = proto::ClaimProof::Ticket{ticket_key->public_key().bytes(), {}};
  }
  // The rules check the signature against the ticket's (or the pass's) key; the device is
  // named inside the message.
  auto sig = ticket_key->sign(claim_message(trust.network, device, place, claim.proof));
  if (!sig) {
    return std::move(sig.error());
  }
  // Both kinds of proof have a sig field, so one generic visitor fills whichever was chosen above.
  std::visit([&](auto& proof) { proof.sig.assign(sig->begin(), sig->end()); }, claim.proof.value);
  return std::optional<OwnClaim>(std::move(claim));
}

// Decides whether the keeper's rules still fit the joined network, and replaces them if not.
// Success gives the state from before the call, whether or not anything was replaced, so that the
// caller can put it back later.
asio::awaitable<base::Result<std::shared_ptr<const KeeperState>>>
adopt_joined_network(RulesKeeper& keeper, JoinedNetwork joined, std::optional<OwnClaim> claim) {
  std::shared_ptr<const KeeperState> before = keeper.state();
  const std::string& network = joined.network;
  const std::optional<proto::TicketTrust>& trust = joined.trust;
  bool same = false;
  // With a claim, a ticket's trust and known rules at hand, the networks are compared by id, so
  // two networks that share a name are still told apart.
  if (claim && trust && before->known) {
    same = before->known->document.id == trust->network;
  } else {
    // Without all three, the saved membership or the network name has to do. An empty held name is
    // excluded so that it cannot count as a match.
    same = joined.is_current_membership ||
           (!before->network_name.empty() && before->network_name == base::to_bytes(network));
  }
  // Joining the same network again keeps the rules already held, and the new claim is not stored.
  if (same && before->holds_anything()) {
    co_return before;
  }
  // Known rules of another network are not overwritten; the join is refused. A state without known
  // rules, such as one with only a ticket anchor, falls through and is replaced.
  if (!same && before->known) {
    const std::string held = text_of(before->network_name);
    co_return base::Error(
        fmt::format(fmt::runtime(STILL_IN_SIGNED_NETWORK_FORMAT), held, network, held),
        base::ErrorKind::PermissionDenied);
  }
  KeeperState fresh;
  if (trust) {
    // The anchor carries the ticket's rules number and head into the fresh state, which otherwise
    // starts without known rules.
    fresh.ticket_anchor = TicketAnchor{trust->number, trust->head};
  }
  fresh.own_claim = std::move(claim);
  // The log goes with the state: a device without one believes the next rules it hears of.
  co_await keeper.replace_state_and_log(std::move(fresh), std::nullopt);
  co_return before;
}

// Takes the control plane's answer as already received and works through its effects on this
// device. The control plane's key and the kind of answer are checked before anything is written,
// so a refusal leaves the earlier membership and rules as they were.
asio::awaitable<base::Result<proto::Device>>
join_network(JoinDevice device, proto::JoinTicket ticket, proto::ControlReply answer) {
  if (auto key = crypto::Ed25519PublicKey::from_bytes(ticket.control.bytes()); !key) {
    co_return std::move(key.error()).context("{}", INVALID_CONTROL_PLANE_ID_TEXT);
  }
  if (const auto* refusal = std::get_if<proto::ControlReply::Error>(&answer.value)) {
    co_return ControlRefused{refusal->error}.to_error();
  }
  auto* joined = std::get_if<proto::ControlReply::Joined>(&answer.value);
  if (joined == nullptr) {
    co_return unexpected_response(answer);
  }
  const std::filesystem::path folder = device.state_folder;
  // An unreadable file counts as no membership: the join writes a good one.
  auto loaded = load_control_toml(folder);
  const std::optional<Membership> previous = loaded ? std::move(*loaded) : std::nullopt;
  if (auto saved = save_control_toml(joined_membership(ticket, *joined, previous), folder);
      !saved) {
    co_return std::move(saved.error());
  }

  const proto::EndpointId own = device.node.endpoint.id();
  auto opening = open_rules_keeper(own, ticket.control, *device.files, folder);
  std::shared_ptr<RulesKeeper> keeper = co_await std::move(opening);
  const proto::Place place = place_of_device(joined->device);
  auto claim = ticket_claim(ticket, own, place);
  if (!claim) {
    co_return std::move(claim.error());
  }

  // Compares with the membership loaded before the save above. Loading it again here would find
  // the one just written, and the comparison would hold for every join.
  const bool is_current = previous && previous->control == ticket.control.to_string() &&
                          previous->network == joined->network;
  auto adopting =
      adopt_joined_network(*keeper, {joined->network, is_current, ticket.trust}, *claim);
  auto adopted = co_await std::move(adopting);
  if (!adopted) {
    // A refused adoption has replaced nothing in the keeper, so the null state makes
    // take_join_back restore only the membership.
    auto undoing = take_join_back(keeper, nullptr, previous, folder, std::move(adopted.error()));
    co_return co_await std::move(undoing);
  }
  const std::shared_ptr<const KeeperState> rules_before = std::move(*adopted);

  const ControlPlaneAddress control{ticket.control, ticket.control_addrs};
  bool in_step = false;
  // A ticket without trust and a keeper without rules give no sign that the network has signed
  // rules, so the control plane is asked first. In the other cases the sync runs right away.
  bool ask_first = !ticket.trust && !keeper->state()->known;
  bool go_on = true;
  if (ask_first) {
    auto asking = ask_rules_signed(device.node, control, JOIN_RULES_LIMIT);
    auto signed_answer = co_await std::move(asking);
    // An error and any answer other than Signed both skip the sync. The join still succeeds, with
    // in_step left false.
    go_on = signed_answer && *signed_answer == RulesSignedAnswer::Signed;
  }
  if (go_on) {
    RulesAsker asker{device.node, device.key, control, keeper};
    auto syncing = sync_rules_with_control(std::move(asker), JOIN_RULES_LIMIT);
    auto synced = co_await std::move(syncing);
    if (synced) {
      in_step = true;
    } else if (is_wrong_rules(synced.error())) {
      // Wrong rules are the one sync failure that undoes the join: the keeper gets its earlier
      // state back, then the membership is restored, and the caller sees the sync error.
      auto undoing =
          take_join_back(keeper, rules_before, previous, folder, std::move(synced.error()));
      co_return co_await std::move(undoing);
    } else {
      const auto code = control_refusal_code(synced.error());
      // These two refusals pass without a warning; other sync errors are logged, and the join
      // stands in either case.
      if (code != proto::ControlErrorCode::PendingApproval &&
          code != proto::ControlErrorCode::Expired) {
        join_logger().warn(fmt::runtime(CHECKS_RULES_LATER_FORMAT), synced.error().chain_text());
      }
    }
  }

  if (in_step) {
    if (auto known = keeper->known()) {
      // After a successful sync, the device is reported as the rules show it. If the view does not
      // list this device, the entry from the control plane's answer is returned below.
      const std::vector<proto::Device> listed =
          list_devices_for_view(*known, std::span(&joined->device, 1), own, base::unix_time_ms());
      const auto mine =
          std::ranges::find_if(listed, [&](const proto::Device& entry) { return entry.id == own; });
      if (mine != listed.end()) {
        co_return *mine;
      }
    }
  }
  co_return std::move(joined->device);
}

// The meaning of text depends on key: without a key it is a complete join ticket, with one it is
// the control plane's endpoint id.
base::Result<proto::JoinTicket> parse_join_key_text(std::string_view text,
                                                    std::optional<std::string_view> key) {
  if (!key) {
    return decode_join_ticket(text);
  }
  auto control = parse_endpoint_id(text);
  if (!control) {
    return std::move(control.error());
  }
  const std::string_view trimmed = proto::trim_white_space(*key);
  if (trimmed.size() < JOIN_KEY_PREFIX.size() || !trimmed.starts_with(JOIN_KEY_PREFIX)) {
    return base::Error(std::string(EXPECTED_JOIN_KEY_TEXT), base::ErrorKind::InvalidInput);
  }
  proto::JoinTicket ticket;
  ticket.control = *control;
  // The stored key keeps its prefix and loses only the surrounding white space. No trust is set
  // here, so join_network may have to ask whether the rules are signed.
  ticket.key = std::string(trimmed);
  return ticket;
}

} // namespace quorvel::mesh
