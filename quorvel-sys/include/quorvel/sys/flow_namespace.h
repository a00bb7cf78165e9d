#pragma once
// The network namespace in which this machine's own TCP answers the TCP conversations that
// peers send through it into offered subnets and exits.
//
// A peer's segments are written into the TUN device "qvflows" of a namespace that the agent
// makes for itself. There an nftables rule hands every TCP segment arriving on the device to a
// transparent listener (tproxy, marked 1; the rule "fwmark 1 lookup 100" and the routes
// "local 0.0.0.0/0" and "local ::/0" on lo in table 100 deliver it locally), so the kernel
// answers as the address the peer wanted, and whatever it sends toward the peer leaves by the
// default routes through the same device. An accepted socket's own address is the one the
// peer wanted, its peer address the peer's. The namespace lasts while its descriptors do.
//
// Making one takes the right to make network namespaces (root).

#include "quorvel/sys/file_descriptor.h"
#include "quorvel/sys/system_commands.h"
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view FLOW_ADAPTER_NAME = "qvflows";
inline constexpr std::string_view FLOW_TABLE_NAME = "qvflows";
inline constexpr std::uint32_t FLOW_MARK = 1;
inline constexpr std::uint32_t FLOW_ROUTE_TABLE = 100;
// The listeners' buffers: a socket accepted from them starts with these, and the window scale
// it agrees with the peer then allows any smaller buffer set later too.
inline constexpr int FLOW_LISTENER_BUFFER_BYTES = 262'144;
inline constexpr std::string_view MAKING_FLOW_NAMESPACE =
    "making the network namespace for forwarded TCP";

struct FlowNamespace {
  // "qvflows", in the namespace; its reads complete on the executor given.
  std::shared_ptr<TunAdapter> adapter;
  // Transparent listeners, non-blocking and close-on-exec, on the same port: IPv4, and IPv6
  // for IPv6 only (none when the namespace has no IPv6).
  FileDescriptor listener_v4{-1};
  FileDescriptor listener_v6{-1};
  std::uint16_t port = 0;
};

// The nftables script of the namespace: TCP arriving on the flows' device goes to `port`.
std::string flow_tproxy_script(std::uint16_t port);

// Makes the namespace on a thread of its own, which leaves it again; the caller's thread never
// changes namespace. `runner` loads the nftables script (started from that thread, so inside).
// Fails with MAKING_FLOW_NAMESPACE over the system's error (kind PermissionDenied for a caller
// without the right).
base::Result<FlowNamespace> open_flow_namespace(boost::asio::any_io_executor executor,
                                                CommandRunner& runner);

// What a forwarded TCP connection of this machine is set to, on either side.
struct ForwardedTcpSettings {
  int buffer_bytes = 32'768;
  std::chrono::seconds keepalive{60};
  // How long sent data may stay unacknowledged before the connection is dropped.
  std::chrono::seconds user_timeout{900};
};

// Sets the buffers, keep-alive (idle and interval both `keepalive`), the user time-out and
// no Nagle delay on the TCP socket `fd`. Fails with the system's error of the first option
// that fails.
base::Result<void> tune_forwarded_tcp(int fd, const ForwardedTcpSettings& settings);

// The states of a TCP socket, as the kernel reports them.
enum class TcpState {
  Established,
  SynSent,
  SynReceived,
  FinWait1,
  FinWait2,
  TimeWait,
  Closed,
  CloseWait,
  LastAck,
  Listen,
  Closing,
};

// The state of the TCP socket `fd`; none when the kernel does not say.
std::optional<TcpState> tcp_state(int fd);

} // namespace quorvel::sys
