// Wishes from the website made by an admin's device against a running `quorvel_control run`
// with signed rules: planned again at the yes and refused when anything differs, signed into
// the next version with the tickets of their keys, updates asked change after change, and the
// update channel set on the control plane.

#include "mesh_devices_fixture.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/draft/rules_draft_rules.h"
#include "quorvel/mesh/rules/ticket_text.h"
#include "quorvel/mesh/website/wish_description.h"
#include "quorvel/mesh/website/wish_making.h"

#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/base/hex.h"

namespace quorvel::control::e2e {
namespace {

using proto::WishChange;

// Each test asks for a wish twice over: preview gives the plan an admin would be shown, and
// make_wish gets that plan back as the yes, plans afresh and compares. A plan that cannot be made
// carries its reason in problem, while a yes that is refused comes back as an error. The admin's
// laptop lives in this process, so tests read its kept rules straight from its keeper, and
// ensure_rules_current has to run before they do.
class WishMakingTest : public MeshDevicesTest {
protected:
  // A pointer is null when its device did not get in, so each test asserts both before it uses
  // them.
  struct Office {
    MeshDevice* admin = nullptr;
    TestDevice* nas = nullptr;
  };
  // A network with Ada's admin laptop (of this process) and the machine "nas", its rules signed
  // when `signed_rules`.
  Office office(const std::string& name, bool signed_rules = true) {
    Office made;
    made.admin =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    // The machine is enrolled before the rules are signed, so the signed document already lists it
    // when nas_id looks it up by name.
    made.nas = enrolled(command({"key", "create", name, "--agent"}).value(), device_info("nas"));
    if (made.admin && signed_rules) {
      sign_rules(name, *made.admin);
    }
    return made;
  }

  // This app's own updates, which the version client answers questions about this device from.
  struct NoOwnUpdates final : mesh::OwnUpdates {
    std::string version_text() const override { return "1.0.0 (build 1)"; }
    std::uint64_t build() const override { return 1; }
    proto::UpdateStatus status() const override { return {}; }
    // Does nothing, so a request that reaches this device cannot update the process that runs the
    // tests.
    void request_update_now() override {}
  };

  // Every call hands over the same cache, versions_, so the session and the description of one
  // test work from one place.
  std::shared_ptr<const mesh::VersionClient> version_client(const MeshDevice& admin) {
    return mesh::get_version_client(versions_, admin.asker(), std::make_shared<NoOwnUpdates>());
  }

  mesh::WishSession session(const MeshDevice& admin) {
    return session(admin, mesh::update_devices_through(version_client(admin)));
  }
  // Takes the function that asks the computers, so a test can put its own in and count or fail the
  // calls. The update channel still goes to the real control plane.
  static mesh::WishSession session(const MeshDevice& admin, mesh::UpdateChosenDevices updates) {
    return {admin.asker(), 20s, std::move(updates),
            mesh::update_channel_on_control(admin.asker(), 20s)};
  }

  // GoogleTest builds a new fixture object for each test, so no version client is carried over
  // from one test to the next.
  mesh::VersionClientCache versions_;

  static proto::AskedWish wish_of(std::vector<WishChange> changes) {
    // Static, so no two wishes of the test process share an id, not even wishes of different
    // tests.
    static std::uint64_t next_id = 1;
    return {next_id++, std::move(changes), base::unix_time_ms()};
  }

  // An error here means that no plan came back at all, and it fails the test. A wish that cannot
  // be made is still a plan, with problem set, and is left to the caller to check. After a failure
  // the caller goes on with an empty plan, so it checks the views before indexing them.
  mesh::WishPlan preview(const MeshDevice& admin, const proto::AskedWish& wish) {
    auto plan = run(mesh::preview_wish(admin.asker(), 20s, wish, std::nullopt));
    EXPECT_TRUE(plan) << plan.error().chain_text();
    return plan ? *plan : mesh::WishPlan{};
  }

  static crypto::EndpointId nas_id(const mesh::Known& known) {
    for (const mesh::Member& member : known.document.devices) {
      if (member.name == "nas") {
        return member.id;
      }
    }
    // A function that returns a value cannot use the ASSERT macros, so a missing machine is
    // recorded here and the test goes on with an empty id.
    ADD_FAILURE() << "no machine nas";
    return {};
  }

