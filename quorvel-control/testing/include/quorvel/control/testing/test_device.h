#pragma once
// A device of the tests that speaks the control protocol as a real one does: a key of its own,
// a QUIC endpoint on this machine, one connection to a control plane, one stream for each
// request, and a watch that reads events and hands in reports.
//
// It also speaks the signed-rules protocol as devices do: a connection of its own for each
// question and for each watch of the rules. It keeps a copy of its network's signed rules that
// it checked with the mesh's checks, and as an admin's device it drafts and signs the next
// versions with the mesh's drafts.
//
// Every call runs on the executor the device was made on. Name what you pass rather than
// making it inside a co_await expression: g++ 12 destroys such temporaries twice.

#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/draft/rules_first_version.h"
#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/control_watch_stream.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/https_messages.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/network_watch_messages.h"
#include "quorvel/proto/signed_rules_messages.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control::testing {

// Where a control plane is reached: its id, its UDP addresses and relays.
struct ControlPlaneAt {
  crypto::EndpointId id;
  transport::TransportAddresses addresses;
};

// What a join ticket's text tells a device: the control plane and the key to send.
struct TicketTarget {
  ControlPlaneAt at;
  std::string key;
};

// Reads a join ticket as a device does. Fails with the ticket reader's texts.
base::Result<TicketTarget> read_join_ticket(std::string_view text);

// An open watch: events come down, reports go up.
class TestWatch {
public:
  using Stream =
      proto::UploadingWatch<proto::ControlWatchEvent, proto::SendStreamOf<transport::Connection>>;
  explicit TestWatch(Stream stream) : stream_(std::move(stream)) {}

  // The next event, waiting for it; fails with the error that ended the watch ("the control
  // plane ended the watch" around the stream's), and with kind Cancelled after that.
  boost::asio::awaitable<base::Result<proto::ControlWatchEvent>> next();

  // One report, one frame, as the watch's intake reads them.
  boost::asio::awaitable<base::Result<void>> report(proto::ControlWatchUpload upload);
  boost::asio::awaitable<base::Result<void>> report_addrs(proto::DeviceAddrs addrs);
  boost::asio::awaitable<base::Result<void>> report_audit(std::vector<proto::SignedRecord> records);
  boost::asio::awaitable<base::Result<void>> report_half(proto::Half half);

  // Ends the reports; the control plane then ends the watch.
  boost::asio::awaitable<base::Result<void>> finish();

private:
  Stream stream_;
};

// An open watch of the signed rules on a connection of its own: answers come down, the
// version numbers the device checked go up.
class TestRulesWatch {
public:
  using Stream =
      proto::UploadingWatch<proto::TrustReply, proto::SendStreamOf<transport::Connection>>;
  TestRulesWatch(transport::Connection connection, Stream stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  // The next answer, waiting for it; fails with the error that ended the watch ("the control
  // plane ended the watch" around the stream's), and with kind Cancelled after that.
  boost::asio::awaitable<base::Result<proto::TrustReply>> next();
  // One checked version number, one frame.
  boost::asio::awaitable<base::Result<void>> report_checked(std::uint64_t number);
  // Ends the watch by closing its connection.
  void close();

private:
  transport::Connection connection_;
  Stream stream_;
};

// A device's watch of its view of the private network (`WatchMap`).
class TestMapWatch {
public:
  using Stream =
      proto::UploadingWatch<proto::PeerMapReply, proto::SendStreamOf<transport::Connection>>;
  TestMapWatch(transport::Connection connection, Stream stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  // The next answer, waiting for it; fails as `TestRulesWatch::next` does.
  boost::asio::awaitable<base::Result<proto::PeerMapReply>> next();
  // The counters of the watch's connection.
  boost::asio::awaitable<transport::ConnectionStats> stats() const;
  // Ends the watch by closing its connection.
  void close();

private:
  transport::Connection connection_;
  Stream stream_;
};

// A change of a draft of the rules; a refusal drops the draft.
using DraftChange = std::function<base::Result<void>(mesh::RulesDraft&)>;

class TestDevice {
public:
  // A device with a fresh key, its endpoint bound on `executor` to any port of `at` (every
  // IPv4 address of this machine by default; a loopback address of its own stands for a
  // device elsewhere) with `transport`'s settings. Fails as the key's making or the endpoint's
  // bind does.
  static base::Result<TestDevice>
  create(boost::asio::any_io_executor executor,
         base::IpAddress at = base::IpAddress::unspecified(base::IpFamily::V4),
         transport::TransportSettings transport = {});

  const crypto::EndpointId& id() const { return endpoint_.id(); }
  // Its key as Ed25519 signer (the endpoint's key) with an ML-DSA-65 pair beside it, to sign
  // what the device writes (its activity records).
  const mesh::SigningKeys& keys() const { return *keys_; }

  // Connects to the control plane on the control protocol; later calls use this connection.
  boost::asio::awaitable<base::Result<void>> reach(ControlPlaneAt at);
  // Reads the ticket and connects to the control plane it names; gives the ticket's key.
  boost::asio::awaitable<base::Result<std::string>> reach_ticket(std::string ticket);

  // One request, one stream: the control plane's reply, a refusal being `Error`. Fails when
  // the exchange does ("opening stream", the frame's error, "reading control response").
  boost::asio::awaitable<base::Result<proto::ControlReply>> ask(proto::ControlRequest request);
  // The counts of the connection `reach` made, for benchmarks that count packets; fails
  // before `reach`.
  boost::asio::awaitable<base::Result<transport::ConnectionStats>> control_stats();
  // The same with the envelope as given, of any version.
  boost::asio::awaitable<base::Result<proto::ControlReply>>
  ask(proto::ControlRequestEnvelope envelope);
  // Enrols with `key` (`Join`).
  boost::asio::awaitable<base::Result<proto::ControlReply>> join(std::string key,
                                                                 proto::DeviceInfo info);
  // Opens the device's watch on a stream of its own.
  boost::asio::awaitable<base::Result<TestWatch>> watch(proto::DeviceInfo info);

