// The signed-rules service `quorvel/trust/1` of a running `quorvel_control run`, as devices and
// admins' devices use it over QUIC: admins' devices draft and sign versions with the mesh's
// drafts, and every device checks what it is served with the mesh's checks.

#include "control_plane_fixture.h"

#include "quorvel/control/testing/network_state.h"

#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/trust/binding_request.h"
#include "quorvel/control/trust/claim_request.h"
#include "quorvel/control/trust/give_request.h"
#include "quorvel/control/trust/recover_request.h"
#include "quorvel/control/trust/refuse_request.h"
#include "quorvel/control/trust/restore_request.h"
#include "quorvel/control/trust/rules_change_words.h"
#include "quorvel/control/trust/rules_state.h"
#include "quorvel/control/trust/trust_service.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace quorvel::control::e2e {
namespace {

using proto::TrustReply;
using proto::TrustRequest;
using testing::DraftChange;
using testing::TestRulesWatch;

const proto::TrustState* state_of(const TrustReply& reply) {
  const auto* state = std::get_if<TrustReply::State>(&reply.value);
  return state == nullptr ? nullptr : &state->state;
}

std::vector<std::uint64_t> numbers_of(const proto::TrustState& state) {
  std::vector<std::uint64_t> numbers;
  for (const proto::SignedHeader& header : state.headers) {
    numbers.push_back(header.header.number);
  }
  return numbers;
}

std::vector<std::uint64_t> numbers_from(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> numbers;
  for (std::uint64_t n = first; n <= last; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

// A change of each next version that always changes something: the machine's tag follows the
// version's number.
base::Result<void> tag_even_or_odd(mesh::RulesDraft& draft, std::string_view machine,
                                   std::uint64_t number) {
  const std::vector<std::string> even = {"even"};
  const std::vector<std::string> odd = {"odd"};
  const bool is_even = number % 2 == 0;
  auto tagged = mesh::set_tags_in_draft(draft, machine, is_even ? even : odd, is_even ? odd : even);
  if (!tagged) {
    return std::move(tagged.error());
  }
  return base::ok();
}

class SignedRulesServiceTest : public ControlPlaneTest {
protected:
  static crypto::EndpointId plane_id() {
    return mesh::parse_endpoint_id(command({"id"}).value()).value();
  }

  static mesh::NetworkState network_state(std::string_view name, const crypto::EndpointId& me) {
    return testing::network_state_in_store(db(), name, me, base::unix_time_ms()).value();
  }

  // The answer; a failed exchange fails the test.
  TrustReply answer(TestDevice& device, TrustRequest request) {
    auto reply = run(device.ask_rules(std::move(request)));
    if (!reply) {
      ADD_FAILURE() << "asking about the rules: " << reply.error().chain_text();
      throw std::runtime_error("the exchange failed");
    }
    return std::move(*reply);
  }

  TrustReply versions_after(TestDevice& device, std::optional<std::uint64_t> after) {
    return answer(device, TrustRequest{TrustRequest::Versions{after}});
  }

  // Turns the network's rules signed: `admin` drafts version 1 from the tables, signs it and
  // the control plane keeps it.
  void sign_rules(std::string_view name, TestDevice& admin, bool post_quantum = false) {
    const std::uint64_t now = base::unix_time_ms();
    base::Result<proto::RulesVersions> first =
        admin.sign_first_rules(network_state(name, admin.id()), now, post_quantum);
    ASSERT_TRUE(first) << first.error().chain_text();
    ASSERT_TRUE(admin.take_rules(*first, now));
    store_chain(name, *first);
  }

  // A chain of versions 1 to `newest` that `admin` signed, each after the first retagging the
  // machine "nas", stored beside the running control plane; the admin holds version 1.
  proto::RulesVersions store_retagged_chain(std::string_view name, TestDevice& admin,
                                            std::uint64_t newest, bool post_quantum) {
    const std::uint64_t now = base::unix_time_ms();
    proto::RulesVersions first =
        admin.sign_first_rules(network_state(name, admin.id()), now, post_quantum).value();
    EXPECT_TRUE(admin.take_rules(first, now));
    proto::RulesVersions chain = admin
                                     .sign_next_rules(
                                         newest - 1,
                                         [](mesh::RulesDraft& draft, std::uint64_t number) {
                                           return tag_even_or_odd(draft, "nas", number);
                                         },
                                         now)
                                     .value();
    chain.headers.insert(chain.headers.begin(), first.headers.begin(), first.headers.end());
    chain.seals.insert(chain.seals.begin(), first.seals.begin(), first.seals.end());
    store_chain(name, chain);
    return chain;
  }

  // The texts of the newest `count` activities that the control plane wrote in the admin's
  // network, oldest first.
  std::vector<std::string> newest_activities(TestDevice& admin, std::uint32_t count) {
    Request query{Request::QueryAudit{{.source = std::string(CONTROL_SOURCE), .limit = count}}};
    const Reply reply = ask(admin, std::move(query));
    std::vector<std::string> texts;
    if (const auto* audit = std::get_if<Reply::Audit>(&reply.value)) {
      for (const proto::AuditEntry& entry : audit->page.entries) {
        const auto* control =
            std::get_if<proto::AuditEvent::Control>(&entry.signed_record.record.event.value);
        texts.insert(texts.begin(), control == nullptr ? std::string() : control->action);
      }
    }
    return texts;
  }

  // How often `line` stands in the control plane's log after `from` characters, once it stands
  // there `count` times or a bounded real time has passed.
  static std::size_t logged(std::string_view line, std::size_t from, std::size_t count) {
    std::size_t seen = 0;
    for (int attempt = 0; attempt < 500; ++attempt) {
      const std::string text = plane_->server->err().text().substr(from);
      seen = 0;
      for (std::size_t at = text.find(line); at != std::string::npos;
           at = text.find(line, at + 1)) {
        ++seen;
      }
      if (seen >= count) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return seen;
  }

  // A network `name` with Ada's admin laptop and the machine "nas".
  struct Office {
    TestDevice* admin = nullptr;
    TestDevice* nas = nullptr;
  };
  Office office(const std::string& name) {
    Office made;
    const std::optional<std::string> ticket =
        command({"network", "create", name, "--admin", "ada@example.com"});
    if (!ticket) {
      return made;
    }
    made.admin = enrolled(*ticket, device_info("laptop"));
    const std::optional<std::string> machine = command({"key", "create", name, "--agent"});
    if (machine) {
      made.nas = enrolled(*machine, device_info("nas"));
    }
    return made;
  }

  // The network `name` as an office (see above) with Bo, a member, and his computer "bo-pc";
  // then, the admin approving devices, two wait with their signed rules made: "pend" of
  // nobody and Bo's tablet "bo-tab".
  struct Crew {
    Office office;
    TestDevice* bo_pc = nullptr;
    TestDevice* bo_tab = nullptr;
    TestDevice* pend = nullptr;
  };
  void make_crew(const std::string& name, Crew& crew) {
    crew.office = office(name);
    ASSERT_NE(crew.office.admin, nullptr);
    ASSERT_NE(crew.office.nas, nullptr);
    TestDevice& admin = *crew.office.admin;
    const Reply bo_added = ask(
        admin, Request{Request::AddUser{"bo@example.com", "Bo", proto::MemberRole::Member, 3600}});
    ASSERT_TRUE(std::holds_alternative<Reply::UserAdded>(bo_added.value)) << describe(bo_added);
    crew.bo_pc =
        enrolled(std::get<Reply::UserAdded>(bo_added.value).ticket.value(), device_info("bo-pc"));
    ASSERT_NE(crew.bo_pc, nullptr);
    const Reply approving = ask(admin, Request{Request::ChangeSettings{{.approve_devices = true}}});
    ASSERT_TRUE(std::holds_alternative<Reply::Settings>(approving.value)) << describe(approving);
    crew.pend =
        enrolled(command({"key", "create", name, "--reusable"}).value(), device_info("pend"));
    ASSERT_NE(crew.pend, nullptr);
    const Reply bo_key =
        ask(*crew.bo_pc,
            Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member,
                                           false, 600, std::nullopt}});
    ASSERT_TRUE(std::holds_alternative<Reply::JoinKey>(bo_key.value)) << describe(bo_key);
    crew.bo_tab =
        enrolled(std::get<Reply::JoinKey>(bo_key.value).ticket.value(), device_info("bo-tab"));
    ASSERT_NE(crew.bo_tab, nullptr);
    sign_rules(name, admin);
  }
};

TEST_F(SignedRulesServiceTest, ALongChainIsServedInPagesOfAtMost5000Headers) {
  Office office = this->office("long");
  ASSERT_NE(office.admin, nullptr);
  ASSERT_NE(office.nas, nullptr);
  EXPECT_TRUE(std::holds_alternative<TrustReply::Unsigned>(
      versions_after(*office.nas, std::nullopt).value));
  TestDevice* tablet =
      enrolled(command({"key", "create", "long", "--agent"}).value(), device_info("tablet"));
  ASSERT_NE(tablet, nullptr);

  constexpr std::uint64_t NEWEST = 6001;
  const proto::RulesVersions chain = store_retagged_chain("long", *office.admin, NEWEST, false);

  // Holding nothing: the newest version with its document, and the directory for its signer.
  TrustReply reply = versions_after(*office.nas, std::nullopt);
  const proto::TrustState* state = state_of(reply);
  ASSERT_NE(state, nullptr) << describe(reply);
  EXPECT_EQ(numbers_of(*state), std::vector<std::uint64_t>{NEWEST});
  EXPECT_FALSE(state->more);
  EXPECT_EQ(state->document, chain.document);
  EXPECT_TRUE(state->directory.empty());
  EXPECT_TRUE(state->sealing);
  reply = versions_after(*office.admin, std::nullopt);
  state = state_of(reply);
  ASSERT_NE(state, nullptr) << describe(reply);
  EXPECT_EQ(state->directory, chain.directory);

  // Far behind: a first page of 5000 without the document, then the rest with it.
  reply = versions_after(*office.nas, 1);
  state = state_of(reply);
  ASSERT_NE(state, nullptr) << describe(reply);
  EXPECT_EQ(numbers_of(*state), numbers_from(2, 5001));
  EXPECT_TRUE(state->more);
  EXPECT_TRUE(state->document.empty());
  EXPECT_FALSE(state->sealing);
  reply = versions_after(*office.nas, 5001);
  state = state_of(reply);
  ASSERT_NE(state, nullptr) << describe(reply);
  EXPECT_EQ(numbers_of(*state), numbers_from(5002, NEWEST));
  EXPECT_FALSE(state->more);
  EXPECT_EQ(state->document, chain.document);

  // Holding the newest: its header alone; holding more than the control plane: Behind.
  reply = versions_after(*office.nas, NEWEST);
  state = state_of(reply);
  ASSERT_NE(state, nullptr) << describe(reply);
  EXPECT_EQ(numbers_of(*state), std::vector<std::uint64_t>{NEWEST});
  EXPECT_TRUE(state->document.empty());
  EXPECT_EQ(versions_after(*office.nas, NEWEST + 2).value,
            TrustReply(TrustReply::Behind{NEWEST}).value);

  // A device that holds nothing fetches the chain page by page, and it checks as signed.
  auto fetched = run(tablet->fetch_rules(base::unix_time_ms()));
  ASSERT_TRUE(fetched) << fetched.error().chain_text();
  ASSERT_NE(tablet->rules(), nullptr);
  EXPECT_EQ(tablet->rules()->newest(), chain.headers.back());
  EXPECT_EQ(tablet->rules()->document_bytes, chain.document);
}

TEST_F(SignedRulesServiceTest, SealsCountAgainstTheByteBudgetOfAPage) {
  Office office = this->office("sealed");
  ASSERT_NE(office.admin, nullptr);
  ASSERT_NE(office.nas, nullptr);
  // Each version's seal is some 5 KiB: the chain needs several pages of 4 MiB.
  constexpr std::uint64_t NEWEST = 1000;
  const proto::RulesVersions chain = store_retagged_chain("sealed", *office.admin, NEWEST, true);
  ASSERT_EQ(chain.seals.size(), NEWEST);

  std::uint64_t after = 0;
  std::size_t pages = 0;
  for (bool more = true; more; ++pages) {
    SCOPED_TRACE(after);
    const TrustReply reply = versions_after(*office.nas, after);
    const proto::TrustState* state = state_of(reply);
    ASSERT_NE(state, nullptr) << describe(reply);
    ASSERT_FALSE(state->headers.empty());
    std::size_t bytes = 0;
    std::vector<std::uint64_t> sealed;
    for (const proto::SignedHeader& header : state->headers) {
      bytes += proto::encode(header).value().size();
    }
    for (const proto::Seal& seal : state->seals) {
      bytes += proto::encode(seal).value().size();
      sealed.push_back(seal.number);
    }
    EXPECT_LE(bytes, MAX_PAGE_BYTES);
    // Every version of the page with its seal, and no seal of another.
    EXPECT_EQ(sealed, numbers_of(*state));
    EXPECT_EQ(state->headers.front().header.number, after + 1);
    after = state->headers.back().header.number;
    more = state->more;
    EXPECT_EQ(state->document.empty(), more);
  }
  EXPECT_EQ(after, NEWEST);
  EXPECT_GE(pages, 2u);
}

// Rewrites the stored header of version `number` of the network with a signature of `bytes`
// bytes, as a damaged or hostile database would hold it.
void inflate_stored_header(const std::filesystem::path& db, std::string_view network,
                           std::uint64_t number, std::size_t bytes) {
  SQLite::Database database(db.string(), SQLite::OPEN_READWRITE);
  database.setBusyTimeout(5000);
  SQLite::Statement read(database,
                         "SELECT header FROM trust_headers WHERE network = ?1 AND number = ?2");
  read.bind(1, std::string(network));
  read.bind(2, static_cast<std::int64_t>(number));
  ASSERT_TRUE(read.executeStep());
  const SQLite::Column column = read.getColumn(0);
  const auto* data = static_cast<const std::uint8_t*>(column.getBlob());
  proto::SignedHeader header =
      proto::decode<proto::SignedHeader>(
          base::ByteView(data, static_cast<std::size_t>(column.getBytes())))
          .value();
  read.reset();
  header.sig.assign(bytes, 0x5a);
  const base::Bytes blob = proto::encode(header).value();
  SQLite::Statement write(
      database, "UPDATE trust_headers SET header = ?3 WHERE network = ?1 AND number = ?2");
  write.bind(1, std::string(network));
  write.bind(2, static_cast<std::int64_t>(number));
  write.bind(3, blob.data(), static_cast<int>(blob.size()));
  ASSERT_EQ(write.exec(), 1);
}

TEST_F(SignedRulesServiceTest, AHeaderLargerThanAPageIsServedAloneOnItsPage) {
  Office office = this->office("wide");
  ASSERT_NE(office.admin, nullptr);
  ASSERT_NE(office.nas, nullptr);
  constexpr std::uint64_t NEWEST = 10;
  store_retagged_chain("wide", *office.admin, NEWEST, false);
  inflate_stored_header(db(), network_id("wide"), 5, MAX_PAGE_BYTES + 1024);

  struct Page {
    std::uint64_t after;
    std::vector<std::uint64_t> numbers;
    bool more;
  };
  const Page pages[] = {
      {0, numbers_from(1, 4), true},
      // Above the budget by itself, and still sent: a page always carries one version.
      {4, {5}, true},
      {5, numbers_from(6, NEWEST), false},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(page.after);
    const TrustReply reply = versions_after(*office.nas, page.after);
    const proto::TrustState* state = state_of(reply);
    ASSERT_NE(state, nullptr) << describe(reply);
    EXPECT_EQ(numbers_of(*state), page.numbers);
    EXPECT_EQ(state->more, page.more);
  }
}

TEST_F(SignedRulesServiceTest, UnreadableRequestsAreLoggedAndGetNoAnswer) {
  Office office = this->office("noisy");
  ASSERT_NE(office.nas, nullptr);
  TestDevice* stranger = this->stranger(command({"key", "create", "noisy"}).value());
  ASSERT_NE(stranger, nullptr);
  const std::size_t logged_before = plane_->server->err().text().size();

  // A stranger's request beyond the small limit, and a member's: neither is read.
  struct Case {
    const char* who;
    TestDevice* device;
  };
  const Case cases[] = {{"a stranger", stranger}, {"a machine of an unsigned network", office.nas}};
  TrustRequest::Offer offer;
  offer.versions.document.assign(SMALL_TRUST_REQUEST, 0x5a);
  const TrustRequest large{std::move(offer)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    auto reply = run(c.device->ask_rules(large));
    EXPECT_FALSE(reply);
  }
  const std::size_t length = proto::encode(large).value().size();
  const std::string failed =
      fmt::format("request about signed rules failed: {}",
                  proto::FrameError(proto::FrameError::TooLarge{length}).to_string());
  // The member's is logged at INFO; what strangers cause is logged at debug and counted.
  EXPECT_EQ(logged(failed, logged_before, 2), 1u)
      << plane_->server->err().text().substr(logged_before);

  // The same stranger within the limit is answered: not enrolled.
  TrustRequest::Offer small;
  small.versions.document.assign(16, 0x5a);
  const TrustReply reply = answer(*stranger, TrustRequest{std::move(small)});
  EXPECT_EQ(reply.value, TrustReply(TrustReply::Refused{{proto::ControlErrorCode::NotEnrolled,
                                                         std::string(NOT_ENROLLED_TEXT)}})
                             .value);
}

proto::ControlError refusal(proto::ControlErrorCode code, std::string_view text) {
  return {code, std::string(text)};
}

proto::ControlError refusal_of(const TrustReply& reply) {
  if (const auto* refused = std::get_if<TrustReply::Refused>(&reply.value)) {
    return refused->error;
  }
  return {proto::ControlErrorCode::Internal,
          std::string(proto::TRUST_REPLY_KINDS[reply.value.index()])};
}

bool is_done(const TrustReply& reply) {
  return std::holds_alternative<TrustReply::Done>(reply.value);
}

std::vector<std::string> waiting_names(const proto::TrustState& state) {
  std::vector<std::string> names;
  for (const proto::Waiting& waiting : state.waiting) {
    names.push_back(waiting.name);
  }
  std::ranges::sort(names);
  return names;
}

TEST_F(SignedRulesServiceTest, SignersRefuseWaitingDevicesGetTicketsAndDevicesBindTheirKeys) {
  using Code = proto::ControlErrorCode;
  Crew crew;
  ASSERT_NO_FATAL_FAILURE(make_crew("crew", crew));
  Office& office = crew.office;
  TestDevice* bo_pc = crew.bo_pc;
  TestDevice* bo_tab = crew.bo_tab;
  TestDevice* pend = crew.pend;
  const std::uint64_t newest = office.admin->rules()->newest_number();

  // The signer sees both waiting devices.
  TrustReply state = versions_after(*office.admin, newest);
  ASSERT_NE(state_of(state), nullptr) << describe(state);
  EXPECT_EQ(waiting_names(*state_of(state)), (std::vector<std::string>{"bo-tab", "pend"}));

  // Tickets for signers only.
  const TrustReply ticket = answer(*office.admin, TrustRequest{TrustRequest::Ticket{}});
  const auto* issued = std::get_if<TrustReply::Ticket>(&ticket.value);
  ASSERT_NE(issued, nullptr) << describe(ticket);
  EXPECT_EQ(issued->ticket.control, plane_id());
  EXPECT_FALSE(issued->ticket.relays.empty());
  EXPECT_EQ(refusal_of(answer(*office.nas, TrustRequest{TrustRequest::Ticket{}})),
            refusal(Code::Forbidden, proto::ONLY_ADMIN_DEVICES));

  // Refusing: a machine may not, a person's device only its person's waiting devices.
  const std::size_t logged_before = plane_->server->err().text().size();
  EXPECT_EQ(refusal_of(answer(*office.nas, TrustRequest{TrustRequest::Refuse{pend->id()}})),
            refusal(Code::Forbidden, proto::ONLY_ADMIN_DEVICES));
  EXPECT_EQ(refusal_of(answer(*bo_pc, TrustRequest{TrustRequest::Refuse{pend->id()}})),
            refusal(Code::Forbidden, proto::ONLY_ADMIN_DEVICES));
  EXPECT_TRUE(is_done(answer(*bo_pc, TrustRequest{TrustRequest::Refuse{bo_tab->id()}})));
  EXPECT_TRUE(is_done(answer(*office.admin, TrustRequest{TrustRequest::Refuse{pend->id()}})));
  EXPECT_EQ(refusal_of(answer(*office.admin, TrustRequest{TrustRequest::Refuse{pend->id()}})),
            refusal(Code::NotFound, NO_LONGER_WAITING));
  EXPECT_EQ(newest_activities(*office.admin, 2),
            (std::vector<std::string>{
                fmt::format("refused device bo-tab{}", owner_suffix("bo@example.com")),
                std::string("refused device pend")}));
  EXPECT_EQ(logged(DEVICE_REFUSED, logged_before, 2), 2u);
  state = versions_after(*office.admin, newest);
  ASSERT_NE(state_of(state), nullptr) << describe(state);
  EXPECT_TRUE(state_of(state)->waiting.empty());

  // Binding: of its own keys only, with two signatures that fit, kept once.
  proto::Binding foreign = office.nas->binding();
  foreign.device = office.admin->id();
  EXPECT_EQ(refusal_of(answer(*office.nas, TrustRequest{TrustRequest::Binding{foreign}})),
            refusal(Code::Forbidden, ONLY_OWN_PQ_KEY));
  proto::Binding forged = office.nas->binding();
  forged.pq[0] ^= 1;
  EXPECT_EQ(refusal_of(answer(*office.nas, TrustRequest{TrustRequest::Binding{forged}})),
            refusal(Code::Invalid, PQ_SIGNATURES_DO_NOT_FIT));
  const std::size_t bound_before = plane_->server->err().text().size();
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_TRUE(
        is_done(answer(*office.nas, TrustRequest{TrustRequest::Binding{office.nas->binding()}})));
  }
  EXPECT_EQ(logged(BINDING_KEPT, bound_before, 1), 1u);
  state = versions_after(*office.admin, newest);
  ASSERT_NE(state_of(state), nullptr) << describe(state);
  ASSERT_EQ(state_of(state)->bindings.size(), 1u);
  EXPECT_EQ(state_of(state)->bindings[0].device, office.nas->id());
  EXPECT_TRUE(mesh::verify_binding(state_of(state)->bindings[0]));
}

// `device`'s claim to belong as an app, with the yes of `by`, signed by `by` for the rules that
// `by` holds.
TrustRequest yes_from(const TestDevice& by, const proto::EndpointId& device) {
  TrustRequest::Claim claim{
      device,
      proto::Place::App,
      {proto::ClaimProof::Vouch{by.id(), by.rules()->newest_number(), base::unix_time_ms(), {}}}};
  const auto sig = by.keys()
                       .ed
                       .sign(mesh::claim_message(by.rules()->document.id, claim.device, claim.place,
                                                 claim.proof))
                       .value();
  std::get<proto::ClaimProof::Vouch>(claim.proof.value).sig.assign(sig.begin(), sig.end());
  return TrustRequest{std::move(claim)};
}

TEST_F(SignedRulesServiceTest, APersonsDeviceSaysYesToTheirWaitingTabletAndToNoOtherDevice) {
  Crew crew;
  ASSERT_NO_FATAL_FAILURE(make_crew("yes", crew));
  TestDevice& admin = *crew.office.admin;
  TestDevice& bo_pc = *crew.bo_pc;
  // While new devices wait for an admin, a person's yes lets none in.
  const DraftChange no_approval = [](mesh::RulesDraft& draft) {
    draft.document.settings.approve_devices = false;
    return base::ok();
  };
  const std::uint64_t now = base::unix_time_ms();
  const TrustReply given =
      run(admin.give_rules(admin.sign_next_rules(no_approval, now).value(), now)).value();
  ASSERT_TRUE(is_done(given)) << describe(given);
  ASSERT_TRUE(run(bo_pc.fetch_rules(base::unix_time_ms())));
  const std::uint64_t newest = admin.rules()->newest_number();

  EXPECT_EQ(refusal_of(answer(bo_pc, yes_from(bo_pc, crew.pend->id()))),
            refusal(proto::ControlErrorCode::Forbidden, ONLY_OWN_DEVICES_TEXT));
  const TrustReply yes = answer(bo_pc, yes_from(bo_pc, crew.bo_tab->id()));
  EXPECT_TRUE(is_done(yes)) << describe(yes);

  // The tablet is in and no longer waits; every device receives its claim and checks it.
  TrustReply state = versions_after(admin, newest);
  ASSERT_NE(state_of(state), nullptr) << describe(state);
  EXPECT_EQ(waiting_names(*state_of(state)), std::vector<std::string>{"pend"});
  ASSERT_EQ(state_of(state)->claims.size(), 1u);
  EXPECT_EQ(state_of(state)->claims[0].device, crew.bo_tab->id());
  EXPECT_EQ(state_of(state)->claims[0].name, "bo-tab");
  mesh::Known checked = *admin.rules();
  mesh::take_in_received_claims(checked, state_of(state)->claims, base::unix_time_ms());
  EXPECT_TRUE(mesh::is_rules_member(checked, crew.bo_tab->id(), base::unix_time_ms()));
  EXPECT_EQ(newest_activities(admin, 1),
            std::vector<std::string>{std::string("said yes to bo-tab, another device of theirs")});
}

// A change that adds `tag` to the device `name`.
DraftChange add_tag(std::string name, std::string tag) {
  return [name = std::move(name), tag = std::move(tag)](mesh::RulesDraft& draft) {
    const std::vector<std::string> add = {tag};
    auto tagged = mesh::set_tags_in_draft(draft, name, add, {});
    return tagged ? base::ok() : base::Result<void>(std::move(tagged.error()));
  };
}

TEST_F(SignedRulesServiceTest, AnAdminSignsVersionsAndAWatchingMachineReceivesEach) {
  using Code = proto::ControlErrorCode;
  Office office = this->office("watched");
  ASSERT_NE(office.admin, nullptr);
  ASSERT_NE(office.nas, nullptr);
  TestDevice& admin = *office.admin;
  auto watching = run(office.nas->watch_rules(std::nullopt));
  ASSERT_TRUE(watching) << watching.error().chain_text();
  TestRulesWatch& watch = *watching;
  auto next_answer = [&] {
    auto answer = run(watch.next());
    if (!answer) {
      ADD_FAILURE() << "the watch ended: " << answer.error().chain_text();
      throw std::runtime_error("the watch ended");
    }
    return std::move(*answer);
  };
  EXPECT_TRUE(std::holds_alternative<TrustReply::Unsigned>(next_answer().value));
  const std::size_t logged_before = plane_->server->err().text().size();

  // The first version, drafted from the tables.
  std::uint64_t now = base::unix_time_ms();
  proto::RulesVersions first =
      admin.sign_first_rules(network_state("watched", admin.id()), now, false).value();
  TrustReply given = run(admin.give_rules(first, now)).value();
  ASSERT_TRUE(is_done(given)) << describe(given);
  TrustReply seen = next_answer();
  ASSERT_NE(state_of(seen), nullptr) << describe(seen);
  EXPECT_EQ(state_of(seen)->headers, first.headers);
  EXPECT_EQ(state_of(seen)->document, first.document);
  EXPECT_EQ(logged(RULES_SIGNED_FROM_NOW, logged_before, 1), 1u);

  // One version by the newest version's signer, then three in one bundle.
  now = base::unix_time_ms();
  proto::RulesVersions second = admin.sign_next_rules(add_tag("nas", "web"), now).value();
  given = run(admin.give_rules(second, now)).value();
  ASSERT_TRUE(is_done(given)) << describe(given);
  seen = next_answer();
  ASSERT_NE(state_of(seen), nullptr) << describe(seen);
  EXPECT_EQ(state_of(seen)->headers, second.headers);
  now = base::unix_time_ms();
  proto::RulesVersions three = admin
                                   .sign_next_rules(
                                       3,
                                       [](mesh::RulesDraft& draft, std::uint64_t number) {
                                         return add_tag("nas", fmt::format("t{}", number))(draft);
                                       },
                                       now)
                                   .value();
  given = run(admin.give_rules(three, now)).value();
  ASSERT_TRUE(is_done(given)) << describe(given);
  seen = next_answer();
  ASSERT_NE(state_of(seen), nullptr) << describe(seen);
  EXPECT_EQ(numbers_of(*state_of(seen)), numbers_from(3, 5));
  EXPECT_EQ(logged(RULES_CHANGED, logged_before, 2), 2u);

  // Refused: a version signed by a device the rules do not list as a signer, one whose
  // document was changed after signing, and versions older than the newest.
  now = base::unix_time_ms();
  proto::RulesVersions forged = admin.sign_next_rules(add_tag("nas", "db"), now).value();
  forged.headers[0] = mesh::sign_rules_header(office.nas->keys().ed, forged.headers[0].header);
  proto::RulesVersions damaged = admin.sign_next_rules(add_tag("nas", "db"), now).value();
  damaged.document.back() ^= 1;
  proto::RulesVersions older = second;
  struct Refusal {
    const char* what;
    proto::RulesVersions versions;
    TrustReply want;
  };
  const Refusal refusals[] = {
      {"not by a signer", forged,
       TrustReply{TrustReply::Refused{
           refusal(Code::Invalid,
                   std::string("version 6 of the rules was not signed by an admin's device"))}}},
      {"a damaged document", damaged,
       TrustReply{TrustReply::Refused{
           refusal(Code::Invalid, std::string("the rules are not the ones of version 6"))}}},
      {"an older version", older, TrustReply{TrustReply::Behind{5}}},
      {"no version", {}, TrustReply{TrustReply::Refused{refusal(Code::Invalid, NO_VERSION_GIVEN)}}},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.what);
    TrustReply reply = answer(admin, TrustRequest{TrustRequest::Give{r.versions}});
    if (r.want.value.index() == reply.value.index() &&
        std::holds_alternative<TrustReply::Refused>(reply.value)) {
      // The checks of the mesh may add their causes.
      const proto::ControlError& got = std::get<TrustReply::Refused>(reply.value).error;
      const proto::ControlError& want = std::get<TrustReply::Refused>(r.want.value).error;
      EXPECT_EQ(got.code, want.code);
      EXPECT_TRUE(got.message.starts_with(want.message)) << got.message;
    } else {
      EXPECT_EQ(reply.value, r.want.value) << describe(reply);
    }
  }
  // The newest again is taken without a change.
  proto::RulesVersions newest_again;
  newest_again.headers = {three.headers.back()};
  EXPECT_TRUE(is_done(answer(admin, TrustRequest{TrustRequest::Give{newest_again}})));