  // Gives an empty list both for a machine without tags and for no machine, so only a comparison
  // with a non-empty list proves that the machine is there.
  static std::vector<std::string> nas_tags(const mesh::Known& known) {
    for (const mesh::Member& member : known.document.devices) {
      if (member.name == "nas") {
        return member.tags;
      }
    }
    return {};
  }
};

TEST_F(WishMakingTest, AYesSignsTheChangesAndMakesTheTicketsOfTheirKeys) {
  // The local variable hides the method of the same name from its own initializer on, hence
  // this->.
  Office office = this->office("wishes");
  ASSERT_TRUE(office.admin && office.nas);
  MeshDevice& ada = *office.admin;
  // The value is a pointer, so this also checks that there are rules; the keeper is dereferenced
  // just below.
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).value());
  const std::uint64_t before = ada.newest();
  const crypto::EndpointId nas = nas_id(*ada.keeper->known());

  const proto::AskedWish wish = wish_of(
      {proto::WishChange{WishChange::Tags{nas, {"web"}, {}}},
       proto::WishChange{WishChange::CreateKey{true, proto::MemberRole::Member, false, 3600}}});
  const mesh::WishPlan shown = preview(ada, wish);
  ASSERT_EQ(shown.problem, std::nullopt);
  ASSERT_GE(shown.views.size(), 2u);
  EXPECT_EQ(shown.views[0].title, "The machine nas gets the tag web");
  // Planning drafts only: no version is made before the yes.
  EXPECT_EQ(ada.newest(), before);

  auto made = run(mesh::make_wish(session(ada), wish, shown));
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(made->done, "nas has web now. A join key was made. It is shown in the app.");
  EXPECT_EQ(made->failure, std::nullopt);
  // Both changes go into a single version: if the newest was 1 before, it is 2 now, not 3.
  EXPECT_EQ(ada.newest(), before + 1);
  // Read without another sync: make_wish leaves the version it signed in the device's own keeper.
  EXPECT_EQ(nas_tags(*ada.keeper->known()), std::vector<std::string>{"web"});

  // The key's ticket lets a machine join the network.
  ASSERT_EQ(made->tickets.size(), 1u);
  EXPECT_EQ(made->tickets[0].caption, "Run this on the machine, after installing Quorvel.");
  const std::string_view prefix = "quorveld join ";
  // The text is a whole command line. Past the 14 characters of the prefix, everything is the
  // ticket, and substr would throw on a text shorter than that.
  ASSERT_TRUE(made->tickets[0].text.starts_with(prefix));
  const std::string ticket = made->tickets[0].text.substr(prefix.size());
  EXPECT_TRUE(mesh::decode_join_ticket(ticket).has_value());
  EXPECT_NE(enrolled(ticket, device_info("cam")), nullptr);
}

