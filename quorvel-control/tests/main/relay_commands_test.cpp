/*
 * Runs the relay commands against a real store and compares their whole printed text, then puts
 * the check behind a network's own relays through its rules. The commands get the database's path
 * and open it themselves, while the tests prepare and inspect the same data through the fixture's
 * `store_` and SQL helpers. Within a test the state carries over from one command to the next, so
 * the order of the steps is part of what they expect.
 */
#include "quorvel/control/main/relay_commands.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "../network_fixture.h"

#include "quorvel/control/relays/relays.h"

#include "quorvel/mesh/relays/relay_entries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel::control {
namespace {

using testing::HOME;
using testing::NetworkStoreTest;
using testing::OFFICE;

// Adds a way to run a command with its output captured to a fixture that already holds the
// networks home and office. Each test is a new instance, so it starts with its own store and a
// newly generated signing key.
class RelayCommandsTest : public NetworkStoreTest {
protected:
  // What the command printed, or its error.
  std::string run(const RelayCommands& command, std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured around this one call, so nothing may return early before they are
    // read back below; a capture left open would swallow the output of later tests.
    auto ran = run_relay_command(command, path_, signer_);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string errors = ::testing::internal::GetCapturedStderr();
    if (err != nullptr) {
      *err = errors;
    }
    // On failure the captured standard output is dropped and only the error's text is returned.
    // Callers can compare success and refusal with one string, but a refusal does not show here
    // whether something was printed first.
    return ran ? out : "Error: " + ran.error().chain_text();
  }

