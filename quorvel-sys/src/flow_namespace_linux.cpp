#include "quorvel/sys/flow_namespace.h"

#include "route_netlink.h"

#include "quorvel/base/system_error.h"

// <net/if.h> before the kernel headers, which otherwise define its flags a second time.
#include <net/if.h>

#include <fcntl.h>
#include <linux/fib_rules.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace quorvel::sys {
namespace {

base::Result<void> write_proc_value(const std::filesystem::path& path, std::string_view value) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return base::error_from_errno(errno).context("opening {}", path.string());
  }
  if (::write(file.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
    return base::error_from_errno(errno).context("writing {}", path.string());
  }
  return base::ok();
}

base::Result<void> bring_up(detail::RouteNetlink& netlink, unsigned index) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = static_cast<int>(index);
  link.ifi_flags = IFF_UP;
  link.ifi_change = IFF_UP;
  return netlink.change(detail::NetlinkRequest(RTM_NEWLINK, 0, link));
}

// A route to everything of `family` through `index`: the main table's default route, or
// table 100's route that makes every address local.
base::Result<void> add_catch_all_route(detail::RouteNetlink& netlink, base::IpFamily family,
                                       unsigned index, bool local) {
  rtmsg body{};
  body.rtm_family = static_cast<unsigned char>(detail::address_family_of(family));
  body.rtm_dst_len = 0;
  const std::uint32_t table = local ? FLOW_ROUTE_TABLE : std::uint32_t{RT_TABLE_MAIN};
  body.rtm_table = static_cast<unsigned char>(table);
  body.rtm_protocol = RTPROT_STATIC;
  body.rtm_scope = static_cast<unsigned char>(local ? RT_SCOPE_HOST : RT_SCOPE_LINK);
  body.rtm_type = static_cast<unsigned char>(local ? RTN_LOCAL : RTN_UNICAST);
  detail::NetlinkRequest request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, body);
  request.add_value(RTA_TABLE, table);
  request.add_value(RTA_OIF, static_cast<std::uint32_t>(index));
  return netlink.change(std::move(request));
}

// "fwmark 1 lookup 100".
base::Result<void> add_mark_rule(detail::RouteNetlink& netlink, base::IpFamily family) {
  fib_rule_hdr body{};
  body.family = static_cast<unsigned char>(detail::address_family_of(family));
  body.action = FR_ACT_TO_TBL;
  body.table = static_cast<unsigned char>(FLOW_ROUTE_TABLE);
  detail::NetlinkRequest request(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, body);
  request.add_value(FRA_FWMARK, FLOW_MARK);
  request.add_value(FRA_TABLE, FLOW_ROUTE_TABLE);
  return netlink.change(std::move(request));
}

// The default route through the device, and every address local to the marked segments.
base::Result<void> route_family(detail::RouteNetlink& netlink, base::IpFamily family,
                                unsigned device, unsigned loopback) {
  if (auto added = add_catch_all_route(netlink, family, device, false); !added) {
    return added;
  }
  if (auto added = add_catch_all_route(netlink, family, loopback, true); !added) {
    return added;
  }
  return add_mark_rule(netlink, family);
}

base::Result<void> set_option(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return base::error_from_errno(errno).context("setting {}", what);
  }
  return base::ok();
}

