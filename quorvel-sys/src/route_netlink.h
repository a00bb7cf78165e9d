#pragma once
// Requests to the kernel's routing socket (rtnetlink), shared by the files that change and read
// links, addresses and routes: a request is built with its attributes, sent, and answered by
// an acknowledgement or by the messages of a dump.

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::sys::detail {

class NetlinkRequest {
public:
  // A message of `type` whose fixed part is `body`.
  template <class Body>
  NetlinkRequest(std::uint16_t type, std::uint16_t flags, const Body& body)
      : bytes_(NLMSG_LENGTH(sizeof(Body))) {
    header()->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    header()->nlmsg_type = type;
    header()->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(header()), &body, sizeof(Body));
  }

  void add(std::uint16_t type, const void* data, std::size_t length);
  template <class Value> void add_value(std::uint16_t type, const Value& value) {
    add(type, &value, sizeof value);
  }
  // Opens an attribute that holds attributes; `end_nested` with its offset closes it.
  std::size_t begin_nested(std::uint16_t type);
  void end_nested(std::size_t at);

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
  // Allocated by `new`, so aligned for the headers written in place.
  std::vector<std::uint8_t> bytes_;
};

// The attributes after a message's fixed part of `body_size` bytes.
void for_each_attribute(const nlmsghdr* message, std::size_t body_size,
                        const std::function<void(const rtattr*)>& visit);
// The attributes inside a nested one.
void for_each_nested(const rtattr* attribute, const std::function<void(const rtattr*)>& visit);

// AF_INET or AF_INET6.
int address_family_of(base::IpFamily family);
// The address that an attribute of a message of `family` holds; none when its length does not
// fit the family.
std::optional<base::IpAddress> address_attribute(const rtattr* attribute, int family);
// Adds `address` as an attribute of its length.
void add_address(NetlinkRequest& request, std::uint16_t type, const base::IpAddress& address);

// A routing socket of the calling thread's network namespace; it stays in that namespace
// whichever thread uses it later. Calls block.
class RouteNetlink {
public:
  // Fails with the system's error.
  static base::Result<RouteNetlink> open();
  RouteNetlink(RouteNetlink&&) noexcept;
  RouteNetlink& operator=(RouteNetlink&&) noexcept;
  ~RouteNetlink();

  // Sends `request` with an acknowledgement asked for and waits for it. Fails with the
  // kernel's error as the system's error (kind AlreadyExists for EEXIST, NotFound for ESRCH
  // and ENOENT among them).
  base::Result<void> change(NetlinkRequest request);
  // Sends `request` as a dump and gives each message of the answer, whole.
  base::Result<std::vector<std::vector<std::uint8_t>>> dump(NetlinkRequest request);
  // Sends `request`, a question that is no dump, and gives each message of its answer, whole.
  // Fails like `change`.
  base::Result<std::vector<std::vector<std::uint8_t>>> ask(NetlinkRequest request);

private:
  explicit RouteNetlink(int fd) : fd_(fd) {}
  base::Result<void> send(NetlinkRequest& request);
  base::Result<std::vector<std::vector<std::uint8_t>>> answer_of(NetlinkRequest request);

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

} // namespace quorvel::sys::detail