// The plan shown is compared with a fresh one at the yes. The first part alters the plan, the
// second alters the network between the preview and the yes.
TEST_F(WishMakingTest, AYesToWhatWasNotShownSoChangesNothing) {
  Office office = this->office("changed");
  ASSERT_TRUE(office.admin && office.nas);
  MeshDevice& ada = *office.admin;
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).value());
  const std::uint64_t before = ada.newest();
  const crypto::EndpointId nas = nas_id(*ada.keeper->known());
  const proto::AskedWish tags = wish_of({proto::WishChange{WishChange::Tags{nas, {"web"}, {}}}});

  struct Case {
    std::string name;
    mesh::WishPlan shown;
    std::string refusal;
  };
  // Each case starts from its own correct preview and differs from it in one way. Here it is one
  // extra line, so the comparison has to reach down to the lines of a view.
  mesh::WishPlan other_line = preview(ada, tags);
  other_line.views[0].lines.push_back("A line the admin never read.");
  // The views still match, but a plan with a problem was never open to a yes, so it gets a refusal
  // of its own.
  mesh::WishPlan with_problem = preview(ada, tags);
  with_problem.problem = "There are no tags to change.";
  const std::vector<Case> cases = {
      {"a plan that differs", other_line,
       "The network changed after you were asked, so nothing was changed. Ask again on the "
       "website."},
      {"a plan that could not be made", with_problem, "this was not asked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = run(mesh::make_wish(session(ada), tags, c.shown));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.refusal);
    // Checked in each round, since the next case relies on the network being as it was.
    EXPECT_EQ(ada.newest(), before);
  }

  // A rule that is gone by the yes: the fresh plan's problem is what the website reads.
  std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)> add =
      [](mesh::RulesDraft& draft) -> base::Result<std::uint64_t> {
    // A change can be drafted again when another version gets in first, so the id is taken from
    // the draft of the run that counts.
    auto added = mesh::add_rule_to_draft(
        draft, {{proto::Selector::Any{}}, {proto::Selector::Device{"nas"}}, {1}});
    if (!added) {
      return std::move(added.error());
    }
    return added->id;
  };
  auto adding = run(mesh::run_signed_change(ada.asker(), 20s, add));
  // Two ways to fail: an error, or an empty optional when no version was signed. Only the first
  // has an error text to print.
  ASSERT_TRUE(adding && *adding) << (adding ? "not signed" : adding.error().chain_text());
  const std::uint64_t rule = **adding;
  const proto::AskedWish removal = wish_of({proto::WishChange{WishChange::RemoveRule{rule}}});
  // Planned while the rule still exists, so the plan shown has no problem; the removal below must
  // come after it.
  const mesh::WishPlan shown = preview(ada, removal);
  ASSERT_EQ(shown.problem, std::nullopt);
  std::function<base::Result<int>(mesh::RulesDraft&)> remove =
      [rule](mesh::RulesDraft& draft) -> base::Result<int> {
    auto removed = mesh::remove_rule_from_draft(draft, rule);
    if (!removed) {
      return std::move(removed.error());
    }
    // The number is not used; the change just has to give some value when it succeeds.
    return 0;
  };
  // The optional is tested, not the number in it: a signed change that gave 0 still counts as
  // true.
  ASSERT_TRUE(run(mesh::run_signed_change(ada.asker(), 20s, remove)).value());
  auto made = run(mesh::make_wish(session(ada), removal, shown));
  ASSERT_FALSE(made);
  // The fresh plan's own problem wins over the general text that the network changed, which the
  // first case above gets.
  EXPECT_EQ(made.error().message(), "There is no rule " + std::to_string(rule) + ".");
}

// Unsigned rules are no error of the call: preview succeeds, and the plan says in problem why
// there is nothing to say yes to.
TEST_F(WishMakingTest, WithoutSignedRulesNothingIsPlanned) {
  Office office = this->office("plain", false);
  ASSERT_TRUE(office.admin && office.nas);
  const proto::AskedWish wish = wish_of({proto::WishChange{WishChange::EncryptNames{true}}});
  const mesh::WishPlan plan = preview(*office.admin, wish);
  EXPECT_EQ(plan.problem,
            "Changes from the website need signed rules, signed by this device. Turn signed rules "
            "on under Network, Security in this app, or use an admin's device that signs them.");
  EXPECT_TRUE(plan.views.empty());
}