  // One question of the signed-rules protocol on a connection of its own, to the control
  // plane it reached: the answer, a refusal being `Refused`. Fails as the connecting or the
  // exchange does ("opening stream", the frame's error, "reading the control plane's answer").
  boost::asio::awaitable<base::Result<proto::TrustReply>> ask_rules(proto::TrustRequest request);
  // Opens a watch of the signed rules after `after` on a connection of its own.
  boost::asio::awaitable<base::Result<TestRulesWatch>>
  watch_rules(std::optional<std::uint64_t> after);

  // One question of the network protocol on a connection of its own: the answer, a refusal
  // being `Refused`. Fails as `ask_rules` does.
  boost::asio::awaitable<base::Result<proto::PortRulesReply>>
  ask_network(proto::NetworkRequest request);
  // Opens a watch of the device's view of the private network on a connection of its own.
  boost::asio::awaitable<base::Result<TestMapWatch>> watch_map(bool serving);

  // One question of the HTTPS certificate protocol on a connection of its own; fails as
  // `ask_rules` does.
  boost::asio::awaitable<base::Result<proto::HttpsReply>> ask_https(proto::HttpsRequest request);

  // One question of the update protocol on a connection of its own.
  boost::asio::awaitable<base::Result<proto::UpdateReply>> ask_update(proto::UpdateRequest request);
  // A download of the update protocol: its first answer and, after Sending, every byte to the
  // stream's end (kept only when `keep` is set, else counted); fails when the stream breaks
  // off.
  struct UpdateDownload {
    proto::UpdateReply answer;
    base::Bytes installer;
    std::uint64_t received = 0;
  };
  boost::asio::awaitable<base::Result<UpdateDownload>>
  download_update(std::string target, std::array<std::uint8_t, 32> sha256, bool keep = true);

  // The copy of the network's signed rules that the device checked; null until it took some.
  const std::shared_ptr<const mesh::Known>& rules() const { return rules_; }
  // Checks `state` against the copy (from its first version when there is none) at `now_ms`
  // and keeps the result. Fails with the check's refusal; the copy stays as it was then.
  base::Result<void> take_rules(const proto::TrustState& state, std::uint64_t now_ms);
  base::Result<void> take_rules(const proto::RulesVersions& versions, std::uint64_t now_ms);
  // Asks for the versions after the copy's newest, page after page, and takes each page. Gives
  // the last answer, which is not a `State` when the control plane answered otherwise. Fails
  // as `ask_rules` and `take_rules` do.
  boost::asio::awaitable<base::Result<proto::TrustReply>> fetch_rules(std::uint64_t now_ms);

  // Version 1 of `network`, drafted by this device at `now_ms` and signed with its keys; with
  // `post_quantum` the version records the device's ML-DSA key, so that it and every later
  // version are sealed. Fails with the draft's and the signing's refusals.
  base::Result<proto::RulesVersions> sign_first_rules(const mesh::NetworkState& network,
                                                      std::uint64_t now_ms,
                                                      bool post_quantum) const;
  // `count` versions after the copy's newest, each drafted at `now_ms` and changed by
  // `change` (given the version's number) before this device signs it, with the document and
  // directory of the last. Fails with the draft's, the change's and the signing's refusals,
  // and when a change leaves a draft as it was.
  base::Result<proto::RulesVersions> sign_next_rules(
      std::size_t count,
      const std::function<base::Result<void>(mesh::RulesDraft&, std::uint64_t number)>& change,
      std::uint64_t now_ms) const;
  base::Result<proto::RulesVersions> sign_next_rules(const DraftChange& change,
                                                     std::uint64_t now_ms) const;
  // One version signed with `signer` in place of the device's own keys: those of the recovery
  // code, when the device takes the network back.
  base::Result<proto::RulesVersions> sign_next_rules(const DraftChange& change,
                                                     std::uint64_t now_ms,
                                                     const mesh::SigningKeys& signer) const;
  // Hands `versions` in with `Give`; on `Done` takes them into the copy at `now_ms`. Gives the
  // answer; fails as `ask_rules` and `take_rules` do.
  boost::asio::awaitable<base::Result<proto::TrustReply>> give_rules(proto::RulesVersions versions,
                                                                     std::uint64_t now_ms);

  // The statement, signed with both of its keys, that its ML-DSA-65 key is its own.
  proto::Binding binding() const;

  // Closes the connection and the endpoint.
  boost::asio::awaitable<void> close();

private:
  TestDevice(transport::Endpoint endpoint, std::unique_ptr<mesh::SigningKeys> keys)
      : endpoint_(std::move(endpoint)), keys_(std::move(keys)) {}

  base::Result<transport::Connection*> connection();
  base::Result<proto::RulesVersions> sign_rules_after(
      std::size_t count,
      const std::function<base::Result<void>(mesh::RulesDraft&, std::uint64_t)>& change,
      std::uint64_t now_ms, const mesh::SigningKeys& signer) const;
  // A new connection on `protocol` to the control plane it reached.
  boost::asio::awaitable<base::Result<transport::Connection>> connect_on(std::string_view protocol);

  transport::Endpoint endpoint_;
  std::unique_ptr<mesh::SigningKeys> keys_;
  std::optional<ControlPlaneAt> control_;
  std::optional<transport::Connection> connection_;
  std::shared_ptr<const mesh::Known> rules_;
};

} // namespace quorvel::control::testing
