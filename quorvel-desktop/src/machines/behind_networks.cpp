#include "quorvel/desktop/machines/behind_networks.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::desktop {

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

std::vector<BehindNetworkItem> list_behind_networks(std::span<const ApprovedNetwork> approved,
                                                    std::span<const proto::SubnetOffer> offered) {
  std::vector<BehindNetworkItem> items;
  items.reserve(approved.size() + offered.size());
  for (std::size_t index = 0; index < approved.size(); ++index) {
    const ApprovedNetwork& entry = approved[index];
    const bool still_offered =
        std::any_of(offered.begin(), offered.end(), [&](const proto::SubnetOffer& offer) {
          return offer.machine == entry.machine && offer.subnet == entry.network;
        });
    const auto earlier = static_cast<std::size_t>(std::count_if(
        approved.begin(), approved.begin() + static_cast<std::ptrdiff_t>(index),
        [&](const ApprovedNetwork& other) { return other.network == entry.network; }));
    items.push_back(BehindNetworkItem{BehindNetworkState::Approved, still_offered, earlier,
                                      entry.machine, entry.network});
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const BehindNetworkItem& a, const BehindNetworkItem& b) {
                     return network_sorts_before(a.network, b.network);
                   });
  for (const proto::SubnetOffer& offer : offered) {
    const bool is_approved =
        std::any_of(approved.begin(), approved.end(), [&](const ApprovedNetwork& entry) {
          return entry.machine == offer.machine && entry.network == offer.subnet;
        });
    if (is_approved) {
      continue;
    }
    items.push_back(
        BehindNetworkItem{offer.refused ? BehindNetworkState::Refused : BehindNetworkState::Waiting,
                          false, 0, offer.machine, offer.subnet});
  }
  return items;
}

std::string network_offer_title(std::string_view machine_name, const proto::Subnet& network) {
  return fmt::format("{} offers {}/{}", machine_name, network.address.to_string(),
                     static_cast<unsigned>(network.length));
}

} // namespace quorvel::desktop
