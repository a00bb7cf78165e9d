// A machine's HTTPS certificate through a running control plane: the agent's task asks, an
// admin's device gives a certificate that its authority signed, and the machine installs it.

#include "control_plane_fixture.h"

#include "quorvel/agent/https/https_files.h"
#include "quorvel/agent/https/https_task.h"

#include "quorvel/mesh/control_client/https_requests.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/p256_key.h"
#include "quorvel/crypto/testing/certificates.h"

#include <fstream>
#include <iterator>

namespace quorvel::control::e2e {
namespace {

using proto::HttpsReply;
using proto::HttpsRequest;

// Gives the file's bytes unchanged, so that PEM text can be compared exactly. A file that cannot
// be opened reads as an empty string, so a missing file shows up in the caller's comparison and
// not here.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Plays both sides of the exchange over one control plane: `ask_https` sends a single request as a
// chosen member, while `task_of` gives the agent's own pass what it needs to ask and install as
// the machine.
class HttpsCertificatesTest : public MembersTest {
protected:
  // The request goes out through the member's own node, so the same call made for the admin or for
  // the machine can be answered differently.
  base::Result<HttpsReply> ask_https(const Member& member, HttpsRequest request) {
    return run(mesh::request_https_certificate_from_control(member.node, member.control,
                                                            std::move(request)));
  }

  // The machine's HTTPS task as a serving pass sets it up, its rules put in its keeper.
  agent::HttpsTaskSetup task_of(Member& machine) {
    agent::HttpsTaskSetup setup;
    setup.state_folder = machine.state;
    setup.keeper = machine.keeper;
    setup.machine = machine.key->id();
    // The lambda keeps its own copy of `key` and builds the signing key anew from the secret's
    // bytes on each call.
    setup.sign = [key = machine.key](base::ByteView bytes) -> base::Result<base::Bytes> {
      auto signer = crypto::Ed25519SecretKey::from_bytes(key->secret().span());
      auto signature = signer->sign(bytes);
      return base::Bytes(signature->begin(), signature->end());
    };
    // Holds the machine by reference, as the executor below belongs to the fixture's pool: the
    // setup must not outlive either of them.
    setup.ask = [&machine](HttpsRequest request) {
      return mesh::request_https_certificate_from_control(machine.node, machine.control,
                                                          std::move(request));
    };
    setup.clock = &base::SystemClock::instance();
    setup.blocking = pool_.get_executor();
    return setup;
  }
};

TEST_F(HttpsCertificatesTest, AnAdminsCertificateForAMachinesAskIsInstalledOnTheMachine) {
  Member* admin = joined_network_with_admin_laptop("web");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> machine_ticket = command({"key", "create", "web", "--agent"});
  ASSERT_TRUE(machine_ticket);
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);

  // The rules the machine holds: HTTPS on, the admin's device with its authority.
  const auto authority = crypto::testing::TestAuthority::make(
      crypto::testing::network_authority_spec({"web.quorvel"}));
  // These rules go straight into the machine's keeper and not through the control plane. The ids
  // must be those of the joined members' real keys, since the authority is tied to the admin's
  // device by its id.
  auto known = std::make_shared<mesh::Known>();
  mesh::Document& document = known->document;
  document.name = "web";
  document.dns.domain = "web";
  mesh::Member laptop;
  laptop.id = admin->key->id();
  laptop.name = "laptop";
  laptop.place = proto::Place::App;
  laptop.role = proto::MemberRole::Admin;
  mesh::Member nas;
  nas.id = machine->key->id();
  nas.name = "nas";
  document.devices = {laptop, nas};
  document.https = {true, true, {proto::Authority{admin->key->id(), authority.der}}};
  machine->keeper->change_state([&](mesh::KeeperState& state) { state.known = known; });
  const agent::HttpsTaskSetup setup = task_of(*machine);

  // The first pass finds no certificate to install, so it makes a key, leaves it in
  // machine.key.new and sends an ask for it.
  auto asked = run(agent::run_https_pass(setup, std::chrono::system_clock::now()));
  ASSERT_TRUE(asked) << asked.error().chain_text();
  EXPECT_TRUE(asked->asked);
  EXPECT_FALSE(asked->certificate);

  // The admin's device finds the ask and gives a certificate for its key.
  auto listed = ask_https(*admin, {HttpsRequest::List{}});
  ASSERT_TRUE(listed) << listed.error().chain_text();
  const auto* list = std::get_if<HttpsReply::List>(&listed->value);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->entries.size(), 1u);
  // A reference into `listed`, which must stay alive until the certificate is given below.
  const proto::Entry& entry = list->entries[0];
  ASSERT_TRUE(entry.ask);
  EXPECT_TRUE(proto::verify_signed_ask(*entry.ask));
  ASSERT_EQ(entry.ask->ask.wants.size(), 1u);
  // The name is built from the rules above: machine "nas", domain "web", then "quorvel".
  EXPECT_EQ(entry.ask->ask.wants[0].names, std::vector<std::string>{"nas.web.quorvel"});
  // Read before the second pass, which removes this file; the checks on the installed files
  // compare with this copy.
  const auto pending =
      crypto::P256Key::from_pem(read_text(agent::https_folder(machine->state) / "machine.key.new"));
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->public_key_der(),
            base::Bytes(entry.ask->ask.wants[0].key.begin(), entry.ask->ask.wants[0].key.end()));
  // Valid for 90 days from now: 90 * 24 * 3600 = 7,776,000 seconds.
  const base::Bytes certificate = authority.sign_machine_key(
      {"nas.web.quorvel"}, std::time(nullptr) + 90 * 24 * 3600, pending->native_handle());
  // The ask's own time goes back with the certificate, and the list holds one certificate for the
  // ask's one want.
  auto given = ask_https(*admin, {HttpsRequest::Give{machine->key->id(),
                                                     entry.ask->ask.time_ms,
                                                     {{certificate.begin(), certificate.end()}}}});
  ASSERT_TRUE(given) << given.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<HttpsReply::Done>(given->value));

  // The same setup run again now finds the given certificate, installs it and has no reason to
  // ask.
  auto installed = run(agent::run_https_pass(setup, std::chrono::system_clock::now()));
  ASSERT_TRUE(installed) << installed.error().chain_text();
  EXPECT_FALSE(installed->asked);
  EXPECT_TRUE(installed->valid);
  const std::filesystem::path https = agent::https_folder(machine->state);
  EXPECT_EQ(read_text(https / "machine.key"), pending->private_pem());
  // machine.pem starts with the private key, so it is as secret as machine.key.
  EXPECT_TRUE(read_text(https / "machine.pem").starts_with(pending->private_pem()));
  EXPECT_EQ(read_text(https / "machine.asked"), "nas.web.quorvel");
  EXPECT_FALSE(std::filesystem::exists(https / "machine.key.new"));

  // The admin's list shows the ask answered; a machine may not give, nor ask for another.
  auto after = ask_https(*admin, {HttpsRequest::List{}});
  ASSERT_TRUE(after);
  // The machine's entry stays in the list with its ask cleared; `at(0)` throws if the entry itself
  // were gone.
  EXPECT_FALSE(std::get<HttpsReply::List>(after->value).entries.at(0).ask);
  // The machine names itself here, and is still refused because of what kind of device it is.
  auto refused = ask_https(*machine, {HttpsRequest::Give{machine->key->id(), 0, {}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), std::string(proto::ONLY_ADMIN_DEVICES));
}

} // namespace
} // namespace quorvel::control::e2e
