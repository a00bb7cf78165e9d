#pragma once
// A caller's session after its introduction: each request is checked against the caller's
// role and version and against the rules of its kind, kept in the caller's wishes, and the
// whole record handed to the owner of the system's settings with every accepted `Adapter`.
// A request that breaks a rule ends the session; only a refused plan is answered first.
//
// Only the role Client (the network service) may ask for names, networks, an exit and strict
// subnets; `Authorities` comes with version 2, `StrictSubnets` with version 3.

#include "quorvel/net/network/session/caller_wishes.h"
#include "quorvel/net/network/session/held_addresses.h"

#include "quorvel/ip/pipes/net_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::net {

inline constexpr std::string_view CALLER_INTRODUCES_ITSELF_TWICE =
    "the caller introduces itself twice";
inline constexpr std::string_view CALLER_WANTS_OTHER_ADDRESSES =
    "the caller wants addresses that are not ours";
inline constexpr std::string_view CALLER_WANTS_HELD_ADDRESSES =
    "the caller wants addresses that another program has";
inline constexpr std::string_view CALLER_WANTS_OTHER_NAMES =
    "the caller wants names that are not for it";
inline constexpr std::string_view CALLER_WANTS_OTHER_NETWORKS =
    "the caller wants networks that are not for it";
inline constexpr std::string_view CALLER_WANTS_OTHER_EXIT =
    "the caller wants an exit that is not for it";
inline constexpr std::string_view CALLER_VERSION_LACKS_IT =
    "the caller sends what its version does not have";
inline constexpr std::string_view ONLY_SERVICE_CHANGES_STRICT =
    "only the network service can change strict subnet mode";

// Where accepted requests go: the owner's inbox. Its sender gives each message a permit of the
// caller's own (at most four in the inbox) and never learns what the owner did with it.
class CallerInbox {
public:
  virtual ~CallerInbox() = default;
  // After an accepted `Adapter` request: the caller's whole wishes.
  virtual void send_wishes(CallerNumber caller, const CallerWishes& wishes) = 0;
  // The caller's answer to `Ping`.
  virtual void send_alive(CallerNumber caller) = 0;
};

// What the connection does after one request.
struct RequestOutcome {
  // Written to the caller, through its outbox, before the session ends.
  std::optional<ip::NetReply> reply;
  // The certificates the caller wants trusted here, for `set_wanted_authorities` on a worker
  // for blocking work; its failure is logged and the session goes on. Empty clears them.
  std::optional<std::vector<base::Bytes>> authorities;
  // The error that ends the session; none while it goes on.
  std::optional<base::Error> end;
};

class CallerSession {
public:
  // `inbox` and `held` must outlive the session; the connection releases the caller's plan
  // from `held` once the owner has heard that it is gone.
  CallerSession(CallerNumber caller, ip::NetHello hello, CallerInbox& inbox, HeldAddresses& held);

  RequestOutcome on_request(const ip::NetRequest& request);

  CallerNumber caller() const { return caller_; }
  const ip::NetHello& hello() const { return hello_; }
  const CallerWishes& wishes() const { return wishes_; }

private:
  bool is_client() const { return hello_.role == ip::NetCallerRole::Client; }

  RequestOutcome on(const ip::NetRequest::Introduction& request);
  RequestOutcome on(const ip::NetRequest::Adapter& request);
  RequestOutcome on(const ip::NetRequest::Alive& request);
  RequestOutcome on(const ip::NetRequest::Names& request);
  RequestOutcome on(const ip::NetRequest::Networks& request);
  RequestOutcome on(const ip::NetRequest::Exit& request);
  RequestOutcome on(const ip::NetRequest::Authorities& request);
  RequestOutcome on(const ip::NetRequest::StrictSubnets& request);

  CallerNumber caller_;
  ip::NetHello hello_;
  CallerInbox& inbox_;
  HeldAddresses& held_;
  CallerWishes wishes_;
};

} // namespace quorvel::net
