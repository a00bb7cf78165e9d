#include "quorvel/desktop/subnets/subnet_rows.h"

#include "quorvel/base/socket_address.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

// An address text as the machine list gives it: an address, or one with a port.
std::optional<base::IpAddress> address_in_text(const std::string& text) {
  if (base::Result<base::IpAddress> address = base::IpAddress::parse(text)) {
    return *address;
  }
  if (base::Result<base::SocketAddress> at = base::SocketAddress::parse(text)) {
    return at->ip;
  }
  return std::nullopt;
}

} // namespace

bool network_sorts_before(const proto::Subnet& a, const proto::Subnet& b) {
  if (a.address.is_v4() != b.address.is_v4()) {
    return a.address.is_v4();
  }
  const auto a_bytes = a.address.octets();
  const auto b_bytes = b.address.octets();
  if (!std::ranges::equal(a_bytes, b_bytes)) {
    return std::ranges::lexicographical_compare(a_bytes, b_bytes);
  }
  return a.length < b.length;
}

std::vector<SubnetRow> list_behind_networks(std::span<const mesh::Approval> approved,
                                            std::span<const proto::SubnetOffer> offered) {
  std::vector<SubnetRow> rows;
  rows.reserve(approved.size() + offered.size());
  for (std::size_t index = 0; index < approved.size(); ++index) {
    const mesh::Approval& entry = approved[index];
    const bool still_offered =
        std::any_of(offered.begin(), offered.end(), [&](const proto::SubnetOffer& offer) {
          return offer.machine == entry.machine && offer.subnet == entry.subnet;
        });
    const auto earlier = static_cast<std::size_t>(
        std::count_if(approved.begin(), approved.begin() + static_cast<std::ptrdiff_t>(index),
                      [&](const mesh::Approval& other) { return other.subnet == entry.subnet; }));
    rows.push_back(SubnetRow{SubnetRowState::Approved, still_offered, entry.id, earlier,
                             entry.machine, entry.subnet});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const SubnetRow& a, const SubnetRow& b) {
    return network_sorts_before(a.network, b.network);
  });
  for (const proto::SubnetOffer& offer : offered) {
    const bool is_approved =
        std::any_of(approved.begin(), approved.end(), [&](const mesh::Approval& entry) {
          return entry.machine == offer.machine && entry.subnet == offer.subnet;
        });
    if (is_approved) {
      continue;
    }
    rows.push_back(SubnetRow{offer.refused ? SubnetRowState::Refused : SubnetRowState::Offered,
                             false, 0, 0, offer.machine, offer.subnet});
  }
  return rows;
}

std::vector<SubnetRow> rows_of_machine(std::span<const SubnetRow> rows,
                                       const proto::EndpointId& machine) {
  std::vector<SubnetRow> own;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(own),
               [&](const SubnetRow& row) { return row.machine == machine; });
  return own;
}

std::string network_offer_title(std::string_view machine_name, const proto::Subnet& network) {
  return fmt::format("{} offers {}/{}", machine_name, network.address.to_string(),
                     static_cast<unsigned>(network.length));
}

bool networks_overlap(const proto::Subnet& a, const proto::Subnet& b) {
  if (a.address.is_v4() != b.address.is_v4()) {
    return false;
  }
  const unsigned shorter = std::min<unsigned>(a.length, b.length);
  return proto::same_prefix(a.address.octets(), b.address.octets(), shorter);
}

bool rules_cover_network(std::span<const mesh::SubnetRule> rules, const proto::Subnet& network) {
  return std::any_of(rules.begin(), rules.end(), [&](const mesh::SubnetRule& rule) {
    return networks_overlap(rule.spec.to, network);
  });
}

SubnetRowLook subnet_row_look(const SubnetRow& row, bool rules_signed, bool covered) {
  switch (row.state) {
  case SubnetRowState::Offered:
    return rules_signed ? SubnetRowLook{OFFERED_WAITS, kit::AMBER}
                        : SubnetRowLook{OFFERED_NEEDS_SIGNED_RULES, kit::MUTED};
  case SubnetRowState::Refused:
    return {REFUSED_BY_ADMIN, kit::MUTED};
  case SubnetRowState::Approved:
    if (!row.still_offered) {
      return {APPROVED_NOT_OFFERED, kit::AMBER};
    }
    if (!covered) {
      return {APPROVED_NO_RULE, kit::AMBER};
    }
    return row.earlier_approvals == 0 ? SubnetRowLook{APPROVED, kit::GREEN}
                                      : SubnetRowLook{APPROVED_FOR_WHEN_AWAY, kit::GREEN};
  }
  return {REFUSED_BY_ADMIN, kit::MUTED};
}

std::vector<SubnetRowButton> subnet_row_buttons(const SubnetRow& row, bool rules_signed) {
  switch (row.state) {
  case SubnetRowState::Offered:
    if (!rules_signed) {
      return {};
    }
    return {{"Approve", SubnetDecision::Approve, 0}, {"Refuse", SubnetDecision::Refuse, 0}};
  case SubnetRowState::Refused:
    if (!rules_signed) {
      return {};
    }
    return {{"Approve", SubnetDecision::Approve, 0}};
  case SubnetRowState::Approved: {
    std::vector<SubnetRowButton> buttons;
    if (row.earlier_approvals > 0) {
      buttons.push_back({"Try it first", SubnetDecision::TryFirst, row.approval_number});
    }
    buttons.push_back({"Take back", SubnetDecision::TakeBack, row.approval_number});
    return buttons;
  }
  }
  return {};
}

std::optional<proto::Subnet> suggest_network_for_machine(std::span<const std::string> addresses) {
  std::vector<base::Ipv4Address> candidates;
  for (const std::string& text : addresses) {
    const std::optional<base::IpAddress> address = address_in_text(text);
    if (!address) {
      continue;
    }
    const base::IpAddress plain = address->unmapped();
    const base::Ipv4Address* v4 = plain.v4();
    if (v4 == nullptr || proto::is_public(plain)) {
      continue;
    }
    base::Ipv4Address network = *v4;
    network.octets[3] = 0;
    if (!proto::explain_reserved_network(proto::Subnet{network, 24})) {
      continue;
    }
    candidates.push_back(network);
  }
  std::sort(
      candidates.begin(), candidates.end(),
      [](const base::Ipv4Address& a, const base::Ipv4Address& b) { return a.octets < b.octets; });
  if (candidates.empty()) {
    return std::nullopt;
  }
  const auto outside_172 =
      std::find_if(candidates.begin(), candidates.end(),
                   [](const base::Ipv4Address& a) { return a.octets[0] != 172; });
  return proto::Subnet{outside_172 != candidates.end() ? *outside_172 : candidates.front(), 24};
}

} // namespace quorvel::desktop