TEST_F(WishMakingTest, UpdatesAreAskedChangeAfterChangeUntilOneFails) {
  Office office = this->office("updates");
  ASSERT_TRUE(office.admin && office.nas);
  MeshDevice& ada = *office.admin;
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).value());
  const crypto::EndpointId nas = nas_id(*ada.keeper->known());
  std::vector<std::vector<std::string>> asked;
  // The coroutine reaches asked through the lambda object, so the function that holds it has to
  // live until the coroutine has ended.
  mesh::UpdateChosenDevices updates =
      [&asked](
          std::vector<std::string> devices) -> asio::awaitable<base::Result<mesh::UpdateOutcome>> {
    // Recorded before the check, so the size is the number of the current call: the first succeeds
    // at 1, the second fails at 2, and a third would show as 3.
    asked.push_back(devices);
    if (asked.size() == 2) {
      co_return base::Error("the device does not answer");
    }
    co_return mesh::UpdateOutcome{"1 computer was asked to update.", {"nas updates now"}};
  };
  // The same machine three times: equal changes are not merged, and each one is a call of its own.
  const proto::AskedWish wish = wish_of({proto::WishChange{WishChange::Update{{nas}}},
                                         proto::WishChange{WishChange::Update{{nas}}},
                                         proto::WishChange{WishChange::Update{{nas}}}});
  const mesh::WishPlan shown = preview(ada, wish);
  ASSERT_EQ(shown.problem, std::nullopt);
  const std::uint64_t before = ada.newest();

  auto made = run(mesh::make_wish(session(ada, updates), wish, shown));
  // A failure part of the way is not an error of make_wish. What was done before it stays in done,
  // and failure tells of the rest.
  ASSERT_TRUE(made) << made.error().chain_text();
  // The outcome's line follows its summary as a sentence of its own, with a capital and a full
  // stop added.
  EXPECT_EQ(made->done, "1 computer was asked to update. Nas updates now.");
  // The cause given by the function, that the device does not answer, is not shown; the admin
  // reads a general text.
  EXPECT_EQ(made->failure, "The computers could not be asked to update. Try again in a moment.");
  ASSERT_EQ(asked.size(), 2u);
  // Devices are handed over as the hex of their id, not by name.
  EXPECT_EQ(asked[0], std::vector<std::string>{base::to_hex(nas.bytes())});
  // Updates are requests to computers, not rules, so no version is signed for them.
  EXPECT_EQ(ada.newest(), before);

  // Asked for real, the machine of the test support cannot be reached: each request names it
  // with the reason, and nothing failed as a whole.
  auto real = run(mesh::make_wish(session(ada), wish, shown));
  ASSERT_TRUE(real) << real.error().chain_text();
  EXPECT_EQ(real->failure, std::nullopt);
  EXPECT_TRUE(real->done.starts_with("nas: ")) << real->done;
  // The answers to three changes are joined into one text, and a part with nothing to say must not
  // leave a double space.
  EXPECT_EQ(real->done.find("  "), std::string::npos) << real->done;
  const mesh::WishPlan described = run(mesh::describe_website_wish(
      ada.asker(), wish, mesh::planned_updates_through(version_client(ada))));
  ASSERT_EQ(described.views.size(), 3u);
  // The computer's line comes after the lines of the plan itself, so it is the last of its view.
  EXPECT_EQ(described.views[0].lines.back(),
            "nas has 0.5.0-beta (build 314). It is offline and updates when it is back.");
}

TEST_F(WishMakingTest, AnUpdatesDescriptionSaysWhatEachComputerWouldDoAndCanStillBeMade) {
  Office office = this->office("described");
  ASSERT_TRUE(office.admin && office.nas);
  MeshDevice& ada = *office.admin;
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada.asker(), 20s)).value());
  const crypto::EndpointId nas = nas_id(*ada.keeper->known());
  int questions = 0;
  mesh::DescribeComputerUpdates describe =
      [&questions](
          std::vector<std::string>) -> asio::awaitable<base::Result<std::vector<std::string>>> {
    // Counts first, so the first question is answered and the second, for the second change,
    // fails.
    if (++questions == 2) {
      co_return base::Error("the device does not answer");
    }
    co_return std::vector<std::string>{"nas has 1.0 (build 1), the newest is 1.1 (build 2)."};
  };

  const proto::AskedWish updates = wish_of(
      {proto::WishChange{WishChange::Update{{nas}}}, proto::WishChange{WishChange::Update{{nas}}}});
  const mesh::WishPlan described = run(mesh::describe_website_wish(ada.asker(), updates, describe));
  EXPECT_EQ(questions, 2);
  // A computer that cannot be asked does not spoil the wish: its view says so in its last line,
  // and the plan can still get a yes.
  ASSERT_EQ(described.problem, std::nullopt);
  ASSERT_EQ(described.views.size(), 2u);
  EXPECT_EQ(described.views[0].lines.back(), "nas has 1.0 (build 1), the newest is 1.1 (build 2).");
  EXPECT_EQ(described.views[1].lines.back(),
            "The computers could not be asked about their versions.");

  // The yes plans again without the computers' lines, which may be missing at the end.
  mesh::UpdateChosenDevices asked =
      [](std::vector<std::string>) -> asio::awaitable<base::Result<mesh::UpdateOutcome>> {
    co_return mesh::UpdateOutcome{"1 computer was asked to update.", {}};
  };
  // The plan handed back holds the computers' lines, which the fresh plan lacks. For updates this
  // is no difference, unlike the line added to a tag change in
  // AYesToWhatWasNotShownSoChangesNothing.
  auto made = run(mesh::make_wish(session(ada, asked), updates, described));
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(made->done, "1 computer was asked to update. 1 computer was asked to update.");

  // A wish that cannot be made asks no computer.
  const proto::AskedWish mixed = wish_of({proto::WishChange{WishChange::Update{{nas}}},
                                          proto::WishChange{WishChange::EncryptNames{false}}});
  const mesh::WishPlan refused = run(mesh::describe_website_wish(ada.asker(), mixed, describe));
  // Still 2 from the description above: the problem is found before any computer is asked.
  EXPECT_EQ(questions, 2);
  EXPECT_EQ(refused.problem,
            "Updates are asked for on their own, not together with other changes. Ask for them on "
            "their own on the website.");
}

