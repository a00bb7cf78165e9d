#pragma once
// The conversations one peer carries through this machine (its talks), and what they reached:
// a packet of the peer that is not for this machine either belongs to a running talk, may
// start one within the machine's limits, or is refused with a packet and, once in a while, an
// audit record. Destination records (subnets) and an exit session describe what the peer
// reached; the sweep ends them 300 s after their last use.

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/flows/forwarded_flow.h"

#include "quorvel/ip/packets/packet_flow.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

namespace quorvel::agent {

inline constexpr std::size_t FLOW_PACKETS_WAITING = 256;
inline constexpr std::size_t DESTINATION_RECORDS_OF_ONE_PEER = 1000;
inline constexpr std::size_t REFUSAL_NOTES_OF_ONE_PEER = 64;
// How long a destination, an exit session or a refusal stays noted after its last use.
inline constexpr std::chrono::seconds USE_NOTED_FOR{300};
// A peer that meets the limits is logged at most this often, with the conversations refused
// since its last line.
inline constexpr std::chrono::seconds TOO_MANY_LOGGED_EVERY{60};

inline constexpr std::string_view IN_A_NETWORK_THE_EXIT_IS_IN =
    "it is in a network that the exit is in";
inline constexpr std::string_view TOO_MANY_CONVERSATIONS =
    "too many conversations through this machine at once";

class Talks {
public:
  struct Setup {
    std::shared_ptr<Flows> flows;
    std::shared_ptr<Audit> audit;
    crypto::EndpointId peer;
    // The peer's private addresses, the only sources its packets may carry
    // (`set_peer_addresses` changes them).
    std::vector<base::IpAddress> peer_addresses;
    // Where refusals and the flows' packets to the peer go.
    std::shared_ptr<FlowPeerLink> link;
  };

  // The talks' tasks run on `executor`.
  Talks(boost::asio::any_io_executor executor, Setup setup);
  // Ends the conversations that still run, as `end_conversations` does.
  ~Talks();
  Talks(const Talks&) = delete;
  Talks& operator=(const Talks&) = delete;

  // Forwards, or refuses, one packet of the peer. `to_this_machine`: addressed to this
  // machine's own private address (the only such packets forwarded are an exit user's DNS).
  void forward_packet(const ip::PacketFlow& flow, base::ByteView packet, bool to_this_machine);

  // The peer's addresses changed (the map of the network gave it another one): its packets
  // from then on are taken from these; running talks go on.
  void set_peer_addresses(std::vector<base::IpAddress> addresses);

  // Ends the records, the session and the notes unused at `judging` for USE_NOTED_FOR, with
  // their audit records; at shutdown `judging` is now + USE_NOTED_FOR, which ends them all.
  void sweep(base::Clock::time_point judging);

  // Ends the conversations that still run, at once: their tasks wait on the packets that only
  // the talks send them, and would otherwise hold those packets, and themselves, for good.
  void end_conversations();

  // Talks whose conversation still runs.
  std::size_t running() const;
  // Whether a talk, a record, a session or a note is left for a later sweep.
  bool holds_anything() const;

private:
  using Key = std::tuple<ip::ConversationKind, base::IpAddress, std::uint16_t, base::IpAddress,
                         std::uint16_t>;
  struct Talk {
    std::shared_ptr<FlowPackets> packets;
    bool exit = false;
  };
  struct Destination {
    std::shared_ptr<FlowTraffic> traffic;
    base::Clock::time_point seen;
  };
  struct ExitSession {
    std::shared_ptr<FlowTraffic> traffic;
    base::Clock::time_point seen;
  };
  // (to, udp).
  using DestinationKey = std::pair<base::SocketAddress, bool>;

  // What a call under mu_ leaves to do once it is let go: audit records to append, and the
  // count of refused conversations to log.
  struct AfterLock {
    std::vector<proto::AuditEvent> audited;
    std::optional<std::uint64_t> too_many;
  };

  void forward_locked(const ip::PacketFlow& flow, base::ByteView packet, bool to_this_machine,
                      AfterLock& after);
  // Counts a conversation refused for the limits; a minute after the last line, the count
  // goes into `after` to be logged.
  void note_too_many_locked(base::Clock::time_point now, AfterLock& after);
  void finish(AfterLock after) const;
  void refuse(base::ByteView packet, ip::RefusalKind kind) const;

  boost::asio::any_io_executor executor_;
  Setup setup_; // its peer_addresses guarded by mu_
  std::shared_ptr<base::Permits> connecting_;
  mutable std::mutex mu_;
  std::map<Key, Talk> open_;                            // guarded by mu_
  std::map<DestinationKey, Destination> targets_;       // guarded by mu_
  std::map<Key, base::Clock::time_point> refused_;      // guarded by mu_
  std::optional<ExitSession> exit_;                     // guarded by mu_
  std::optional<base::Clock::time_point> exit_refused_; // guarded by mu_
  // Conversations refused for the limits and not logged yet, and when the last line was.
  std::uint64_t too_many_ = 0;                             // guarded by mu_
  std::optional<base::Clock::time_point> too_many_logged_; // guarded by mu_
};

} // namespace quorvel::agent
