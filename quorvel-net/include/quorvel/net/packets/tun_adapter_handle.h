#pragma once
// The adapter handle of this system's TUN device, for the owner's packet path and pump.

#include "quorvel/net/owner/net_system.h"

#include "quorvel/sys/tun_adapter.h"

#include <memory>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view ADAPTER_HAS_NO_ROOM = "the adapter has no room for a packet now";

std::shared_ptr<AdapterHandle> tun_adapter_handle(std::shared_ptr<sys::TunAdapter> adapter);

} // namespace quorvel::net
