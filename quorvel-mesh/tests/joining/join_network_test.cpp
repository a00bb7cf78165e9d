// Finishing a join without a control plane to ask about the rules (its id has no address, so
// the question fails and is dropped): what `control.toml` holds afterwards, a refused adoption
// that leaves the old membership, the answers that are not a join, the place of a device in
// the rules, the claim of a ticket, and reading what a person types to join.

#include "quorvel/mesh/joining/join_network.h"

#include "../scripted_trust_fixture.h"
#include "../text_file.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/debug_text.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using transport::testing::run;
using Reply = proto::ControlReply;
using testing::TrustReply;
using testing::TrustRequest;

// Keepers live as long as the process, and so must their file work.
asio::thread_pool& join_keeper_files() {
  // Made on first use and kept until the process ends. With one thread, the file work of the
  // keepers opened here runs one piece after another.
  static asio::thread_pool files{1};
  return files;
}

using testing::read_text;

// The endpoint is real and on loopback, but the control plane's answer to the join is handed to
// join_network() ready-made. What a test watches is control.toml in folder_ and the state of the
// keeper that keeper() opens.
class JoinNetworkTest : public ::testing::Test {
protected:
  JoinNetworkTest() {
    auto config = transport::testing::loopback_config({});
    // The lookup stays empty, so control_ leads to no address.
    config.lookups = {lookup_};
    // The control plane is never there: each question about the rules fails at once.
    config.transport.handshake_timeout = std::chrono::milliseconds(50);
    auto endpoint =
        transport::Endpoint::bind(io_.get_executor(), *key_->transport_key(), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    node_.emplace(MeshNode{
        NodeRuntime{io_.get_executor(), pool_.get_executor()}, {}, std::move(*endpoint), lookup_});
  }

  ~JoinNetworkTest() override {
    // The endpoint is closed while io_ can still run the closing, and the loop is drained after
    // that. A join that leaves a task behind fails in the test that started it.
    auto endpoint = node_->endpoint;
    run(io_, endpoint.close());
    EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
  }

  // Two layers to check in this order: the optional comes from run(), the result inside it from
  // the join.
  std::optional<base::Result<proto::Device>> join(proto::JoinTicket ticket, Reply answer) {
    return run(io_, join_network(device(), std::move(ticket), std::move(answer)));
  }

  // Each join of a test gets the same folder, key and keeper files, so a second join meets what
  // the first one left.
  JoinDevice device() const {
    return JoinDevice{folder_.path(), *node_, key_, &join_keeper_files()};
  }

  proto::JoinTicket ticket() const {
    proto::JoinTicket ticket;
    ticket.control = control_;
    // Written into the membership as it is. The node has no resolver, so this relay is never
    // reached, and no direct address is given: the control plane cannot be asked.
    ticket.control_addrs = {{"https://relay.invalid/"}, {}};
    ticket.key = "qvk-0123";
    return ticket;
  }

  Reply joined(std::string network = "office") const {
    proto::Device own{key_->id(), "laptop", proto::DeviceKind::Client};
    return Reply{Reply::Joined{std::move(network), own, {"https://relay.example#k"}, {}}};
  }

  // Opening with the same device and control plane gives the keeper that join_network() works on.
  // This is how a test puts rules in place before a join and reads the anchor and the claim after
  // it.
  std::shared_ptr<RulesKeeper> keeper() const {
    return open_rules_keeper(key_->id(), control_, join_keeper_files());
  }

  std::filesystem::path membership_path() const { return folder_.path() / MEMBERSHIP_FILE; }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  base::testing::TempFolder folder_;
  std::shared_ptr<const DeviceKey> key_ = std::make_shared<DeviceKey>(*DeviceKey::generate());
  // Fresh for each test, like key_. Keepers go by these two ids and outlive the test, so fixed ids
  // would let the rules of one test show up in the next.
  crypto::EndpointId control_ = DeviceKey::generate()->id();
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  // Declared last and so destroyed first, before the io_context and the pool whose executors it
  // was given.
  std::optional<MeshNode> node_;
};

// The join writes the membership anew from the answer and the ticket. own_routes is the one value
// carried over from the file before, on condition that the file parses and names the same control
// plane.
TEST_F(JoinNetworkTest, TheMembershipComesFromTheAnswerAndKeepsOwnRoutesOnlyOnTheSameControlPlane) {
  struct Case {
    const char* name;
    // The file before the join; none for no file.
    std::optional<std::string> before;
    bool own_routes;
  };
  Membership same;
  same.control = control_.to_string();
  same.network = "office";
  same.name = "old";
  same.own_routes = true;
  // A copy with own_routes still on, so what turns it off in the third case is the control plane
  // and nothing else.
  Membership other = same;
  other.control = DeviceKey::generate()->id().to_string();
  const std::vector<Case> cases = {
      {"first join", std::nullopt, false},
      {"again to the same control plane", membership_toml(same), true},
      {"to another control plane", membership_toml(other), false},
      {"over a file that does not parse", "control = [", false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // Otherwise a case would find the membership written by the one before it, and an empty
    // `before` would not mean that there is no file.
    std::filesystem::remove(membership_path());
    if (each.before) {
      // The stream is a temporary that closes at the end of this statement, so the text is written
      // out before the join reads it.
      std::ofstream(membership_path()) << *each.before;
    }
    auto device = join(ticket(), joined());
    ASSERT_TRUE(device);
    ASSERT_TRUE(*device) << device->error().chain_text();
    EXPECT_EQ((*device)->name, "laptop");

    auto membership = load_control_toml(folder_.path());
    // The outer check is for the read, the inner one for a membership being there.
    ASSERT_TRUE(membership && *membership);
    Membership expected;
    expected.control = control_.to_string();
    expected.network = "office";
    expected.name = "laptop";
    expected.relays = {"https://relay.example#k"};
    // The control plane's addresses come from the ticket, the relays from the answer.
    expected.control_addrs = ticket().control_addrs;
    expected.own_routes = each.own_routes;
    EXPECT_EQ(**membership, expected);
  }
}

TEST_F(JoinNetworkTest, ADeviceWithSignedRulesOfAnotherNetworkIsRefusedAndKeepsItsMembership) {
  // Rules put into the keeper directly, with one empty header and no chain behind them. The
  // refusal takes the name alpha from here.
  auto kept = std::make_shared<Known>();
  kept->headers = {proto::SignedHeader{}};
  kept->document.name = "alpha";
  keeper()->change_state([&](KeeperState& state) {
    state.known = kept;
    state.network_name = base::Bytes{'a', 'l', 'p', 'h', 'a'};
  });
  const std::string refusal =
      "this device still belongs to the network alpha, whose rules are signed, and the control "
      "plane says that it is beta now. If you mean to change networks, leave alpha first";

  // The membership names the network: its rules stay.
  Membership before;
  before.control = control_.to_string();
  before.network = "net-1";
  before.name = "laptop";
  ASSERT_TRUE(save_control_toml(before, folder_.path()));
  // The answer names net-1, as the membership does, and that is enough: the kept rules are called
  // alpha, yet the join goes through.
  auto same = join(ticket(), joined("net-1"));
  ASSERT_TRUE(same);
  ASSERT_TRUE(*same) << same->error().chain_text();
  // Compares pointers, so the very object put in above must still be the one kept.
  EXPECT_EQ(keeper()->known(), kept);

  // Read after the join that went through, since that one wrote the file again; the refused join
  // has to leave exactly this text.
  const std::string text = read_text(membership_path());
  auto refused = join(ticket(), joined("beta"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().chain_text(), refusal);
  EXPECT_EQ(read_text(membership_path()), text);
  EXPECT_EQ(keeper()->known(), kept);

  // A file that could not be read is not put back: there was no membership.
  std::ofstream(membership_path()) << "control = [";
  // Refused for the same reason, but with no old membership to go back to, so neither the new text
  // nor the broken one remains.
  refused = join(ticket(), joined("beta"));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().chain_text(), refusal);
  EXPECT_FALSE(std::filesystem::exists(membership_path()));
}

TEST_F(JoinNetworkTest, AnswersOtherThanAJoinWriteNothing) {
  const proto::ControlError no{proto::ControlErrorCode::Forbidden, "the key was revoked"};
  auto refused = join(ticket(), Reply{Reply::Error{no}});
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().chain_text(), "the key was revoked");
  // The error carries the refusal itself and not just its text, so a caller can get the code, here
  // Forbidden, back out of it.
  ASSERT_NE(control_refusal(refused->error()), nullptr);
  EXPECT_EQ(*control_refusal(refused->error()), no);

  // A well-formed reply of another kind, which the error text shows in full.
  const Reply other{Reply::Noted{}};
  auto unexpected = join(ticket(), other);
  ASSERT_TRUE(unexpected);
  ASSERT_FALSE(*unexpected);
  EXPECT_EQ(unexpected->error().chain_text(),
            "unexpected response: " + proto::debug_text(other.value));

  // Not a point on the curve.
  proto::JoinTicket bad = ticket();
  bad.control = crypto::EndpointId(std::array<std::uint8_t, 32>{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                0,    0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The answer is a proper join, so the ID in the ticket is what fails, and it does so before
  // anything is written. The check for the file below covers all three joins.
  auto invalid = join(bad, joined());
  ASSERT_TRUE(invalid);
  ASSERT_FALSE(*invalid);
  EXPECT_TRUE(invalid->error().chain_text().starts_with("invalid control plane ID: "))
      << invalid->error().chain_text();
  EXPECT_FALSE(std::filesystem::exists(membership_path()));
}

TEST_F(JoinNetworkTest, ATicketWithTheRulesAnchorsTheKeeperAndCarriesAClaimItsKeySigned) {
  proto::JoinTicket pinned = ticket();
  pinned.trust = proto::TicketTrust{};
  // Network, number, head and secret each get a value of their own, so a mix-up between them would
  // show.
  pinned.trust->network[0] = 7;
  pinned.trust->number = 3;
  pinned.trust->head[0] = 9;
  pinned.trust->secret[0] = 1;
  // The control plane cannot be asked, so the join keeps what the ticket says.
  auto device = join(pinned, joined());
  ASSERT_TRUE(device);
  ASSERT_TRUE(*device) << device->error().chain_text();

  auto state = keeper()->state();
  ASSERT_TRUE(state->ticket_anchor);
  // Number and head enter the anchor as the ticket has them: 3, and the head that begins with 9.
  EXPECT_EQ(*state->ticket_anchor, (TicketAnchor{3, pinned.trust->head}));
  ASSERT_TRUE(state->own_claim);
  // The answer registers a client called laptop, and such a device has the place App.
  EXPECT_EQ(state->own_claim->place, proto::Place::App);
  const auto* proof = std::get_if<proto::ClaimProof::Ticket>(&state->own_claim->proof.value);
  ASSERT_NE(proof, nullptr);
  // The proof brings its own public key. The message is put together again from the network, this
  // device's id, the place and the proof, so a signature made for another device or place would
  // not verify.
  auto ticket_key = crypto::Ed25519PublicKey::from_bytes(proof->key);
  ASSERT_TRUE(ticket_key);
  EXPECT_TRUE(ticket_key->verify(
      claim_message(pinned.trust->network, key_->id(), proto::Place::App, state->own_claim->proof),
      proof->sig));
}

// The rules step against a control plane whose answers on the signed-rules protocol the test
// scripts: the device joins with a ticket that pins version 1 of its network's rules.
class JoinRulesStepTest : public testing::ScriptedTrustFixture {
protected:
  // The scripted control plane goes by machine_key_, hence `control`. Network, number and head
  // come from version 1 of own_chain(), and the head is the hash of that header, so the versions
  // of other_chain() do not fit this ticket.
  proto::JoinTicket pinned_ticket() {
    const auto& first = own_chain().versions().front();
    proto::JoinTicket ticket;
    ticket.control = machine_key_.id();
    ticket.key = "qvk-01";
    ticket.trust = proto::TicketTrust{};
    ticket.trust->network = first.rules.id;
    ticket.trust->number = first.header.header.number;
    ticket.trust->head = hash_rules_header(first.header.header);
    ticket.trust->secret[0] = 1;
    return ticket;
  }

  Reply joined(std::string network) const {
    return Reply{Reply::Joined{std::move(network), own_, {}, {}}};
  }

  // Folder, keys and ticket are the same at each call; the network name in the answer is what
  // differs.
  base::Result<proto::Device> join(std::string network) {
    auto device = transport::testing::run(
        io_, join_network(JoinDevice{folder_.path(), node_,
                                     std::make_shared<const DeviceKey>(device_key_),
                                     &join_keeper_files()},
                          pinned_ticket(), joined(std::move(network))));
    return std::move(*device);
  }

  // Opened with the two ids that join() uses, so it is the keeper those joins change.
  std::shared_ptr<RulesKeeper> keeper() const {
    return open_rules_keeper(device_key_.id(), machine_key_.id(), join_keeper_files());
  }

  base::testing::TempFolder folder_;
  // The device as the answer registers it; a join that goes through returns it as it is.
  const proto::Device own_{device_key_.id(), "laptop", proto::DeviceKind::Client};
};

TEST_F(JoinRulesStepTest, AJoinThatWaitsForAnAdminStandsAndRulesThatCannotBeKeptTakeItBack) {
  const proto::ControlError waiting{proto::ControlErrorCode::PendingApproval,
                                    "this device waits for an admin"};
  // Captured by reference in the script below, so setting it between the joins changes the answers
  // without serving anew.
  bool give_other_rules = false;
  serve([&](const TrustRequest& request) {
    // The claim is taken in both joins. What differs is the answer to the question about the
    // rules.
    if (std::holds_alternative<TrustRequest::Claim>(request.value)) {
      return TrustReply{TrustReply::Done{}};
    }
    if (give_other_rules) {
      return testing::state_reply(other_chain().state());
    }
    return TrustReply{TrustReply::Refused{waiting}};
  });

  // Waiting for an admin's yes is no failure: the device is a member as the control plane
  // registered it, anchored on the ticket's version.
  auto device = join("office");
  ASSERT_TRUE(device) << device.error().chain_text();
  EXPECT_EQ(*device, own_);
  const std::filesystem::path membership = folder_.path() / MEMBERSHIP_FILE;
  ASSERT_TRUE(std::filesystem::exists(membership));
  const std::string text = read_text(membership);
  // Held, with the text above, as the mark the second join is measured against: its answer says
  // `elsewhere`, so anything left of it would show as a difference.
  const auto anchored = keeper()->state();
  ASSERT_TRUE(anchored->ticket_anchor);

  // Versions that are not those of the ticket cannot be kept: the join into another network
  // is taken back whole.
  give_other_rules = true;
  auto wrong = join("elsewhere");
  ASSERT_FALSE(wrong);
  // Rules that do not fit the ticket undo a join, while a refusal that means waiting does not, so
  // the kind of error matters here.
  EXPECT_TRUE(is_wrong_rules(wrong.error())) << wrong.error().chain_text();
  EXPECT_EQ(read_text(membership), text);
  EXPECT_EQ(keeper()->state()->ticket_anchor, anchored->ticket_anchor);
  EXPECT_EQ(keeper()->state()->own_claim, anchored->own_claim);
  // Neither join brought rules to keep: the first was told to wait, the second got another chain.
  EXPECT_EQ(keeper()->known(), nullptr);
}

TEST(PlaceOfDevice, FollowsTheKindAndTheNetworkServiceSuffix) {
  struct Case {
    proto::DeviceKind kind;
    const char* name;
    proto::Place place;
  };
  // The kind comes first: an agent is a machine even if its name ends in `-network`. For a client
  // the suffix decides, hyphen included, so plain `network` is an App and not a Service.
  const std::vector<Case> cases = {
      {proto::DeviceKind::Agent, "nas-network", proto::Place::Machine},
      {proto::DeviceKind::Client, "laptop-network", proto::Place::Service},
      {proto::DeviceKind::Client, "network", proto::Place::App},
      {proto::DeviceKind::Client, "laptop", proto::Place::App},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    proto::Device device;
    device.kind = each.kind;
    device.name = each.name;
    EXPECT_EQ(place_of_device(device), each.place);
  }
}

TEST(ParseJoinKeyText, ReadsATicketOrAControlPlaneIdWithAJoinKey) {
  const crypto::EndpointId control = DeviceKey::generate()->id();
  const std::string id = control.to_string();
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> key;
    // The key of the ticket, or the whole error text.
    std::string want;
    bool ok;
  };
  // After trimming, a key has to begin with `qvk-`. Nothing need follow, so `qvk-` alone passes,
  // while `qvk` lacks the hyphen and `qvj-ab` has another prefix. Without a key the text must be a
  // whole ticket, which `hello` is not.
  const std::vector<Case> cases = {
      {"id and key", id, "qvk-0123", "qvk-0123", true},
      {"the prefix alone", id, "qvk-", "qvk-", true},
      {"white space around the key", id, "  qvk-ab \n", "qvk-ab", true},
      {"too short", id, "qvk", std::string(EXPECTED_JOIN_KEY_TEXT), false},
      {"not a join key", id, "qvj-ab", std::string(EXPECTED_JOIN_KEY_TEXT), false},
      {"not a ticket", "hello", std::nullopt, std::string(NOT_A_JOIN_TICKET), false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // A view into the string of the case, which lives longer than the call.
    std::optional<std::string_view> key;
    if (each.key) {
      key = *each.key;
    }
    auto ticket = parse_join_key_text(each.text, key);
    if (!each.ok) {
      ASSERT_FALSE(ticket);
      EXPECT_EQ(ticket.error().chain_text(), each.want);
      continue;
    }
    ASSERT_TRUE(ticket) << ticket.error().chain_text();
    EXPECT_EQ(ticket->control, control);
    EXPECT_EQ(ticket->key, each.want);
    // An ID and a key say nothing of addresses, relays or rules, so the ticket made from them
    // leaves these empty.
    EXPECT_TRUE(ticket->control_addrs.relays.empty() && ticket->control_addrs.direct.empty());
    EXPECT_TRUE(ticket->relays.empty());
    EXPECT_FALSE(ticket->trust);
  }
  // A ticket reads back as it was written.
  proto::JoinTicket written;
  written.control = control;
  written.key = "qvk-00";
  auto text = encode_join_ticket(written);
  ASSERT_TRUE(text);
  // No key is passed beside the text, so it is read as a ticket that brings its own.
  auto read = parse_join_key_text(*text, std::nullopt);
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(*read, written);
}

} // namespace
} // namespace quorvel::mesh