TEST_F(WishMakingTest, RulesThatCannotBeReadAreSaidSoAndNothingIsMade) {
  Office office = this->office("unread");
  ASSERT_TRUE(office.admin && office.nas);
  // The admin's device asks a control plane that no lookup can reach, with nothing kept.
  mesh::RulesAsker lost = office.admin->asker();
  lost.control = mesh::ControlPlaneAddress{mesh::DeviceKey::generate().value().id(), {}};
  // Made after the new control is set, because it is bound to that id. With the old keeper, the
  // rules kept there could be used when the control plane does not answer.
  lost.keeper = std::make_shared<mesh::RulesKeeper>(office.admin->id(), lost.control.id, pool_);
  const proto::AskedWish wish = wish_of({proto::WishChange{WishChange::EncryptNames{false}}});
  const std::string cannot_read =
      "This device cannot read the rules of the network now. Try again in a moment.";

  // No version client is needed, as the wish holds no update.
  const mesh::WishPlan described =
      run(mesh::describe_website_wish(lost, wish, mesh::planned_updates_through(nullptr)));
  EXPECT_EQ(described.problem, cannot_read);
  EXPECT_TRUE(described.views.empty());

  // Planned through the working asker, so that the refusal below comes from reading the rules at
  // the yes and not from a problem in the plan shown.
  const mesh::WishPlan shown = preview(*office.admin, wish);
  // The functions for updates and for the channel are left empty, since the rules fail to load
  // before either could be called.
  auto made = run(mesh::make_wish(mesh::WishSession{lost, 20s, {}, {}}, wish, shown));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), cannot_read);
}

TEST_F(WishMakingTest, TheUpdateChannelIsSetOnTheControlPlane) {
  Office office = this->office("channel");
  ASSERT_TRUE(office.admin && office.nas);
  MeshDevice& ada = *office.admin;
  const proto::AskedWish wish =
      wish_of({proto::WishChange{WishChange::UpdateChannel{proto::UpdateChannel::Stable}}});
  const mesh::WishPlan shown = preview(ada, wish);
  ASSERT_EQ(shown.problem, std::nullopt);
  auto made = run(mesh::make_wish(session(ada), wish, shown));
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(made->done, "Devices of the network install builds from the stable channel: builds "
                        "promoted after testing.");
  EXPECT_EQ(made->failure, std::nullopt);
  // A change with nothing set serves as a read: the settings that come back show what the control
  // plane holds, not just what the text in done claims.
  auto settings = run(mesh::change_network_settings(
      mesh::ControlTarget{*ada.node, ada.control, 20s}, proto::SettingsChange{}));
  ASSERT_TRUE(settings) << settings.error().chain_text();
  EXPECT_EQ(settings->update_channel, proto::UpdateChannel::Stable);
}

} // namespace
} // namespace quorvel::control::e2e
