#pragma once
// The adapter handle of this system's TUN device, for the owner's packet path and pump.

#include "quorvel/net/network/owner/net_system.h"

#include "quorvel/sys/tun_adapter.h"

#include <memory>

namespace quorvel::net {

std::shared_ptr<AdapterHandle> tun_adapter_handle(std::shared_ptr<sys::TunAdapter> adapter);

} // namespace quorvel::net
