/*
 * Edits and reports this machine's offers of subnets and of the exit role on behalf of commands.
 * The run functions change the offer files through offer_files, print their results through the
 * callback they are given, and return failures as errors without printing them. A status is worked
 * out from the outside in: first whether the folder belongs to a network with signed rules, then
 * whether those rules approve the offer, and last which marker files the announcing tasks have
 * left in the folder. An approval therefore outranks a refusal that is still on disk.
 */
#include "quorvel/agent/offers/offer_commands.h"

#include "quorvel/agent/membership/command_keeper.h"
#include "quorvel/agent/offers/offer_files.h"
#include "quorvel/agent/trust/signed_rules_apply.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"

#include "quorvel/base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

bool lists(const std::vector<proto::Subnet>& subnets, const proto::Subnet& subnet) {
  return std::ranges::find(subnets, subnet) != subnets.end();
}

// Where an offer stands before the rules are looked at: out of a network, or in one whose
// rules are not signed, the offer is not in use at all.
enum class RulesStand { NoNetwork, NotSigned, Signed };

// `known` is non-null exactly when `stand` is Signed, and `me` is filled in only when `stand` is
// not NoNetwork.
struct RulesView {
  RulesStand stand = RulesStand::NoNetwork;
  crypto::EndpointId me;
  std::shared_ptr<const mesh::Known> known;
};

// A folder without a membership is a normal result, NoNetwork, and not an error. That check comes
// before load_or_create_device_key, so asking for a status outside a network never reaches the
// key. A bad key or control id does fail the call.
base::Result<RulesView> view_rules(const fs::path& folder) {
  auto membership = mesh::load_control_toml(folder);
  if (!membership) {
    return membership.error();
  }
  if (!*membership) {
    return RulesView{};
  }
  auto key = mesh::load_or_create_device_key(folder);
  if (!key) {
    return key.error();
  }
  auto control = mesh::parse_endpoint_id((*membership)->control);
  if (!control) {
    return control.error();
  }
  // Starts as NotSigned and rises to Signed only when the keeper hands over rules, which lets
  // callers use `known` after testing `stand` alone.
  RulesView view{RulesStand::NotSigned, key->id(), nullptr};
  view.known = open_keeper_of_command(view.me, *control, folder)->known();
  if (view.known) {
    view.stand = RulesStand::Signed;
  }
  return view;
}

} // namespace

// Approval is tested first, then whether there was an answer at all. With A approved and a refused
// list of A and B, A reads as approved, B as refused and C as waiting. With no list at all
// (nullopt), B and C both read as not sent, whereas an empty list makes them wait.
std::string subnet_offer_status_text(const proto::Subnet& subnet,
                                     const std::vector<proto::Subnet>& approved,
                                     const std::optional<std::vector<proto::Subnet>>& refused) {
  if (lists(approved, subnet)) {
    return std::string(OFFER_APPROVED);
  }
  if (!refused) {
    return std::string(OFFER_NOT_SENT);
  }
  return std::string(lists(*refused, subnet) ? OFFER_REFUSED : OFFER_WAITS);
}

base::Result<std::vector<SubnetStatus>>
subnet_offer_statuses(const fs::path& folder, const std::vector<proto::Subnet>& offers) {
  auto view = view_rules(folder);
  if (!view) {
    return view.error();
  }
  std::vector<SubnetStatus> statuses;
  // `known` is null in both of these cases, so the return has to come before the rules are derived
  // below. The order of the offers is kept.
  if (view->stand != RulesStand::Signed) {
    const std::string_view text =
        view->stand == RulesStand::NoNetwork ? OFFER_IN_NO_NETWORK : OFFER_RULES_NOT_SIGNED;
    for (const proto::Subnet& subnet : offers) {
      statuses.push_back({subnet, std::string(text)});
    }
    return statuses;
  }
  // Derived once for the whole list with one reading of the clock, so all rows are judged by the
  // same rules at the same moment.
  const std::vector<proto::Subnet> approved =
      derive_rules_for_machine(view->known->document, view->me, offers, false, base::unix_time_ms())
          .approved.subnets;
  const std::optional<std::vector<proto::Subnet>> refused = read_subnet_refused(folder);
  for (const proto::Subnet& subnet : offers) {
    statuses.push_back({subnet, subnet_offer_status_text(subnet, approved, refused)});
  }
  return statuses;
}

