#include "quorvel/desktop/machine_views/device_addresses.h"

#include "quorvel/ip/packets/block_translation.h"

namespace quorvel::desktop {

AddressView address_view_of_names(const proto::PeerMap& names) {
  AddressView view{.own = {names.me.id, names.me.v4},
                   .devices = {},
                   .v6_range = names.ranges.v6,
                   .base = names.ranges.v4};
  view.devices.reserve(names.peers.size());
  for (const proto::Peer& peer : names.peers) {
    view.devices.push_back({peer.id, peer.v4});
  }
  return view;
}

std::optional<PrivateAddressHere> device_private_ipv4_here(const std::optional<AddressView>& view,
                                                           const PrivateNetworkHere& here,
                                                           const proto::EndpointId& id) {
  if (!view) {
    return std::nullopt;
  }
  const DeviceAddressRecord* record = nullptr;
  if (view->own.id == id) {
    record = &view->own;
  } else {
    for (const DeviceAddressRecord& device : view->devices) {
      if (device.id == id) {
        record = &device;
        break;
      }
    }
  }
  if (record == nullptr || !record->private_ipv4) {
    return std::nullopt;
  }
  const proto::Ipv4Address address = *record->private_ipv4;
  const bool moved_here = here.carries && here.v6_range == view->v6_range &&
                          here.base == view->base && here.moved_base &&
                          *here.moved_base != view->base;
  if (!moved_here) {
    return PrivateAddressHere{address, false};
  }
  // An address outside the network's range stays, and is this computer's view all the same.
  return PrivateAddressHere{ip::move_into_ipv4_block(address, view->base, *here.moved_base), true};
}

DeviceAddressTexts device_address_texts(const std::optional<AddressView>& view,
                                        const PrivateNetworkHere& here, const proto::EndpointId& id,
                                        std::span<const std::string> reported) {
  DeviceAddressTexts texts;
  if (auto address = device_private_ipv4_here(view, here, id)) {
    texts.private_text = proto::IpAddress(address->address).to_string();
  }
  const std::vector<proto::IpAddress> public_addresses = proto::collect_public_addresses(reported);
  if (!public_addresses.empty()) {
    texts.public_text = public_addresses.front().to_string();
  }
  return texts;
}

void show_device_addresses(const std::optional<AddressView>& view, const PrivateNetworkHere& here,
                           const proto::EndpointId& id, std::span<const std::string> reported,
                           const std::function<void(const DeviceAddressTexts&)>& address_row) {
  const DeviceAddressTexts texts = device_address_texts(view, here, id, reported);
  if (texts.private_text || texts.public_text) {
    address_row(texts);
  }
}

} // namespace quorvel::desktop