  const mesh::SigningKeys signer_ =
      mesh::device_signing_keys(mesh::DeviceKey::generate().value()).value();
};

// One store goes through all the steps, so each expected text contains what the earlier steps
// left. After home and office are both set, for example, the list names home before office
// although office was set first.
TEST_F(RelayCommandsTest, EachFormPrintsWhatItDidThenTheRelaysInUse) {
  struct Case {
    RelayCommands command;
    std::string prints;
  };
  const std::string long_list = "relay: https://a.example/\nrelay: https://b.example/ (with an "
                                "access key)\n";
  // In `RelaySet` the second value is the network, with none meaning the control plane itself. The
  // last one decides what a network falls back on: true prints "else this control plane's", false
  // prints "only these". Clearing the control plane's relays leaves office's own in place, which
  // the step after home's clear shows.
  const std::vector<Case> steps = {
      {RelayList{}, "relays: public defaults\n"},
      {RelaySet{{"https://a.example/", "https://b.example/#K3y"}, std::nullopt, false},
       std::string("relays set; restart `quorvel-control run`, then devices switch over as they "
                   "reconnect") +
           "\n" + long_list},
      {RelaySet{{"https://c.example/#k", "https://d.example/"}, "office", true},
       "relays of office set; a running server applies them within a minute for new devices\n" +
           std::string("and within 10 minutes for devices already in the network, or at once after "
                       "a restart") +
           "\n" + long_list +
           "network office: https://c.example/, https://d.example/ (else this control plane's)\n"},
      {RelaySet{{"http://127.0.0.1:3340"}, "home", false},
       "relays of home set; a running server applies them within a minute for new devices\n" +
           std::string("and within 10 minutes for devices already in the network, or at once after "
                       "a restart") +
           "\n" + long_list +
           "network home: http://127.0.0.1:3340 (only these)\n"
           "network office: https://c.example/, https://d.example/ (else this control plane's)\n"},
      {RelayClear{"home"}, "home uses this control plane's relays again\n" + long_list +
                               "network office: https://c.example/, https://d.example/ (else "
                               "this control plane's)\n"},
      {RelayClear{}, "using the public default relays\nrelays: public defaults\n"
                     "network office: https://c.example/, https://d.example/ (else this "
                     "control plane's)\n"},
      {RelaySet{{"https://e.example/#"}, std::nullopt, false},
       "Error: " +
           std::string("the access key after # is missing in the relay https://e.example/")},
      {RelaySet{{"https://e.example/"}, "nowhere", false}, "Error: network \"nowhere\" not found"},
  };
  for (const Case& step : steps) {
    EXPECT_EQ(run(step.command), step.prints);
  }
  // Five of the steps change something, yet three rows are expected: this matches the two sets and
  // the one clear that name a network. The control plane's own set and clear, and the two refused
  // steps, add nothing to the count.
  EXPECT_EQ(count_rows("audit"), 3);
}

TEST_F(RelayCommandsTest, OldDevicesAreAWarningOnly) {
  add_device(testing::device_id(1), OFFICE, "old-laptop");
  // There is no WHERE, so this ages every device in the store.
  exec("UPDATE devices SET version = '0.4.0 (build 170)'");
  std::string err;
  std::string out = run(RelaySet{{"https://c.example/"}, "office", false}, &err);
  // The command still succeeds: its confirmation goes to standard output and the warning to
  // standard error, so a script reading the former is not disturbed.
  EXPECT_TRUE(out.starts_with("relays of office set")) << out;
  EXPECT_EQ(err,
            std::string("warning: these devices of office are too old to reach the control plane "
                        "through its own relays, and lose it until they are updated: old-laptop") +
                "\n");
}

// Calls the check directly, where no value means the entries are accepted and a text is the
// refusal. The stored relays of the control plane and of home are what office's entries collide
// with.
TEST_F(RelayCommandsTest, ANetworksOwnRelaysAreChecked) {
  ASSERT_TRUE(set_relay_urls(store_, std::vector<std::string>{"https://control.example/#k"}));
  // One relay with a key and one without, so that the cases can try a different key, a key left
  // out and a key added where there was none.
  ASSERT_TRUE(set_network_relays(
      store_, HOME, std::vector<std::string>{"https://h.example/#hk", "https://n.example/"},
      false));
  const std::string long_entry = "https://r.example/" + std::string(256 - 18, 'a');
  struct Case {
    std::vector<std::string> entries;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {{"https://1.example", "https://2.example", "https://3.example", "https://4.example"},
       std::nullopt},
      {{"https://1.example", "https://2.example", "https://3.example", "https://4.example",
        "https://5.example"},
       std::string("a network has at most 4 relays of its own")},
      {{long_entry}, std::nullopt},
      {{long_entry + "a"}, std::string(RELAY_ENTRY_TOO_LONG)},
      {{"http://127.0.0.1:3340"}, std::nullopt},
      {{"http://[::1]:3340"}, std::nullopt},
      {{"http://localhost:3340"}, std::nullopt},
      {{"http://relay.example"},
       std::string("relay http://relay.example needs an https:// address")},
      {{"http://relay.example/#k"},
       std::string(
           "relay http://relay.example/ has an access key, so it needs an https:// address")},
      {{"https://control.example/"},
       std::string("https://control.example/ is one of the control plane's own relays; a network's "
                   "own relays must be others")},
      {{"https://h.example/#hk"}, std::nullopt},
      {{"https://n.example/"}, std::nullopt},
      {{"https://h.example/#other"},
       std::string("another network uses https://h.example/ with a different access key; use the "
                   "relay's key, or another relay")},
      {{"https://h.example/"},
       std::string("another network uses https://h.example/ with a different access key; use the "
                   "relay's key, or another relay")},
      {{"https://n.example/#k"},
       std::string("another network uses https://n.example/ with a different access key; use the "
                   "relay's key, or another relay")},
      // The same relays written otherwise: letters, a trailing dot, the default port.
      {{"HTTPS://H.Example/#other"},
       std::string("another network uses HTTPS://H.Example/ with a different access key; use the "
                   "relay's key, or another relay")},
      {{"https://h.example./#other"},
       std::string("another network uses https://h.example./ with a different access key; use "
                   "the relay's key, or another relay")},
      {{"https://h.example:443#other"},
       std::string("another network uses https://h.example:443 with a different access key; use "
                   "the relay's key, or another relay")},
      {{"HTTPS://h.example.:443#hk"}, std::nullopt},
      {{"https://h.example/relay#other"}, std::nullopt},
      {{"https://CONTROL.example.:443"},
       std::string("https://CONTROL.example.:443 is one of the control plane's own relays; a "
                   "network's own relays must be others")},
  };
  for (const Case& c : cases) {
    // The entries are added to a failure's message because the table's rows have no names, and
    // several expect the same result.
    EXPECT_EQ(check_relay_urls(store_, OFFICE, c.entries), c.refusal)
        << fmt::format("{}", fmt::join(c.entries, " "));
  }
  // Its own relays are not another network's.
  EXPECT_EQ(check_relay_urls(store_, HOME, {"https://h.example/#other"}), std::nullopt);
}

} // namespace
} // namespace quorvel::control
