/*
 * Plays a device towards a control plane: it connects, sends typed requests, opens watches, and
 * signs and checks rules versions. A successful reach or reach_ticket has to come first, because
 * it sets the control connection that ask, join and watch share, and the address that connect_on
 * uses to open separate connections for rules, network, HTTPS and update requests. The rules held
 * in rules_ are replaced only by take_rules, after a check; fetch_rules and give_rules go through
 * it. Signing later versions starts from the held rules but leaves them as they are, so a signed
 * version has to be given or taken before it counts as held.
 */
#include "quorvel/control/testing/test_device.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/setup/tls_settings.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/transport/keys/secret_key.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"
#include "quorvel/crypto/random.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control::testing {

namespace asio = boost::asio;

inline constexpr std::string_view NOT_CONNECTED_TEXT =
    "the test device has not reached a control plane";
inline constexpr std::string_view NO_RULES_HELD_TEXT = "the test device holds no signed rules";
inline constexpr std::string_view DRAFT_UNCHANGED_TEXT = "the draft changes nothing";
// The reason text sent with code 0 when this code closes a connection itself.
inline constexpr std::string_view DONE_TEXT = "the test device is done";

namespace {

// The sealed version, or the refusal; a draft that changes nothing is refused too.
base::Result<mesh::SealedVersion>
sealed_or_refusal(base::Result<std::optional<mesh::SealedVersion>> sealed) {
  if (!sealed) {
    return std::move(sealed.error());
  }
  // The outer result tells whether signing worked, the inner optional whether there was anything
  // to sign. Folding both into one error leaves callers a single check before they use the
  // version.
  if (!*sealed) {
    return base::Error(std::string(DRAFT_UNCHANGED_TEXT), base::ErrorKind::InvalidInput);
  }
  return std::move(**sealed);
}

} // namespace

base::Result<TicketTarget> read_join_ticket(std::string_view text) {
  auto ticket = mesh::decode_join_ticket(text);
  if (!ticket) {
    return std::move(ticket.error());
  }
  // Where to connect and the join key are kept apart because they serve separate steps:
  // reach_ticket connects with the first and hands back the second.
  return TicketTarget{{ticket->control, mesh::transport_addresses_of(ticket->control_addrs)},
                      std::move(ticket->key)};
}

asio::awaitable<base::Result<proto::ControlWatchEvent>> TestWatch::next() {
  std::optional<base::Result<proto::ControlWatchEvent>> item = co_await stream_.events.next();
  // An empty item means the stream is over, while an error inside an item is passed on unchanged.
  // The end becomes a Cancelled error, so a loop over next stops on any failed result.
  if (!item) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::Cancelled);
  }
  co_return std::move(*item);
}

