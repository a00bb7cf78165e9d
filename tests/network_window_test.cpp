// The Network page's Who decides tab in the app's real window as an admin's device uses it
// against a running `quorvel_control run`: signed rules turned on with a recovery code whose
// groups are typed back, then the code made post-quantum where the rules ask for it. The change
// is seen elsewhere: a second admin's device keeps the signed version, and a machine's
// `quorveld trust` shows the fingerprint that the tab shows. The Map tab is drawn last.

#include "admin_window_fixture.h"
#include "agent_program.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include <regex>
#include <string>

namespace quorvel::control::e2e {
namespace {

class NetworkPagesWindow : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    ada_.name_pictures_after("network-pages");
  }

  // The first painted text that matches `pattern` whole, with its groups.
  std::optional<std::smatch> painted_match(const std::regex& pattern) {
    // The match points into these, so they outlive the call.
    static std::string texts;
    static std::string text;
    for (int look = 0; look < 100; ++look) {
      texts = ada_.texts_text();
      std::istringstream lines(texts);
      for (std::string line; std::getline(lines, line);) {
        const std::size_t text_at = [&] {
          std::size_t at = 0;
          for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            at = at == std::string::npos ? at : at + 1;
          }
          return at;
        }();
        if (text_at == std::string::npos) {
          continue;
        }
        text = line.substr(text_at);
        std::smatch found;
        if (std::regex_match(text, found, pattern)) {
          return found;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
};

TEST_F(NetworkPagesWindow, WhoDecidesTurnsSignedRulesOnWithARecoveryCodeTypedBack) {
  // A machine of the network before its rules are signed, to show the fingerprint later.
  ASSERT_TRUE(admin_app_on_new_network("window-who-decides", desktop::Page::Network));
  Machine* nas = serving_machine("window-who-decides", "nas");
  ASSERT_NE(nas, nullptr);
  // A second admin's device of the same person.
  const std::optional<std::string> admin_key =
      command({"key", "create", "window-who-decides", "--admin"});
  ASSERT_TRUE(admin_key);
  Member* desk = joined(*admin_key, "ada-desk");
  ASSERT_NE(desk, nullptr);

  ASSERT_TRUE(ada_.shows("This computer")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Who decides")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("The network\u2019s server decides who may do what."))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Turn on signed rules"));
  ASSERT_TRUE(ada_.shows("Turn on signed rules?"));
  ASSERT_TRUE(ada_.shows("This cannot be turned off again."));
  ada_.save_picture("dialog-trust-on");
  ASSERT_TRUE(ada_.click("Go on"));

  ASSERT_TRUE(ada_.shows("Write down your recovery code")) << ada_.texts_text();
  const std::optional<std::smatch> code =
      painted_match(std::regex("([A-Z2-9]{4})-([A-Z2-9]{4})-([A-Z2-9]{4})-([A-Z2-9]{4})-"
                               "([A-Z2-9]{4})-([A-Z2-9]{4})-([A-Z2-9]{4})-([A-Z2-9]{4})"));
  ASSERT_TRUE(code) << ada_.texts_text();
  const std::string groups[8] = {(*code)[1], (*code)[2], (*code)[3], (*code)[4],
                                 (*code)[5], (*code)[6], (*code)[7], (*code)[8]};
  const std::string whole = (*code)[0];
  const std::optional<std::smatch> caption =
      painted_match(std::regex("Type groups ([1-8]) and ([1-8]) from what you wrote down"));
  ASSERT_TRUE(caption) << ada_.texts_text();
  const int first = std::stoi((*caption)[1]);
  const int second = std::stoi((*caption)[2]);
  ASSERT_LT(first, second);
  ada_.save_picture("dialog-trust-code");
  // The field has the focus; the groups go in as a person reads them off paper.
  std::string typed = groups[first - 1] + " " + groups[second - 1];
  for (char& c : typed) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  ASSERT_TRUE(ada_.type(typed));
  ASSERT_TRUE(ada_.click("I wrote it down"));
  ASSERT_TRUE(ada_.shows("The rules of your network are signed now")) << ada_.texts_text();
  ASSERT_TRUE(
      ada_.shows("The admins\u2019 devices decide who may do what, and the machines check it."))
      << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("Write down your recovery code"));
  EXPECT_TRUE(ada_.shows("There is a recovery code.")) << ada_.texts_text();

  // The second admin's device keeps the rules signed by the laptop, with the recovery code: from
  // version 1 on, since the laptop's app signs in the devices' claims as it follows the rules.
  auto current = run(mesh::ensure_rules_current(desk->asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "not signed" : current.error().chain_text());
  const std::shared_ptr<const mesh::Known> first_version = desk->keeper->known();
  ASSERT_TRUE(first_version);
  EXPECT_GE(first_version->newest().header.number, 1u);
  EXPECT_TRUE(first_version->newest().header.recovery.has_value());
  const std::string fingerprint = mesh::hash_signers(first_version->newest().header);
  EXPECT_TRUE(ada_.shows(fingerprint)) << ada_.texts_text();

  // The code's post-quantum half, where the rules have a post-quantum part without it: the
  // code typed once more.
  const std::optional<mesh::PostQuantum>& pq = first_version->document.pq;
  if (pq && !pq->recovery) {
    ASSERT_TRUE(ada_.click("Type it once")) << ada_.labels_text();
    ASSERT_TRUE(ada_.shows("Make the recovery code post-quantum"));
    ASSERT_TRUE(ada_.click_text("eight groups of four letters and digits"));
    ASSERT_TRUE(ada_.type(whole));
    ada_.save_picture("dialog-trust-upgrade");
    ASSERT_TRUE(ada_.click("Go on"));
    ASSERT_TRUE(ada_.shows("The recovery code is post-quantum now")) << ada_.texts_text();
    EXPECT_TRUE(ada_.stops_showing("Type it once"));
  } else {
    EXPECT_TRUE(ada_.stops_showing("The recovery code is not post-quantum yet."))
        << ada_.texts_text();
  }
  ada_.save_picture("who-decides");

  // The machine shows the same fingerprint once it keeps the rules.
  bool same = false;
  std::string last;
  for (int look = 0; look < 100 && !same; ++look) {
    const AgentRan trust = run_agent_command(nas->state, {"trust"});
    last = trust.out + trust.err;
    same = trust.out.find("fingerprint: " + fingerprint) != std::string::npos;
    if (!same) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(same) << last;

  // The Map tab beside it draws the network as this device reaches it.
  ASSERT_TRUE(ada_.click("Map")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Control Plane")) << ada_.texts_text();
  ada_.save_picture("map");
}

} // namespace
} // namespace quorvel::control::e2e
