#pragma once
// The set-up the route tests share, run inside a network namespace of the test's own: a TUN
// adapter, and a veth pair whose end eth7 is the computer's way out (10.99.0.2/24 with the
// default route via 10.99.0.1), plus whatever further iproute2 commands a test needs.

#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/base/error.h"

#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>

namespace quorvel::net::testing {

inline base::Result<sys::OpenedTunAdapter> open_adapter_beside_veth(boost::asio::io_context& io,
                                                                    std::string_view more = {}) {
  auto opened = sys::TunAdapter::open(io.get_executor());
  if (!opened) {
    return std::move(opened.error());
  }
  std::string commands = "ip link add eth7 type veth peer name eth8 && ip link set eth8 up && "
                         "ip link set eth7 up && ip addr add 10.99.0.2/24 dev eth7 && "
                         "ip route add default via 10.99.0.1 dev eth7 metric 100";
  if (!more.empty()) {
    commands += " && ";
    commands += more;
  }
  if (!sys::testing::run_here(commands)) {
    return base::Error("cannot make a veth pair with iproute2");
  }
  return opened;
}

} // namespace quorvel::net::testing