// The local offer is checked first, so a machine that offers nothing gets its answer even if the
// membership or key cannot be read.
base::Result<std::string> exit_offer_status(const fs::path& folder) {
  if (!exit_offer_exists(folder)) {
    return std::string(EXIT_NOT_AN_EXIT);
  }
  auto view = view_rules(folder);
  if (!view) {
    return view.error();
  }
  if (view->stand == RulesStand::NoNetwork) {
    return std::string(EXIT_IN_NO_NETWORK);
  }
  if (view->stand == RulesStand::NotSigned) {
    return std::string(EXIT_RULES_NOT_SIGNED);
  }
  const bool approved =
      std::ranges::any_of(view->known->document.exits.approved,
                          [&view](const auto& approval) { return approval.machine == view->me; });
  if (approved) {
    return std::string(EXIT_APPROVED);
  }
  // The refusal marker is looked at before the known marker: should both exist, the refusal is
  // what is shown.
  if (offer_marker_exists(folder, EXIT_REFUSED_FILE)) {
    return std::string(EXIT_REFUSED);
  }
  if (offer_marker_exists(folder, EXIT_KNOWN_FILE)) {
    return std::string(EXIT_WAITS);
  }
  return std::string(EXIT_NOT_SENT);
}

// Whatever is neither an offer nor a withdrawal falls through to the listing at the end. Offering
// a network twice succeeds with a different text, while withdrawing one that is not offered is a
// NotFound error.
base::Result<void> run_subnet_command(const fs::path& folder, std::string_view system_piece,
                                      const SubnetCommand& command,
                                      const std::function<void(std::string_view)>& print) {
  if (const auto* offer = std::get_if<SubnetOffer>(&command)) {
    auto added = add_subnet_offer(folder, offer->subnet);
    if (!added) {
      return added.error();
    }
    const std::string network = proto::to_string(offer->subnet);
    // The text is chosen at run time, so fmt cannot check it while compiling: both texts have to
    // accept the one network argument.
    print(fmt::format(fmt::runtime(*added ? SUBNET_OFFERED : SUBNET_OFFERED_ALREADY), network));
    print(SUBNET_NEEDS_APPROVAL);
    print(fmt::format(SUBNET_LIST_HINT, system_piece));
    return base::ok();
  }
  if (const auto* withdraw = std::get_if<SubnetWithdraw>(&command)) {
    auto removed = withdraw_subnet_offer(folder, withdraw->subnet);
    if (!removed) {
      return removed.error();
    }
    const std::string network = proto::to_string(withdraw->subnet);
    if (!*removed) {
      return base::Error::of_kind(base::ErrorKind::NotFound, SUBNET_NOT_OFFERED, network);
    }
    print(fmt::format(SUBNET_WITHDRAWN, network));
    return base::ok();
  }
  auto offers = read_network_list_file(folder, SUBNET_OFFERS_FILE);
  if (!offers) {
    return offers.error();
  }
  // Returns before the rules are looked at, so an empty list is reported even where reading the
  // rules would fail.
  if (offers->empty()) {
    print(fmt::format(SUBNET_NONE_OFFERED, system_piece));
    return base::ok();
  }
  auto statuses = subnet_offer_statuses(folder, *offers);
  if (!statuses) {
    return statuses.error();
  }
  for (const SubnetStatus& status : *statuses) {
    print(fmt::format("{:<{}}  {}", proto::to_string(status.subnet), SUBNET_COLUMN_WIDTH,
                      status.status));
  }
  return base::ok();
}

base::Result<void> run_exit_command(const fs::path& folder, std::string_view system_piece,
                                    const ExitCommand& command,
                                    const std::function<void(std::string_view)>& print) {
  if (std::holds_alternative<ExitOffer>(command)) {
    auto created = offer_exit(folder);
    if (!created) {
      return created.error();
    }
    print(*created ? EXIT_OFFERED : EXIT_OFFERED_ALREADY);
    print(EXIT_NEEDS_APPROVAL);
    print(fmt::format(EXIT_STATUS_HINT, system_piece));
    return base::ok();
  }
  if (std::holds_alternative<ExitWithdraw>(command)) {
    auto removed = withdraw_exit_offer(folder);
    if (!removed) {
      return removed.error();
    }
    // The file was not there, so there was nothing to withdraw; the command fails just as it does
    // for a subnet that is not offered.
    if (!*removed) {
      return base::Error::of_kind(base::ErrorKind::NotFound, "{}", EXIT_NOT_OFFERED);
    }
    print(EXIT_WITHDRAWN);
    return base::ok();
  }
  auto status = exit_offer_status(folder);
  if (!status) {
    return status.error();
  }
  print(*status);
  return base::ok();
}

} // namespace quorvel::agent