// A transparent TCP listener of `family` on `port` (0: one the system picks).
base::Result<FileDescriptor> open_listener(base::IpFamily family, std::uint16_t port) {
  const bool v6 = family == base::IpFamily::V6;
  FileDescriptor socket(
      ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) {
    return base::error_from_errno(errno).context("opening a listener");
  }
  const int fd = socket.get();
  base::Result<void> set = v6 ? set_option(fd, SOL_IPV6, IPV6_TRANSPARENT, 1, "IPV6_TRANSPARENT")
                              : set_option(fd, SOL_IP, IP_TRANSPARENT, 1, "IP_TRANSPARENT");
  if (set && v6) {
    set = set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY");
  }
  for (const int name : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (set) {
      set = set_option(fd, SOL_SOCKET, name, FLOW_LISTENER_BUFFER_BYTES, "the listener's buffers");
    }
  }
  if (!set) {
    return std::move(set.error());
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    return base::error_from_errno(errno).context("opening a listener");
  }
  return socket;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Everything of the namespace, on a thread that has just left the caller's namespace.
base::Result<FlowNamespace> make_inside(boost::asio::any_io_executor executor,
                                        CommandRunner& runner) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return base::error_from_errno(errno).context("making a network namespace");
  }
  base::Result<detail::RouteNetlink> netlink = detail::RouteNetlink::open();
  if (!netlink) {
    return std::move(netlink.error());
  }
  const unsigned loopback = ::if_nametoindex("lo");
  if (auto up = bring_up(*netlink, loopback); !up) {
    return std::move(up).context("bringing lo up").error();
  }
  base::Result<OpenedTunAdapter> opened = TunAdapter::open(executor, FLOW_ADAPTER_NAME);
  if (!opened) {
    return std::move(opened.error());
  }
  FlowNamespace flows;
  flows.adapter = std::move(opened->adapter);
  const unsigned device = flows.adapter->interface_index();
  // The peers' addresses are routed back through the device they came in by, but the check of
  // the way back would judge them by the main table before the mark is seen.
  const std::string name(FLOW_ADAPTER_NAME);
  for (const std::string conf : {"all", "default", name.c_str()}) {
    if (auto off = write_proc_value("/proc/sys/net/ipv4/conf/" + conf + "/rp_filter", "0"); !off) {
      return std::move(off.error());
    }
  }
  if (auto routed = route_family(*netlink, base::IpFamily::V4, device, loopback); !routed) {
    return std::move(routed).context("routing IPv4 to the listener").error();
  }
  base::Result<FileDescriptor> v4 = open_listener(base::IpFamily::V4, 0);
  if (!v4) {
    return std::move(v4.error());
  }
  flows.listener_v4 = std::move(*v4);
  flows.port = port_of(flows.listener_v4.get());
  // IPv6 only where the system has it; without it forwarded IPv6 TCP finds no listener.
  const bool ipv6 = route_family(*netlink, base::IpFamily::V6, device, loopback).has_value();
  if (ipv6) {
    if (base::Result<FileDescriptor> listener = open_listener(base::IpFamily::V6, flows.port)) {
      flows.listener_v6 = std::move(*listener);
    }
  }
  const SystemCommand load{std::string(NFT_PROGRAM), {"-f", "-"}, flow_tproxy_script(flows.port)};
  if (auto loaded = runner.run(load); !loaded) {
    return std::move(loaded.error());
  }
  return flows;
}

} // namespace

std::string flow_tproxy_script(std::uint16_t port) {
  const std::string table(FLOW_TABLE_NAME);
  const std::string device(FLOW_ADAPTER_NAME);
  return "table inet " + table +
         " {\n"
         "  chain prerouting {\n"
         "    type filter hook prerouting priority mangle; policy accept;\n"
         "    iifname \"" +
         device + "\" meta l4proto tcp meta mark set " + std::to_string(FLOW_MARK) +
         " tproxy to :" + std::to_string(port) +
         "\n"
         "  }\n"
         "}\n";
}

base::Result<FlowNamespace> open_flow_namespace(boost::asio::any_io_executor executor,
                                                CommandRunner& runner) {
  base::Result<FlowNamespace> made = base::Error("the namespace's thread did not run");
  // unshare moves only the calling thread, which then ends; what it opened keeps the namespace.
  std::thread maker([&] { made = make_inside(std::move(executor), runner); });
  maker.join();
  if (!made) {
    return std::move(made).context("{}", MAKING_FLOW_NAMESPACE).error();
  }
  return made;
}

base::Result<void> tune_forwarded_tcp(int fd, const ForwardedTcpSettings& settings) {
  const int keepalive = static_cast<int>(settings.keepalive.count());
  const int user_timeout_ms =
      static_cast<int>(std::chrono::milliseconds(settings.user_timeout).count());
  struct Option {
    int level;
    int name;
    int value;
    std::string_view what;
  };
  const Option options[] = {
      {SOL_SOCKET, SO_RCVBUF, settings.buffer_bytes, "SO_RCVBUF"},
      {SOL_SOCKET, SO_SNDBUF, settings.buffer_bytes, "SO_SNDBUF"},
      {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, keepalive, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, keepalive, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_USER_TIMEOUT, user_timeout_ms, "TCP_USER_TIMEOUT"},
      {IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"},
  };
  for (const Option& option : options) {
    if (auto set = set_option(fd, option.level, option.name, option.value, option.what); !set) {
      return set;
    }
  }
  return base::ok();
}

std::optional<TcpState> tcp_state(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return std::nullopt;
  }
  // The kernel's numbering of tcpi_state.
  switch (info.tcpi_state) {
  case 1:
    return TcpState::Established;
  case 2:
    return TcpState::SynSent;
  case 3:
    return TcpState::SynReceived;
  case 4:
    return TcpState::FinWait1;
  case 5:
    return TcpState::FinWait2;
  case 6:
    return TcpState::TimeWait;
  case 7:
    return TcpState::Closed;
  case 8:
    return TcpState::CloseWait;
  case 9:
    return TcpState::LastAck;
  case 10:
    return TcpState::Listen;
  case 11:
    return TcpState::Closing;
  default:
    return std::nullopt;
  }
}

} // namespace quorvel::sys