  // The machine says which versions it checked; the signer sees the number, never above the
  // newest.
  auto checked_of_nas = [&](std::uint64_t want) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      const TrustReply state = versions_after(admin, 5);
      if (const proto::TrustState* page = state_of(state)) {
        for (const proto::Checked& checked : page->checked) {
          if (checked.device == office.nas->id() && checked.number == want) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(run(watch.report_checked(4)));
  EXPECT_TRUE(checked_of_nas(4));
  ASSERT_TRUE(run(watch.report_checked(50)));
  EXPECT_TRUE(checked_of_nas(5));

  // The activity log tells each change in order.
  const std::string fingerprint = mesh::hash_signers(first.headers[0].header);
  EXPECT_EQ(newest_activities(admin, 4),
            (std::vector<std::string>{
                fmt::format("turned on signed rules without a recovery code: from now on only "
                            "admins' devices change the network (fingerprint {})",
                            fingerprint),
                // One version from its signer: only what it changed.
                std::string("tags of nas: +web"),
                // Three at once: that they came, then what they changed together.
                std::string("gave the control plane versions 3 to 5 of the rules"),
                std::string("tags of nas: +t3 +t4 +t5"),
            }));

  // Removed from the rules, the machine is told it is not enrolled, and its watch ends.
  now = base::unix_time_ms();
  proto::RulesVersions removal =
      admin
          .sign_next_rules(
              [](mesh::RulesDraft& draft) {
                auto removed = mesh::remove_device_in_draft(draft, "nas");
                return removed ? base::ok() : base::Result<void>(std::move(removed.error()));
              },
              now)
          .value();
  given = run(admin.give_rules(removal, now)).value();
  ASSERT_TRUE(is_done(given)) << describe(given);
  std::optional<TrustReply> last;
  for (;;) {
    auto answer = run(watch.next());
    if (!answer) {
      break;
    }
    last = std::move(*answer);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value,
            TrustReply(TrustReply::Refused{refusal(Code::NotEnrolled, NOT_ENROLLED_TEXT)}).value);
  watch.close();
}

TEST_F(SignedRulesServiceTest, AnAdminsDeviceRestoresTheChainThatTheControlPlaneLacks) {
  using Code = proto::ControlErrorCode;
  Office office = this->office("lost");
  ASSERT_NE(office.admin, nullptr);
  ASSERT_NE(office.nas, nullptr);
  TestDevice& admin = *office.admin;
  auto watching = run(office.nas->watch_rules(std::nullopt));
  ASSERT_TRUE(watching) << watching.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<TrustReply::Unsigned>(run(watching->next()).value().value));

  // The admin's device holds three versions that this control plane never saw.
  const std::uint64_t now = base::unix_time_ms();
  proto::RulesVersions chain =
      admin.sign_first_rules(network_state("lost", admin.id()), now, false).value();
  ASSERT_TRUE(admin.take_rules(chain, now));
  proto::RulesVersions later = admin
                                   .sign_next_rules(
                                       2,
                                       [](mesh::RulesDraft& draft, std::uint64_t number) {
                                         return tag_even_or_odd(draft, "nas", number);
                                       },
                                       now)
                                   .value();
  chain.headers.insert(chain.headers.end(), later.headers.begin(), later.headers.end());
  chain.document = later.document;
  chain.directory = later.directory;

  // Only an admin's device restores, and only the whole chain of this network.
  EXPECT_EQ(refusal_of(answer(*office.nas, TrustRequest{TrustRequest::Restore{chain}})),
            refusal(Code::Forbidden, proto::ONLY_ADMIN_DEVICES));
  proto::RulesVersions tail_only = later;
  EXPECT_EQ(refusal_of(answer(admin, TrustRequest{TrustRequest::Restore{tail_only}})),
            refusal(Code::Invalid, mesh::NO_FIRST_VERSION));
  proto::RulesVersions no_people = chain;
  no_people.directory.clear();
  EXPECT_EQ(refusal_of(answer(admin, TrustRequest{TrustRequest::Restore{no_people}})),
            refusal(Code::Invalid, NOT_THIS_NETWORKS_RULES));
  const std::size_t logged_before = plane_->server->err().text().size();
  const TrustReply restored = answer(admin, TrustRequest{TrustRequest::Restore{chain}});
  ASSERT_TRUE(is_done(restored)) << describe(restored);
  const TrustReply seen = run(watching->next()).value();
  ASSERT_NE(state_of(seen), nullptr) << describe(seen);
  EXPECT_EQ(numbers_of(*state_of(seen)), std::vector<std::uint64_t>{3});
  EXPECT_EQ(state_of(seen)->document, chain.document);
  EXPECT_EQ(newest_activity(admin),
            "gave the control plane version 3 of the signed rules, which it did not know about");
  EXPECT_EQ(logged(SIGNED_RULES_BACK, logged_before, 1), 1u);
  // Once it has signed rules, a restore is behind them.
  EXPECT_EQ(answer(admin, TrustRequest{TrustRequest::Restore{chain}}).value,
            TrustReply(TrustReply::Behind{3}).value);
  watching->close();
}

// The proof of the recovery code's key `key` for `device`.
base::Bytes recovery_proof(const crypto::Ed25519SecretKey& key, const proto::EndpointId& device) {
  const auto signature = key.sign(mesh::recovery_message(device)).value();
  return base::Bytes(signature.begin(), signature.end());
}

TEST_F(SignedRulesServiceTest, TheRecoveryCodeTakesTheNetworkBackForAnAdminsOtherDevice) {
  using Code = proto::ControlErrorCode;
  Office office = this->office("rescued");
  ASSERT_NE(office.admin, nullptr);
  ASSERT_NE(office.nas, nullptr);
  TestDevice& admin = *office.admin;
  // Ada's phone, with a member's role: it does not sign, but its person is an admin.
  const Reply key = ask(
      admin, Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member,
                                            false, 600, "ada@example.com"}});
  ASSERT_TRUE(std::holds_alternative<Reply::JoinKey>(key.value)) << describe(key);
  TestDevice* phone =
      enrolled(std::get<Reply::JoinKey>(key.value).ticket.value(), device_info("ada-phone"));
  ASSERT_NE(phone, nullptr);
  sign_rules("rescued", admin);

  // The next version makes a recovery code.
  const std::string code = mesh::make_recovery_code();
  const mesh::SigningKeys recovery_keys{mesh::recovery_key_from_code(code).value(),
                                        mesh::recovery_pq_key_from_code(code).value()};
  std::uint64_t now = base::unix_time_ms();
  proto::RulesVersions coded = admin
                                   .sign_next_rules(
                                       [&](mesh::RulesDraft& draft) {
                                         draft.recovery =
                                             mesh::DraftRecovery{recovery_keys.id(), std::nullopt};
                                         return base::ok();
                                       },
                                       now)
                                   .value();
  TrustReply given = run(admin.give_rules(coded, now)).value();
  ASSERT_TRUE(is_done(given)) << describe(given);
  EXPECT_EQ(newest_activity(admin), std::string(RECOVERY_CODE_MADE));

  // A machine may not use it, and a wrong code does not work.
  const crypto::Ed25519SecretKey wrong =
      mesh::recovery_key_from_code(mesh::make_recovery_code()).value();
  const std::size_t logged_before = plane_->server->err().text().size();
  EXPECT_EQ(
      refusal_of(answer(*office.nas, TrustRequest{TrustRequest::Recover{
                                         0, recovery_proof(recovery_keys.ed, office.nas->id())}})),
      refusal(Code::Forbidden, SIGN_IN_AS_ADMIN_FIRST_TEXT));
  EXPECT_EQ(refusal_of(answer(*phone, TrustRequest{TrustRequest::Recover{
                                          0, recovery_proof(wrong, phone->id())}})),
            refusal(Code::WrongCode, NOT_THE_RECOVERY_CODE_TEXT));
  EXPECT_EQ(logged(WRONG_RECOVERY_CODE, logged_before, 1), 1u);

  // The right code: the whole chain with the people, and the phone as the one waiting device.
  const TrustReply proved =
      answer(*phone,
             TrustRequest{TrustRequest::Recover{0, recovery_proof(recovery_keys.ed, phone->id())}});
  const proto::TrustState* state = state_of(proved);
  ASSERT_NE(state, nullptr) << describe(proved);
  EXPECT_EQ(numbers_of(*state), numbers_from(1, 2));
  EXPECT_FALSE(state->directory.empty());
  ASSERT_EQ(state->waiting.size(), 1u);
  EXPECT_EQ(state->waiting[0].id, phone->id());
  ASSERT_TRUE(phone->take_rules(*state, base::unix_time_ms()));

  // It takes the network back, named as the one admin's device, with a new code.
  const std::string new_code = mesh::make_recovery_code();
  const mesh::SigningKeys new_keys{mesh::recovery_key_from_code(new_code).value(),
                                   mesh::recovery_pq_key_from_code(new_code).value()};
  now = base::unix_time_ms();
  proto::RulesVersions taken_back =
      phone
          ->sign_next_rules(
              [&](mesh::RulesDraft& draft) {
                auto taken = mesh::take_back_in_draft(
                    draft, {phone->id(), "ada-phone", proto::Place::App, "ada@example.com"});
                if (!taken) {
                  return taken;
                }
                draft.recovery = mesh::DraftRecovery{new_keys.id(), std::nullopt};
                return base::ok();
              },
              now, recovery_keys)
          .value();
  given = run(phone->give_rules(taken_back, now)).value();
  ASSERT_TRUE(is_done(given)) << describe(given);
  // Ada's laptop went with the recovery; the phone is the admin's device now.
  EXPECT_EQ(
      newest_activities(*phone, 3),
      (std::vector<std::string>{
          fmt::format("used the recovery code: ada-phone is the only admin's device now, and the "
                      "code was replaced (fingerprint {})",
                      mesh::hash_signers(taken_back.headers[0].header)),
          fmt::format("renewed the access of device ada-phone{}", owner_suffix("ada@example.com")),
          std::string("removed device laptop"),
      }));
  // The laptop went, and the code it knew is no longer the network's.
  EXPECT_EQ(refusal_of(versions_after(admin, std::nullopt)),
            refusal(Code::NotEnrolled, NOT_ENROLLED_TEXT));
  EXPECT_EQ(refusal_of(answer(*phone, TrustRequest{TrustRequest::Recover{
                                          0, recovery_proof(recovery_keys.ed, phone->id())}})),
            refusal(Code::WrongCode, NOT_THE_RECOVERY_CODE_TEXT));
}

} // namespace
} // namespace quorvel::control::e2e