asio::awaitable<base::Result<void>> TestWatch::report(proto::ControlWatchUpload upload) {
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>> TestWatch::report_addrs(proto::DeviceAddrs addrs) {
  // The upload is a local of the coroutine, so it lives in the coroutine's frame and outlasts any
  // suspension of the send.
  proto::ControlWatchUpload upload{proto::ControlWatchUpload::Addrs{std::move(addrs)}};
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>>
TestWatch::report_audit(std::vector<proto::SignedRecord> records) {
  proto::ControlWatchUpload upload{proto::ControlWatchUpload::Audit{std::move(records)}};
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>> TestWatch::report_half(proto::Half half) {
  proto::ControlWatchUpload upload{proto::ControlWatchUpload::Half{std::move(half)}};
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>> TestWatch::finish() {
  // Ends the upload direction only; the events side is not touched here, so next can still be
  // awaited afterwards.
  co_return co_await stream_.uploads.finish();
}

asio::awaitable<base::Result<proto::TrustReply>> TestRulesWatch::next() {
  std::optional<base::Result<proto::TrustReply>> item = co_await stream_.events.next();
  if (!item) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::Cancelled);
  }
  co_return std::move(*item);
}

asio::awaitable<base::Result<void>> TestRulesWatch::report_checked(std::uint64_t number) {
  // The number goes out bare, not wrapped in a tagged upload as on TestWatch, because a rules
  // watch reports nothing else.
  co_return co_await proto::send_typed_message(stream_.uploads, number);
}

void TestRulesWatch::close() {
  // This watch was handed a connection of its own by watch_rules, so closing it leaves the
  // device's control connection alone. TestWatch runs on that shared connection instead.
  stream_.events.close();
  connection_.close(0, DONE_TEXT);
}

base::Result<TestDevice> TestDevice::create(asio::any_io_executor executor, base::IpAddress at,
                                            transport::TransportSettings transport) {
  // One seed for the endpoint's key and the signer, so the device signs as its endpoint id.
  std::array<std::uint8_t, 32> seed{};
  crypto::random_bytes(seed);
  auto secret = transport::SecretKey::from_bytes(seed);
  if (!secret) {
    return std::move(secret.error());
  }
  auto ed = crypto::Ed25519SecretKey::from_bytes(seed);
  if (!ed) {
    return std::move(ed.error());
  }
  // The ML-DSA key gets a seed of its own, so it cannot be derived from the endpoint's key.
  std::array<std::uint8_t, crypto::ML_DSA_SEED_BYTES> pq_seed{};
  crypto::random_bytes(pq_seed);
  // The keys live on the heap, so moving the TestDevice moves a pointer and leaves the SigningKeys
  // object in place.
  auto keys = std::make_unique<mesh::SigningKeys>(
      mesh::SigningKeys{std::move(*ed), crypto::ml_dsa_65_key_pair_from_seed(pq_seed)});

  transport::EndpointConfig config;
  // Port 0 lets the system pick a free port, so several devices can be bound on the same address.
  config.bind = {{at, 0}};
  config.transport = transport;
  // The groups a device's node offers: the control plane's node takes the hybrid one only.
  config.groups = mesh::build_tls_provider(mesh::node_key_exchange_groups())->endpoint_groups();
  auto endpoint =
      transport::Endpoint::bind(std::move(executor), std::move(*secret), std::move(config));
  if (!endpoint) {
    return std::move(endpoint.error());
  }
  return TestDevice(std::move(*endpoint), std::move(keys));
}

asio::awaitable<base::Result<void>> TestDevice::reach(ControlPlaneAt at) {
  std::vector<std::string> protocols = {std::string(proto::CONTROL_PROTOCOL)};
  auto connected = co_await endpoint_.connect(at.id, at.addresses, std::move(protocols));
  if (!connected) {
    co_return std::move(connected.error());
  }
  // Both members change only after a successful connect, so a failed attempt keeps the earlier
  // connection and address. The move of at has to wait until here because the connect call reads
  // its id and addresses.
  connection_ = std::move(*connected);
  control_ = std::move(at);
  co_return base::ok();
}

asio::awaitable<base::Result<std::string>> TestDevice::reach_ticket(std::string ticket) {
  auto target = read_join_ticket(ticket);
  if (!target) {
    co_return std::move(target.error());
  }
  auto reached = co_await reach(std::move(target->at));
  if (!reached) {
    co_return std::move(reached.error());
  }
  // Reaching does not join. The key goes back to the caller, who passes it to join when the test
  // wants that step.
  co_return std::move(target->key);
}

base::Result<transport::Connection*> TestDevice::connection() {
  if (!connection_) {
    return base::Error(std::string(NOT_CONNECTED_TEXT), base::ErrorKind::InvalidInput);
  }
  // The pointer leads into the device's own member and dangles once close resets it, so fetch it
  // again for each request instead of keeping it.
  return &*connection_;
}

asio::awaitable<base::Result<transport::ConnectionStats>> TestDevice::control_stats() {
  base::Result<transport::Connection*> connected = connection();
  if (!connected) {
    co_return std::move(connected.error());
  }
  co_return co_await (*connected)->stats();
}

asio::awaitable<base::Result<proto::ControlReply>> TestDevice::ask(proto::ControlRequest request) {
  // Stamps the current request version. A test that needs another version builds the envelope
  // itself and calls the other overload.
  proto::ControlRequestEnvelope envelope{proto::CONTROL_REQUEST_VERSION, std::move(request)};
  // ask is a coroutine and asio::awaitable starts suspended, so this call only moves the envelope
  // into its frame; nothing is sent before the co_await.
  auto asking = ask(std::move(envelope));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<proto::ControlReply>>
TestDevice::ask(proto::ControlRequestEnvelope envelope) {
  auto connection = this->connection();
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = proto::send_control_request<proto::ControlReply>(**connection, std::move(envelope));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<proto::ControlReply>> TestDevice::join(std::string key,
                                                                    proto::DeviceInfo info) {
  // Travels over the control connection through ask, so without an earlier reach the result is the
  // not-connected error.
  proto::ControlRequest request{proto::ControlRequest::Join{std::move(key), std::move(info)}};
  auto asking = ask(std::move(request));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<TestWatch>> TestDevice::watch(proto::DeviceInfo info) {
  auto connection = this->connection();
  if (!connection) {
    co_return std::move(connection.error());
  }
  // Straight in the co_await: the watch's opening makes its request outside of it.
  auto opened = co_await proto::open_control_watch(**connection, info);
  if (!opened) {
    co_return std::move(opened.error());
  }
  // The watch runs on the device's control connection and does not own it, so TestDevice::close
  // ends the watch too.
  co_return TestWatch(std::move(*opened));
}

asio::awaitable<base::Result<transport::Connection>>
TestDevice::connect_on(std::string_view protocol) {
  // The protocol is named when a connection is made, and connection_ was made for
  // CONTROL_PROTOCOL, so any other protocol needs a new connection. The address kept by reach is
  // what makes that possible, hence the test on control_ and not on connection_.
  if (!control_) {
    co_return base::Error(std::string(NOT_CONNECTED_TEXT), base::ErrorKind::InvalidInput);
  }
  std::vector<std::string> protocols = {std::string(protocol)};
  co_return co_await endpoint_.connect(control_->id, control_->addresses, std::move(protocols));
}

asio::awaitable<base::Result<proto::TrustReply>>
TestDevice::ask_rules(proto::TrustRequest request) {
  auto connection = co_await connect_on(proto::TRUST_PROTOCOL);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = proto::request_control_answer<proto::TrustReply>(*connection, std::move(request));
  // The answer is kept in a local and not tested, so the close below runs for a reply and for an
  // error alike. Closing before this point would cut off the reply.
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  connection->close(0, DONE_TEXT);
  co_return answer;
}

asio::awaitable<base::Result<TestRulesWatch>>
TestDevice::watch_rules(std::optional<std::uint64_t> after) {
  auto connection = co_await connect_on(proto::TRUST_PROTOCOL);
  if (!connection) {
    co_return std::move(connection.error());
  }
  proto::TrustRequest request{proto::TrustRequest::Watch{after}};
  auto opening = proto::open_uploading_watch<proto::TrustReply>(*connection, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    // No watch exists yet to take over the connection, so it has to be closed here.
    connection->close(0, DONE_TEXT);
    co_return std::move(opened.error());
  }
  // The connection moves into the watch together with its stream, because the stream needs it for
  // as long as the watch is in use.
  co_return TestRulesWatch(std::move(*connection), std::move(*opened));
}

asio::awaitable<base::Result<proto::PortRulesReply>>
TestDevice::ask_network(proto::NetworkRequest request) {
  // One connection for one question, as in ask_rules. WatchMap requests use the same protocol but
  // are answered with PeerMapReply, so they go through watch_map instead.
  auto connection = co_await connect_on(proto::NETWORK_PROTOCOL);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking =
      proto::request_control_answer<proto::PortRulesReply>(*connection, std::move(request));
  base::Result<proto::PortRulesReply> answer = co_await std::move(asking);
  connection->close(0, DONE_TEXT);
  co_return answer;
}

asio::awaitable<base::Result<proto::HttpsReply>>
TestDevice::ask_https(proto::HttpsRequest request) {
  auto connection = co_await connect_on(proto::HTTPS_PROTOCOL);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = proto::request_control_answer<proto::HttpsReply>(*connection, std::move(request));
  base::Result<proto::HttpsReply> answer = co_await std::move(asking);
  connection->close(0, DONE_TEXT);
  co_return answer;
}

asio::awaitable<base::Result<proto::UpdateReply>>
TestDevice::ask_update(proto::UpdateRequest request) {
  auto connection = co_await connect_on(proto::UPDATE_PROTOCOL);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = proto::request_control_answer<proto::UpdateReply>(*connection, std::move(request));
  base::Result<proto::UpdateReply> answer = co_await std::move(asking);
  connection->close(0, DONE_TEXT);
  co_return answer;
}

asio::awaitable<base::Result<TestDevice::UpdateDownload>>
TestDevice::download_update(std::string target, std::array<std::uint8_t, 32> sha256, bool keep) {
  auto connection = co_await connect_on(proto::UPDATE_PROTOCOL);
  if (!connection) {
    co_return std::move(connection.error());
  }
  // The stream is handled directly because the reply is a frame that may be followed by raw
  // installer bytes, whereas request_control_answer yields just one decoded answer.
  auto stream = co_await connection->open_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto halves = std::move(*stream).split();
  // The hash is only sent along; the received bytes are not hashed here, so a test that wants to
  // compare them passes keep and hashes the installer itself.
  const proto::UpdateRequest request{proto::UpdateRequest::Download{std::move(target), sha256}};
  base::Bytes body = proto::encode(request).value();
  if (auto sent = co_await proto::write_frame(halves.first, body); !sent) {
    co_return std::move(sent.error());
  }
  (void)co_await halves.first.finish();
  // The result of finish is dropped, so whether the exchange worked is decided by this read.
  auto first = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  if (!first) {
    co_return std::move(first.error());
  }
  auto answer = proto::decode<proto::UpdateReply>(*first);
  if (!answer) {
    co_return std::move(answer.error());
  }
  UpdateDownload download{std::move(*answer), {}};
  // Raw bytes follow only a Sending answer. Any other answer is returned as it came, with nothing
  // more read, so callers look at the answer before the byte count.
  if (std::holds_alternative<proto::UpdateReply::Sending>(download.answer.value)) {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      // as_tuple delivers the error code as a value. Without it the ordinary end of the stream
      // would be thrown as an exception.
      auto [code, count] = co_await halves.second.async_read_some(
          asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      // Counted before the code is examined, so bytes that arrive together with the end are not
      // lost. With full reads, 150000 bytes come as 65536, 65536 and 18928.
      download.received += count;
      // Without keep the bytes are counted and then overwritten by the next read, so memory stays
      // at one buffer however large the installer is.
      if (keep) {
        download.installer.insert(download.installer.end(), buffer.begin(),
                                  buffer.begin() + static_cast<std::ptrdiff_t>(count));
      }
      if (code == asio::error::eof) {
        break;
      }
      // Any code other than eof means the transfer broke off, so the partial download is dropped
      // and the error returned.
      if (code) {
        connection->close(0, DONE_TEXT);
        co_return base::error_from_code(code);
      }
    }
  }
  connection->close(0, DONE_TEXT);
  co_return download;
}

asio::awaitable<base::Result<TestMapWatch>> TestDevice::watch_map(bool serving) {
  auto connection = co_await connect_on(proto::NETWORK_PROTOCOL);
  if (!connection) {
    co_return std::move(connection.error());
  }
  // serving is passed on unchanged as part of the request; nothing on the device depends on it.
  proto::NetworkRequest request{proto::NetworkRequest::WatchMap{serving}};
  auto opening = proto::open_uploading_watch<proto::PeerMapReply>(*connection, std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) {
    connection->close(0, DONE_TEXT);
    co_return std::move(opened.error());
  }
  co_return TestMapWatch(std::move(*connection), std::move(*opened));
}

asio::awaitable<base::Result<proto::PeerMapReply>> TestMapWatch::next() {
  std::optional<base::Result<proto::PeerMapReply>> item = co_await stream_.events.next();
  if (!item) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::Cancelled);
  }
  co_return std::move(*item);
}

// These are the figures of the watch's own connection, not of the control connection that
// control_stats reads.
asio::awaitable<transport::ConnectionStats> TestMapWatch::stats() const {
  co_return co_await connection_.stats();
}

void TestMapWatch::close() {
  stream_.events.close();
  connection_.close(0, DONE_TEXT);
}

base::Result<void> TestDevice::take_rules(const proto::TrustState& state, std::uint64_t now_ms) {
  // A device without rules has nothing to chain from, so the first state is checked by itself and
  // now_ms plays no part. Later states must follow from the rules already held.
  base::Result<mesh::Known> known = rules_ ? mesh::check_rules_chain(*rules_, state, now_ms)
                                           : mesh::check_first_rules_version(state);
  if (!known) {
    return std::move(known.error());
  }
  // Reached only after the check passed, so a refused state leaves the old rules held. A new
  // object is stored instead of changing the old one, so other holders of the earlier pointer
  // still see what they had.
  rules_ = std::make_shared<const mesh::Known>(std::move(*known));
  return base::ok();
}

base::Result<void> TestDevice::take_rules(const proto::RulesVersions& versions,
                                          std::uint64_t now_ms) {
  // Converted to a trust state so that both forms go through the same check.
  return take_rules(mesh::trust_state_of(versions), now_ms);
}

asio::awaitable<base::Result<proto::TrustReply>> TestDevice::fetch_rules(std::uint64_t now_ms) {
  // The pages of one answer are checked together: only the last carries the document.
  proto::TrustState pages;
  // Zero asks from the beginning; otherwise only versions after the newest one held are wanted.
  std::uint64_t after = rules_ ? rules_->newest_number() : 0;
  for (;;) {
    proto::TrustRequest request{proto::TrustRequest::Versions{after}};
    auto asking = ask_rules(std::move(request));
    base::Result<proto::TrustReply> answer = co_await std::move(asking);
    if (!answer) {
      co_return answer;
    }
    // Any other kind of reply goes to the caller as it is, and the held rules do not change.
    auto* state = std::get_if<proto::TrustReply::State>(&answer->value);
    if (state == nullptr) {
      co_return answer;
    }
    proto::TrustState& page = state->state;
    std::ranges::move(page.headers, std::back_inserter(pages.headers));
    std::ranges::move(page.seals, std::back_inserter(pages.seals));
    // While more is set, the last number gathered becomes the next starting point. Holding version
    // 3, a page with 4 and 5 leads to a request after 5; if the last page brings 6, the check sees
    // 4, 5 and 6 together.
    if (page.more) {
      // With no header gathered there is no number to continue from, and calling back() on the
      // empty vector would be undefined behaviour.
      if (pages.headers.empty()) {
        co_return base::Error("a page of versions without a version", base::ErrorKind::InvalidData);
      }
      after = pages.headers.back().header.number;
      continue;
    }
    // The gathered lists replace the moved-from ones in the last page, which carries the document.
    // Since page refers into answer, the caller also receives the joined versions and not just the
    // final page.
    page.headers = std::move(pages.headers);
    page.seals = std::move(pages.seals);
    if (auto taken = take_rules(page, now_ms); !taken) {
      co_return std::move(taken.error());
    }
    co_return answer;
  }
}

base::Result<proto::RulesVersions> TestDevice::sign_first_rules(const mesh::NetworkState& network,
                                                                std::uint64_t now_ms,
                                                                bool post_quantum) const {
  base::Result<mesh::RulesDraft> draft = mesh::build_first_rules_document(network, id(), now_ms);
  if (!draft) {
    return std::move(draft.error());
  }
  // Has to happen before signing, because it alters the document that the signature covers.
  if (post_quantum) {
    mesh::bind_device_pq_key(draft->document, *keys_, mesh::MissingPqPart::Create, {});
  }
  // The null pointer stands for the absent earlier version. The result is not stored in rules_, so
  // the device holds it only after give_rules or take_rules.
  base::Result<mesh::SealedVersion> sealed =
      sealed_or_refusal(mesh::sign_rules_draft(std::move(*draft), nullptr, *keys_));
  if (!sealed) {
    return std::move(sealed.error());
  }
  return mesh::rules_versions_of(std::move(*sealed));
}

base::Result<proto::RulesVersions> TestDevice::sign_next_rules(
    std::size_t count,
    const std::function<base::Result<void>(mesh::RulesDraft&, std::uint64_t number)>& change,
    std::uint64_t now_ms) const {
  return sign_rules_after(count, change, now_ms, *keys_);
}

base::Result<proto::RulesVersions>
TestDevice::sign_next_rules(const DraftChange& change, std::uint64_t now_ms,
                            const mesh::SigningKeys& signer) const {
  // The draft is still begun under this device's id; only the signing keys are the caller's, so a
  // test can sign with keys other than the device's. Capturing change by reference is fine because
  // the lambda is used only during this call.
  return sign_rules_after(
      1, [&](mesh::RulesDraft& draft, std::uint64_t) { return change(draft); }, now_ms, signer);
}

base::Result<proto::RulesVersions> TestDevice::sign_rules_after(
    std::size_t count,
    const std::function<base::Result<void>(mesh::RulesDraft&, std::uint64_t number)>& change,
    std::uint64_t now_ms, const mesh::SigningKeys& signer) const {
  if (!rules_) {
    return base::Error(std::string(NO_RULES_HELD_TEXT), base::ErrorKind::InvalidInput);
  }
  // Each version is drafted after the one before, as checked: the mesh drafts only from
  // verified rules.
  std::shared_ptr<const mesh::Known> known = rules_;
  // Collects the whole run while known moves forward one version per round. rules_ itself stays
  // put, so calling again without taking the result drafts from the same starting point. A count
  // of zero returns this object empty.
  proto::RulesVersions versions;
  for (std::size_t i = 0; i < count; ++i) {
    base::Result<mesh::RulesDraft> draft = mesh::begin_rules_draft(*known, id(), now_ms);
    if (!draft) {
      return std::move(draft.error());
    }
    // The change gets the draft's number so that it can make each version differ; a change with no
    // effect would be refused below as an unchanged draft.
    if (base::Result<void> changed = change(*draft, draft->number); !changed) {
      return std::move(changed.error());
    }
    base::Result<mesh::SealedVersion> sealed =
        sealed_or_refusal(mesh::sign_rules_draft(std::move(*draft), known.get(), signer));
    if (!sealed) {
      return std::move(sealed.error());
    }
    // The new version must pass the same check a receiver of rules runs in take_rules, and a
    // refusal ends the call without returning the earlier versions. sealed is not moved here
    // because its parts are still needed below.
    base::Result<mesh::Known> next = mesh::check_rules_chain(
        *known, mesh::trust_state_of(mesh::rules_versions_of(*sealed)), now_ms);
    if (!next) {
      return std::move(next.error());
    }
    // Replaced only now, since both the signing and the check above needed the previous version.
    known = std::make_shared<const mesh::Known>(std::move(*next));
    std::ranges::move(sealed->headers, std::back_inserter(versions.headers));
    std::ranges::move(sealed->seals, std::back_inserter(versions.seals));
    // Headers and seals add up, but document and directory are overwritten each round: with a
    // count of 3 the result has the headers of three versions and the document of the third.
    versions.document = std::move(sealed->document);
    versions.directory = std::move(sealed->directory);
  }
  return versions;
}

base::Result<proto::RulesVersions> TestDevice::sign_next_rules(const DraftChange& change,
                                                               std::uint64_t now_ms) const {
  // Goes through the count overload with a count of one, which signs with the device's own keys.
  return sign_next_rules(
      1, [&](mesh::RulesDraft& draft, std::uint64_t) { return change(draft); }, now_ms);
}

asio::awaitable<base::Result<proto::TrustReply>>
TestDevice::give_rules(proto::RulesVersions versions, std::uint64_t now_ms) {
  // Taken before versions is moved into the request, because the same state is needed again once
  // the answer is in.
  const proto::TrustState state = mesh::trust_state_of(versions);
  proto::TrustRequest request{proto::TrustRequest::Give{std::move(versions)}};
  auto asking = ask_rules(std::move(request));
  base::Result<proto::TrustReply> answer = co_await std::move(asking);
  // The device adopts the versions only when the control plane answers Done, so a refusal leaves
  // its rules as they were. If its own check then fails, that error is returned in place of the
  // Done answer.
  if (answer && std::holds_alternative<proto::TrustReply::Done>(answer->value)) {
    if (auto taken = take_rules(state, now_ms); !taken) {
      co_return std::move(taken.error());
    }
  }
  co_return answer;
}

proto::Binding TestDevice::binding() const {
  return mesh::sign_binding(keys_->ed, keys_->pq);
}

asio::awaitable<void> TestDevice::close() {
  // The connection may be missing if the device never reached a control plane or was closed
  // before. Resetting it makes later requests fail with the not-connected error, and it is closed
  // ahead of the endpoint that carries it.
  if (connection_) {
    connection_->close(0, DONE_TEXT);
    connection_.reset();
  }
  co_await endpoint_.close();
}

} // namespace quorvel::control::testing
