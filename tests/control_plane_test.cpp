// The control service of a running `quorvel_control run`, as devices and admins' devices use
// it over QUIC.

#include "control_plane_fixture.h"

namespace quorvel::control::e2e {
namespace {

// The index of a reply's kind, to compare a reply's kind with.
template <class Kind> std::size_t reply_kind() {
  // The kind is default-constructed just to read its position in the variant, so the fields of the
  // temporary reply don't matter. Returning a plain number lets a table hold one expected kind per
  // row without a type parameter, but a kind passed here must be default-constructible.
  return Reply{Kind{}}.value.index();
}

// An empty fleet gives false. The negated form is what the tests wait on after a removal, where
// the device has to be gone from the view.
bool names(const Event::Fleet& fleet, std::string_view device) {
  return std::ranges::any_of(fleet.devices,
                             [&](const proto::Device& seen) { return seen.name == device; });
}

// The pointer reaches into `fleet.devices`, so use it only while that fleet lives; the predicates
// below take it and drop it within one call. With two devices of the same name the first one is
// returned, and callers must check for null.
const proto::Device* find(const Event::Fleet& fleet, std::string_view device) {
  for (const proto::Device& seen : fleet.devices) {
    if (seen.name == device) {
      return &seen;
    }
  }
  return nullptr;
}

// One machine's life is followed in order on a single network, and each stage needs the one
// before: its records and its connection half go in on the watch opened early on, and the removal
// at the end is learned on that same watch. The admin's own watch is opened before the machine
// exists, so it can show the machine arriving, coming online and leaving.
TEST_F(ControlPlaneTest, AMachineEnrolsWatchesHandsInAndIsRemovedByAnAdmin) {
  const proto::DeviceInfo laptop_info = device_info("laptop");
  TestDevice* admin = network_with_admin_laptop("life", laptop_info);
  ASSERT_NE(admin, nullptr);
  std::optional<TestWatch> admin_watch = watching(*admin, laptop_info, false);
  ASSERT_TRUE(admin_watch);

  // The --agent key decides the kind of the device: the activity text says "joined as a machine"
  // and Whoami later answers DeviceKind::Agent.
  const std::optional<std::string> machine_ticket = command({"key", "create", "life", "--agent"});
  ASSERT_TRUE(machine_ticket);
  const proto::DeviceInfo info = device_info("nas");
  TestDevice* machine = enrolled(*machine_ticket, info);
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(newest_activity(*admin), fmt::format("nas joined as a machine ({})", info.hostname));

  // Checking in.
  const Reply me = ask(*machine, Request{Request::Whoami{}});
  // `my` points into `me`, so the reply has to stay in scope: the device name read through it is
  // used again for the removal near the end of the test.
  const auto* my = std::get_if<Reply::Me>(&me.value);
  ASSERT_NE(my, nullptr) << describe(me);
  EXPECT_EQ(my->network, "life");
  EXPECT_EQ(my->device.id, machine->id());
  EXPECT_EQ(my->device.kind, proto::DeviceKind::Agent);

  // The watch: the machine's Fleet, then where its activity log continues.
  auto watch = run(machine->watch(info));
  ASSERT_TRUE(watch) << watch.error().chain_text();
  // Events are read one by one with next(), so the order is part of what is tested: the first must
  // be a Fleet and the second the cursor. A change that sends something between the two fails
  // here.
  auto fleet = run(watch->next());
  ASSERT_TRUE(fleet) << fleet.error().chain_text();
  const auto* seen = std::get_if<Event::Fleet>(&fleet->value);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->network, "life");
  EXPECT_EQ(seen->device.id, machine->id());
  // The machine's very first Fleet already counts it as online, which shows that opening the watch
  // is enough and no later report is needed.
  EXPECT_TRUE(seen->device.online);
  auto cursor = run(watch->next());
  ASSERT_TRUE(cursor) << cursor.error().chain_text();
  // Comparing the whole variant checks the kind and all the cursor's fields in one go. This is the
  // cursor of a machine that has not handed in any record yet.
  EXPECT_EQ(cursor->value, (Event{Event::AuditCursor{0, 1, true}}).value);
  // The admin sees the machine come online.
  ASSERT_TRUE(fleet_showing(*admin_watch, [](const Event::Fleet& shown) {
    // The null check is needed because the admin's watch was opened before the machine enrolled,
    // so a Fleet read here may not list the machine at all.
    const proto::Device* nas = find(shown, "nas");
    return nas != nullptr && nas->online;
  }));

  // Its addresses reach the admin's view.
  proto::DeviceAddrs addrs{{}, {"127.0.0.1:4000"}};
  ASSERT_TRUE(run(watch->report_addrs(addrs)));
  ASSERT_TRUE(fleet_showing(*admin_watch, [&](const Event::Fleet& shown) {
    const proto::Device* nas = find(shown, "nas");
    // The addresses are compared as a whole, so an extra or missing one keeps the predicate false.
    // A Fleet from before the report doesn't match and can't end the wait early.
    return nas != nullptr && nas->addrs == addrs;
  }));

  // Its activity records are kept; one whose signature is not its own is refused and noted.
  testing::DeviceLog log(machine->keys());
  // The elements of a braced list are evaluated left to right, so the two next() calls run in the
  // order of their times and the log's records stay in sequence.
  std::vector<proto::SignedRecord> records = {log.next(1'700'000'000'000),
                                              log.next(1'700'000'000'001)};
  ASSERT_TRUE(run(watch->report_audit(records)));
  EXPECT_EQ(records_of(*admin, "nas", 2).size(), 2u);
  // The third record is made by the same log and then spoiled in one place, so the signature is
  // the one thing wrong with it. Flipping a bit with XOR changes the byte whatever its value was,
  // whereas assigning a fixed value might happen to leave the signature valid.
  proto::SignedRecord forged = log.next(1'700'000'000'002);
  forged.sig[0] ^= 0x01;
  std::vector<proto::SignedRecord> forgeries = {forged};
  // Handing in succeeds even though the record is going to be refused. The result of report_audit
  // therefore doesn't tell whether a record was accepted; here that shows in the network's
  // activity.
  ASSERT_TRUE(run(watch->report_audit(forgeries)));
  const std::string refused =
      std::string("refused 1 audit record(s) from nas that are not signed with its key");
  // The refusal is noted some time after the hand-in returns, hence the polling. The text is
  // checked before the first sleep, and 1000 turns of 10 ms bound the waiting at about ten seconds
  // of sleep; the expectation after the loop then reports the text that was found instead.
  for (int attempt = 0; attempt < 1000 && newest_activity(*admin) != refused; ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(newest_activity(*admin), refused);
  // This count comes after the refusal has been noted, so the forged record has been dealt with by
  // now. Checked earlier, a count of 2 could just mean that the record had not arrived.
  EXPECT_EQ(records_of(*admin, "nas", 2).size(), 2u);

  // A connection half goes in on the same watch, and the admin's connection map shows it.
  const Reply reporting = ask(*admin, Request{Request::ChangeSettings{{.reports = true}}});
  ASSERT_TRUE(std::holds_alternative<Reply::Settings>(reporting.value)) << describe(reporting);
  proto::Half half;
  // This number is what the loop below looks for in the map. The machine hands in its half alone,
  // so the connection is expected to show with one end reported.
  half.connection = 7;
  half.other = proto::MapDeviceKind{proto::MapDeviceKind::Device{admin->id()}};
  ASSERT_TRUE(run(watch->report_half(half)));
  bool mapped = false;
  // The map may lag behind the hand-in, so it is asked for again until the half appears, at most
  // 1000 times. The first question goes out without a sleep, and a reply of the wrong kind ends
  // the test at once through the ASSERT instead of using up the attempts.
  for (int attempt = 0; attempt < 1000 && !mapped; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(10ms);
    }
    const Reply map = ask(*admin, Request{Request::ConnectionMap{}});
    ASSERT_TRUE(std::holds_alternative<Reply::ConnectionMap>(map.value)) << describe(map);
    for (const proto::MapConnection& connection :
         std::get<Reply::ConnectionMap>(map.value).map.connections) {
      // Either end may be `a`.
      const bool from_machine = connection.a == machine->id() ? connection.from_a.has_value()
                                                              : connection.from_b.has_value();
      // The `mapped ||` keeps a match found earlier in the list from being overwritten by a later
      // connection that doesn't match.
      mapped = mapped || (connection.connection == 7 && from_machine);
    }
  }
  EXPECT_TRUE(mapped);

  // Removed by the admin, the machine learns it on its watch, and the admin's view drops it.
  const Reply removed = ask(*admin, Request{Request::RemoveDevice{my->device.name}});
  ASSERT_TRUE(std::holds_alternative<Reply::Removed>(removed.value)) << describe(removed);
  std::optional<Event> last;
  // The watch is read until next() fails, which is how its end shows, and each event replaces the
  // one before. Fleets or other events still on their way are passed over, and what remains is the
  // last thing the machine was told.
  for (;;) {
    auto event = run(watch->next());
    if (!event) {
      break;
    }
    last = std::move(*event);
  }
  // A watch that ended without sending any further event leaves `last` empty; this stops the test
  // before the dereference below.
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<Event::Removed>(last->value));
  EXPECT_TRUE(
      fleet_showing(*admin_watch, [](const Event::Fleet& shown) { return !names(shown, "nas"); }));
  // After the removal the machine asks with the same keys and gets the same code and text as a
  // device that was never enrolled.
  EXPECT_EQ(
      refusal_in(ask(*machine, Request{Request::Whoami{}})),
      (proto::ControlError{proto::ControlErrorCode::NotEnrolled, std::string(NOT_ENROLLED_TEXT)}));
}

// For texts that are known to parse, such as "*" and "build" below; a parse error is not handled
// here.
proto::Selector side(std::string_view text) {
  return mesh::parse_rule_principal(text).value();
}

// One request of the admin table: who asks, what, the reply's kind, the activity text it
// records (none: it records nothing) and, when it announces a change that another device sees,
// whose watch shows it.
struct AdminStep {
  // Shown through SCOPED_TRACE when a row fails, so rows that send the same kind of request carry
  // a remark in brackets to tell them apart.
  const char* kind;
  TestDevice* by;
  // A function and not a ready request, because some requests need values that earlier rows
  // produce. RemoveRule, for instance, needs the id that AddRule was answered with, which is still
  // 0 while the table is being built.
  std::function<Request()> request;
  std::size_t reply;
  // Called once, after the reply's kind has been checked, so it may take the reply apart with
  // std::get. Some rows also use it to store a value from the reply for a later row.
  std::function<std::string(const Reply&)> activity;
  // Set `shows` whenever this is set: the loop hands both to event_showing, and calling an empty
  // std::function throws.
  TestWatch* observer = nullptr;
  std::function<bool(const Event&)> shows = {};
};

// What a watch shows: a Fleet for which `holds` holds.
std::function<bool(const Event&)> fleet_where(std::function<bool(const Event::Fleet&)> holds) {
  // `holds` is moved into the returned function, which therefore outlives this call. An event of
  // another kind gives false, so a watch that also carries other events can be tested with it.
  return [holds = std::move(holds)](const Event& event) {
    const auto* fleet = std::get_if<Event::Fleet>(&event.value);
    return fleet != nullptr && holds(*fleet);
  };
}

// The rows of the table run in order against one network and build on one another, so the order of
// the setup and of the rows matters. Adding a key, a device or a setting early can change the
// texts and counts expected further down.
TEST_F(ControlPlaneTest, EachAdminKindRecordsItsActivityAndOtherWatchesSeeTheChange) {
  const proto::DeviceInfo laptop_info = device_info("laptop");
  TestDevice* ada = network_with_admin_laptop("crew", laptop_info);
  ASSERT_NE(ada, nullptr);
  EXPECT_EQ(newest_activity(*ada),
            "ada@example.com enrolled laptop as an admin client with an invite");

  // Another admin's computer and a machine, each with its watch.
  const proto::DeviceInfo tablet_info = device_info("tablet");
  // command() gives an optional, and value() throws when the command failed, which fails the test
  // here instead of going on with an empty ticket.
  TestDevice* tablet = enrolled(command({"key", "create", "crew", "--admin"}).value(), tablet_info);
  ASSERT_NE(tablet, nullptr);
  std::optional<TestWatch> tablet_watch = watching(*tablet, tablet_info, false);
  ASSERT_TRUE(tablet_watch);
  const proto::DeviceInfo nas_info = device_info("nas");
  TestDevice* nas = enrolled(command({"key", "create", "crew", "--agent"}).value(), nas_info);
  ASSERT_NE(nas, nullptr);
  // This watch is the observer for the rows a machine has to hear about: reports switched off, the
  // accounts and their sealed passwords, and the call to report now.
  std::optional<TestWatch> nas_watch = watching(*nas, nas_info, true);
  ASSERT_TRUE(nas_watch);
  // A watch that has handed in a half may be asked for more.
  proto::Half half;
  half.connection = 1;
  half.other = proto::MapDeviceKind{proto::MapDeviceKind::Device{tablet->id()}};
  ASSERT_TRUE(run(nas_watch->report_half(half)));
  // This machine needs no watch: it is tagged in one row and removed in the last, and both changes
  // are observed on the tablet's watch.
  TestDevice* build =
      enrolled(command({"key", "create", "crew", "--agent"}).value(), device_info("build"));
  ASSERT_NE(build, nullptr);
  // Keys for a computer that waits for approval (a reusable key approves nobody by itself),
  // and one to revoke.
  const std::string cam_ticket = command({"key", "create", "crew", "--reusable"}).value();
  // A stranger made from a ticket is not enrolled by it. This one joins in its own row below; two
  // more are made from the same ticket, and one of them joins with an invite while the other signs
  // up by e-mail.
  TestDevice* cam = stranger(cam_ticket);
  ASSERT_NE(cam, nullptr);
  const std::string cam_key = testing::read_join_ticket(cam_ticket).value().key;
  ASSERT_TRUE(command({"key", "create", "crew"}));
  const Reply keys = ask(*ada, Request{Request::ListKeys{}});
  ASSERT_TRUE(std::holds_alternative<Reply::Keys>(keys.value)) << describe(keys);
  const std::vector<proto::JoinKeyInfo>& usable = std::get<Reply::Keys>(keys.value).keys;
  // The test has made five keys by command: one for the tablet, one each for the two machines, the
  // reusable one and the last client key. The three that enrolled a device are used up and not
  // listed, which leaves two.
  ASSERT_EQ(usable.size(), 2u);
  // Newest first: the client key made last.
  const std::string revoked_id = usable[0].id;

  // Shared by the request and by both activity texts, so that the text for adding and the one for
  // removing are derived from the rule that was sent.
  const proto::RuleSpec rule{side("*"), side("build"), {2}};
  // Filled in by the AddRule row and captured by reference in the RemoveRule row, so it has to be
  // declared before the table and outlive the loop.
  std::uint64_t rule_id = 0;
  const std::string own_relay = fmt::format("http://localhost:{}", plane_->relay_port);
  const proto::AccountSetting sql_account{proto::AccountSetting::Password{"CORP\\sql"}};
  // Holds the accounts as the machine last saw them after EditRunAs, so that the RunAsSealed row
  // can wait for a Fleet in which they differ.
  std::vector<std::uint8_t> run_as;
  // The invitation that AddUser gives, and the person's computer that joins with it.
  std::string invite;
  TestDevice* bo_pc = stranger(cam_ticket);
  ASSERT_NE(bo_pc, nullptr);
  const proto::ActivityNote console_note{proto::ActivityNote::OpenedConsole{true}};
  const proto::ActivityNote update_note{proto::ActivityNote::AskedUpdate{nas->id()}};
  // The expected text is built from the settings in the reply, so it covers all that is in force
  // and not just what the row changed. A setting that the text describes and a new row changes
  // must be copied here as well, or the two texts differ.
  const auto settings_text = [](const Reply& reply) {
    const auto& shown = std::get<Reply::Settings>(reply.value);
    NetworkSettings settings;
    settings.approve_devices = shown.settings.approve_devices;
    settings.max_device_age_secs = static_cast<std::int64_t>(shown.settings.max_device_age_secs);
    settings.reports = shown.reports.value_or(proto::Reports{});
    return fmt::format("changed settings: {}", describe_network_settings(settings));
  };
  // `name` is captured as a view, so its text must outlive the table; the rows pass literals. A
  // device missing from the Fleet counts as not shown, and `holds` is not called for it.
  const auto device_shown = [](std::string_view name,
                               std::function<bool(const proto::Device&)> holds) {
    return fleet_where([name, holds](const Event::Fleet& fleet) {
      const proto::Device* device = find(fleet, name);
      return device != nullptr && holds(*device);
    });
  };

  // Rows that depend on earlier ones: RemoveRule on AddRule; ApproveDevice on Join, and Join on
  // the approval setting; RunAsSealed on EditRunAs; and the rows about bo on AddUser. Removing
  // "build" comes last because SetTags needs it. The rows keep pointers to the watches and
  // references to the locals above, which must stay in place until the loop is done.
  const std::vector<AdminStep> steps = {
      {"Whoami", ada, [] { return Request{Request::Whoami{}}; }, reply_kind<Reply::Me>(), {}},
      {"ListRules",
       ada,
       [] { return Request{Request::ListRules{}}; },
       reply_kind<Reply::Rules>(),
       {}},
      {"AddRule", ada, [&] { return Request{Request::AddRule{rule}}; },
       reply_kind<Reply::RuleAdded>(),
       [&](const Reply& reply) {
         // This runs once the reply is in and before the next row builds its request, so
         // RemoveRule finds the new id here.
         rule_id = std::get<Reply::RuleAdded>(reply.value).rule.id;
         return fmt::format("added rule #{}: {}", rule_id, mesh::access_rule_text(rule));
       }},
      {"RemoveRule", ada, [&] { return Request{Request::RemoveRule{rule_id}}; },
       reply_kind<Reply::RuleRemoved>(),
       [&](const Reply&) {
         return fmt::format("removed rule #{}: {}", rule_id, mesh::access_rule_text(rule));
       }},
      {"SetTags", ada, [] { return Request{Request::SetTags{"build", {"web"}, {}}}; },
       reply_kind<Reply::Tagged>(), [](const Reply&) { return std::string("tags of build: +web"); },
       &*tablet_watch,
       device_shown("build",
                    [](const proto::Device& device) {
                      // The whole list is compared, so a second tag beside "web" would fail as
                      // well.
                      return device.tags == std::vector<std::string>{"web"};
                    })},
      {"ChangeSettings (reports)", ada,
       [] { return Request{Request::ChangeSettings{{.reports = false}}}; },
       reply_kind<Reply::Settings>(), settings_text, &*nas_watch,
       fleet_where([](const Event::Fleet& fleet) { return fleet.reports && !fleet.reports->on; })},
      {"ChangeSettings (approval)", ada,
       [] { return Request{Request::ChangeSettings{{.approve_devices = true}}}; },
       reply_kind<Reply::Settings>(), settings_text},
      {"Join", cam, [&] { return Request{Request::Join{cam_key, device_info("cam")}}; },
       reply_kind<Reply::Joined>(),
       [](const Reply&) {
         // The row before switched approval on and the key is a reusable one, so the usual text
         // for joining gets the waiting text added to it.
         return std::string("cam joined as a client (cam)") + std::string(IT_WAITS_FOR_APPROVAL);
       },
       &*tablet_watch,
       device_shown("cam",
                    [](const proto::Device& device) {
                      // A device that waits is already in the admins' Fleet, marked as pending;
                      // that is how an admin's computer learns there is something to approve.
                      return device.status == proto::DeviceStatus::Pending;
                    })},
      {"ApproveDevice", ada, [] { return Request{Request::ApproveDevice{"cam"}}; },
       reply_kind<Reply::Approved>(),
       [](const Reply&) { return std::string("approved device cam"); }, &*tablet_watch,
       device_shown("cam",
                    [](const proto::Device& device) {
                      // Fleets from the row before still show the device as pending and don't
                      // match, so this waits for the approval itself.
                      return device.status == proto::DeviceStatus::Active;
                    })},
      {"QueryAudit",
       ada,
       [] { return Request{Request::QueryAudit{{.limit = 10}}}; },
       reply_kind<Reply::Audit>(),
       {}},
      {"ListUsers",
       ada,
       [] { return Request{Request::ListUsers{}}; },
       reply_kind<Reply::Users>(),
       {}},
      {"ListKeys", ada, [] { return Request{Request::ListKeys{}}; }, reply_kind<Reply::Keys>(), {}},
      {"RevokeKey", ada, [&] { return Request{Request::RevokeKey{revoked_id}}; },
       reply_kind<Reply::KeyRevoked>(),
       [&](const Reply&) {
         // A key made on the command line has no person behind it, so the text names
         // quorvel-control as its maker.
         return fmt::format("revoked join key {} made by quorvel-control", revoked_id);
       }},
      {"Note (console)", ada, [&] { return Request{Request::Note{console_note}}; },
       reply_kind<Reply::Noted>(),
       [&](const Reply&) {
         return proto::activity_note_text(console_note, "");
       }},
      {"Note (update)", ada, [&] { return Request{Request::Note{update_note}}; },
       reply_kind<Reply::Noted>(),
       [&](const Reply&) {
         // The note carries the device's id alone, while the text speaks of it by name, so the
         // name has to be supplied here.
         return proto::activity_note_text(update_note, "nas");
       }},
      {"Relays", ada, [] { return Request{Request::Relays{}}; }, reply_kind<Reply::Relays>(), {}},
      {"SetRelays", ada, [&] { return Request{Request::SetRelays{{own_relay}, false, false}}; },
       reply_kind<Reply::Relays>(),
       [&](const Reply&) {
         return fmt::format(
             "the network uses its own relays {}; while none answers, devices wait for them",
             own_relay);
       },
       &*tablet_watch, fleet_where([&](const Event::Fleet& fleet) {
         // The list must hold the network's own relay and nothing else: the control plane's relay
         // has to disappear from it and not merely be joined by another.
         return fleet.relays == std::vector<std::string>{own_relay};
       })},
      {"SetRelays (cleared)", ada, [] { return Request{Request::SetRelays{}}; },
       reply_kind<Reply::Relays>(), [](const Reply&) { return std::string(OWN_RELAYS_CLEARED); },
       &*tablet_watch, fleet_where([&](const Event::Fleet& fleet) {
         // With its own relays cleared, the network falls back to the control plane's relay. The
         // URL is written differently from `own_relay`, so a Fleet from the row before can't pass
         // for this one.
         return fleet.relays == std::vector<std::string>{plane_->relay_url};
       })},
      {"RunAs", ada, [] { return Request{Request::RunAs{}}; }, reply_kind<Reply::RunAs>(), {}},
      {"EditRunAs", ada,
       [&] { return Request{Request::EditRunAs{{proto::RunAsEdit::Account{"sql", sql_account}}}}; },
       reply_kind<Reply::RunAs>(),
       [&](const Reply&) {
         return fmt::format("account sql is {}", proto::format_run_as_name(sql_account));
       },
       &*nas_watch, fleet_where([&](const Event::Fleet& fleet) {
         // The predicate also stores what it sees. Each Fleet tested overwrites the value, so once
         // the wait succeeds it holds the accounts of the Fleet that matched.
         run_as = fleet.run_as;
         return !fleet.run_as.empty();
       })},
      {"RunAsSealed", ada,
       [&] {
         // The account "sql" exists since the row before, and the password is sealed for the
         // machine that observes this row. The expected answer is a plain Noted, and the single
         // entry matches the "1 machines" of the activity text.
         return Request{Request::RunAsSealed{{proto::Sealed{nas->id(), "sql", 1, {}, {1, 2, 3}}}}};
       },
       reply_kind<Reply::Noted>(),
       [](const Reply&) { return std::string("sealed the password of sql for 1 machines"); },
       &*nas_watch, fleet_where([&](const Event::Fleet& fleet) { return fleet.run_as != run_as; })},
      {"RunAsReport",
       nas,
       [] { return Request{Request::RunAsReport{{{}, std::nullopt, 5}}}; },
       reply_kind<Reply::Noted>(),
       {}},
      {"SignedRules",
       ada,
       [] { return Request{Request::SignedRules{}}; },
       reply_kind<Reply::SignedRules>(),
       {}},
      {"ListDevices",
       ada,
       [] { return Request{Request::ListDevices{}}; },
       reply_kind<Reply::Devices>(),
       {}},
      {"CreateJoinKey", ada,
       [] {
         // `false` makes the key single-use, as the activity text says; the refusal test passes
         // `true` in the same place for a reusable key. The 3600 seconds return in the text
         // through describe_duration.
         return Request{Request::CreateJoinKey{proto::DeviceKind::Agent, proto::MemberRole::Member,
                                               false, 3600, std::nullopt}};
       },
       reply_kind<Reply::JoinKey>(),
       [](const Reply&) {
         return fmt::format("created a single-use machine join key (expires in {})",
                            describe_duration(3600));
       }},
      {"AddUser", ada,
       [] {
         return Request{Request::AddUser{"bo@example.com", "Bo", proto::MemberRole::Member, 3600}};
       },
       reply_kind<Reply::UserAdded>(),
       [&](const Reply& reply) {
         // The ticket is kept for the next row. A reply without one leaves `invite` empty, and the
         // failure then shows up when that row reads the ticket.
         invite = std::get<Reply::UserAdded>(reply.value).ticket.value_or("");
         return std::string("added bo@example.com as member and created an invite");
       }},
      {"Join (invite)", bo_pc,
       [&] {
         // The ticket is read when the row runs, because `invite` is still empty while the table
         // is built.
         return Request{
             Request::Join{testing::read_join_ticket(invite).value().key, device_info("bo-pc")}};
       },
       reply_kind<Reply::Joined>(),
       [](const Reply&) {
         // Approval is still switched on, yet this text has no waiting ending, unlike that of
         // "cam": a device that joins with a person's invite does not wait.
         return std::string("bo@example.com enrolled bo-pc as a client with an invite");
       },
       &*tablet_watch, device_shown("bo-pc", [](const proto::Device&) { return true; })},
      {"SetUserRole", ada,
       [] { return Request{Request::SetUserRole{"bo@example.com", proto::MemberRole::Admin}}; },
       reply_kind<Reply::UserUpdated>(),
       [](const Reply&) { return std::string("made bo@example.com admin"); }, &*tablet_watch,
       device_shown(
           "bo-pc",
           [](const proto::Device& device) { return device.role == proto::MemberRole::Admin; })},
      {"RemoveUser", ada, [] { return Request{Request::RemoveUser{"bo@example.com"}}; },
       reply_kind<Reply::UserRemoved>(),
       [](const Reply&) {
         // The test made one key for bo, the invite from AddUser, and it is counted here although
         // bo-pc has already used it.
         return std::string(
             "removed bo@example.com and their devices bo-pc; deleted 1 join key(s)");
       },
       &*tablet_watch,
       fleet_where([](const Event::Fleet& fleet) { return !names(fleet, "bo-pc"); })},
      {"ConnectionMap",
       ada,
       [] { return Request{Request::ConnectionMap{}}; },
       reply_kind<Reply::ConnectionMap>(),
       {}},
      {"ReportNow",
       ada,
       [&] { return Request{Request::ReportNow{nas->id(), std::nullopt}}; },
       reply_kind<Reply::ReportNow>(),
       {},
       &*nas_watch,
       [](const Event& event) {
         return std::holds_alternative<Event::ReportNow>(event.value);
       }},
      {"Sso", ada, [] { return Request{Request::Sso{}}; }, reply_kind<Reply::Sso>(), {}},
      // Nothing was set up, so nothing is recorded.
      {"SetSso (off)",
       ada,
       [] { return Request{Request::SetSso{}}; },
       reply_kind<Reply::Sso>(),
       {}},
      {"RemoveDevice", ada, [] { return Request{Request::RemoveDevice{"build"}}; },
       reply_kind<Reply::Removed>(),
       [](const Reply&) { return std::string("removed device build"); }, &*tablet_watch,
       fleet_where([](const Event::Fleet& fleet) { return !names(fleet, "build"); })},
  };
  for (const AdminStep& step : steps) {
    SCOPED_TRACE(step.kind);
    // Read before the request goes out, so that a row without an activity text can show that it
    // left the newest entry as it was.
    const std::string before = newest_activity(*ada);
    const Reply reply = ask(*step.by, step.request());
    // An ASSERT, because the activity functions take the reply apart by its kind and would throw
    // on another one, and because later rows need what this one did.
    ASSERT_EQ(reply.value.index(), step.reply) << describe(reply);
    EXPECT_EQ(newest_activity(*ada), step.activity ? step.activity(reply) : before);
    // The change is looked for after the request was answered; rows without an observer are
    // checked by their reply and activity alone.
    if (step.observer != nullptr) {
      EXPECT_TRUE(event_showing(*step.observer, step.shows));
    }
  }

  // EmailFinish: a person of an allowed domain signs up with an e-mailed code, which makes
  // their network; its first device reads both records back.
  TestDevice* dee = stranger(cam_ticket);
  ASSERT_NE(dee, nullptr);
  // The same device asks for the code and then hands it in. It was made from a ticket of "crew"
  // but signs up with the code alone, and so ends up in a network of its own.
  const std::string code = emailed_code(*dee, "dee@example.com");
  const Reply signed_up = ask(*dee, Request{Request::EmailFinish{code, device_info("dee")}});
  ASSERT_TRUE(std::holds_alternative<Reply::Joined>(signed_up.value)) << describe(signed_up);
  const proto::Device& dee_device = std::get<Reply::Joined>(signed_up.value).device;
  // Limited to the control service's own records and to two of them, the number that signing up is
  // expected to leave behind.
  Request query{Request::QueryAudit{{.source = std::string(CONTROL_SOURCE), .limit = 2}}};
  const Reply audit = ask(*dee, std::move(query));
  ASSERT_TRUE(std::holds_alternative<Reply::Audit>(audit.value)) << describe(audit);
  std::vector<std::string> texts;
  for (const proto::AuditEntry& entry : std::get<Reply::Audit>(audit.value).page.entries) {
    const auto* control =
        std::get_if<proto::AuditEvent::Control>(&entry.signed_record.record.event.value);
    // A record of another kind adds an empty text, so it shows up in the comparison below instead
    // of being skipped and hidden.
    texts.push_back(control == nullptr ? std::string() : control->action);
  }
  // The text depends on whether the new device has to wait, so the ending follows the status in
  // the reply and either outcome is accepted.
  const std::string_view waits =
      dee_device.status == proto::DeviceStatus::Pending ? IT_WAITS_FOR_APPROVAL : "";
  // Newest first: the sign-in comes before the creation of the network, although the network had
  // to exist before anyone could sign in to it.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       fmt::format("dee@example.com signed in on {} with an emailed code{}",
                                   dee_device.name, waits),
                       std::string("dee@example.com created this network by signing up")}));
}

// Copies the text, so constants and freshly formatted strings can both be passed. Refusals are
// compared by code and by text, so rewording a message means changing it here too.
proto::ControlError refused(proto::ControlErrorCode code, std::string_view text) {
  return {code, std::string(text)};
}

// The setup places devices in each state that the refusals need, and then the table asks. The
// checks after the table need steps of their own, and using up the stranger's tries comes last
// because from then on its keys and codes are answered with Busy.
TEST_F(ControlPlaneTest, EachRefusalAnswersItsCodeAndText) {
  using Code = proto::ControlErrorCode;
  TestDevice* ada = network_with_admin_laptop("guard");
  ASSERT_NE(ada, nullptr);
  TestDevice* nas =
      enrolled(command({"key", "create", "guard", "--agent"}).value(), device_info("nas"));
  ASSERT_NE(nas, nullptr);
  TestDevice* member = enrolled(command({"key", "create", "guard"}).value(), device_info("mem"));
  ASSERT_NE(member, nullptr);
  proto::DeviceInfo old_info = device_info("old");
  // The last build that can't use a network's own relays is the boundary case: one build later
  // would no longer be named in the refusal.
  old_info.version = fmt::format("0.1.0 (build {})", LAST_BUILD_WITHOUT_OWN_RELAYS);
  TestDevice* old = enrolled(command({"key", "create", "guard", "--agent"}).value(), old_info);
  ASSERT_NE(old, nullptr);
  // Switched on after the machine, the member and the old device have joined, so that these three
  // don't wait. The device enrolled next with a reusable key does, which the row "a device that
  // waits" needs.
  const Reply approving = ask(*ada, Request{Request::ChangeSettings{{.approve_devices = true}}});
  ASSERT_TRUE(std::holds_alternative<Reply::Settings>(approving.value)) << describe(approving);
  TestDevice* pending =
      enrolled(command({"key", "create", "guard", "--reusable"}).value(), device_info("pend"));
  ASSERT_NE(pending, nullptr);
  // This ticket is used to make the stranger but not to join, so its key is still unused when the
  // machine tries it. The refusal is then about the kind of device and not about a spent key.
  const std::string guard_client_ticket = command({"key", "create", "guard"}).value();
  TestDevice* stranger_device = stranger(guard_client_ticket);
  ASSERT_NE(stranger_device, nullptr);
  // Another network, with a machine of its own and a key that would enrol a machine there.
  TestDevice* yard_admin =
      enrolled(command({"network", "create", "yard"}).value(), device_info("yard-laptop"));
  ASSERT_NE(yard_admin, nullptr);
  // A machine key on purpose: its kind fits the machine that tries it, which leaves the other
  // network as the reason for the refusal.
  const std::string yard_machine_key =
      testing::read_join_ticket(command({"key", "create", "yard", "--agent"}).value()).value().key;
  const std::string guard_client_key = testing::read_join_ticket(guard_client_ticket).value().key;
  // A person's computer, which may make keys only for the person's devices.
  const Reply bo_added =
      ask(*ada, Request{Request::AddUser{"bo@example.com", "Bo", proto::MemberRole::Member, 3600}});
  ASSERT_TRUE(std::holds_alternative<Reply::UserAdded>(bo_added.value)) << describe(bo_added);
  TestDevice* bo_pc =
      enrolled(std::get<Reply::UserAdded>(bo_added.value).ticket.value(), device_info("bo-pc"));
  // Enrolled by invite after approval was switched on, yet it must not be waiting, or its row
  // would be answered with PendingApproval instead of Forbidden.
  ASSERT_NE(bo_pc, nullptr);

  // The requests are stored ready-made, unlike those of the admin table, because no row needs a
  // value from an earlier one.
  struct Refusal {
    const char* what;
    TestDevice* by;
    Request request;
    proto::ControlError want;
  };
  // Two rows use this key and want different answers: Join finds that it doesn't exist, while
  // Login already refuses it for not being a sign-in ticket. The loop at the end guesses with it
  // again.
  const std::string no_key = "qvk-" + std::string(48, '0');
  // A refused request is expected to change nothing, so the rows can share one setup. Those of the
  // stranger that try keys or codes need care: such tries are limited, so adding more of them
  // could bring the Busy answer before the end of the test, where it is wanted.
  const std::vector<Refusal> refusals = {
      {"a stranger checks in",
       stranger_device,
       {Request::Whoami{}},
       refused(Code::NotEnrolled, NOT_ENROLLED_TEXT)},
      {"a key that does not exist",
       stranger_device,
       {Request::Join{no_key, device_info("guess")}},
       refused(Code::InvalidKey, INVALID_KEY_TEXT)},
      {"a key of another network",
       nas,
       {Request::Join{yard_machine_key, device_info("nas")}},
       refused(Code::Forbidden, ALREADY_ENROLLED_TEXT)},
      {"a key of the other kind",
       nas,
       {Request::Join{guard_client_key, device_info("nas")}},
       refused(Code::Invalid,
               std::string("this device is already enrolled as agent; remove it first"))},
      {"a device that waits",
       pending,
       {Request::ListRules{}},
       refused(Code::PendingApproval,
               std::string("this device (pend) has no access until an admin approves it"))},
      {"a machine as admin",
       nas,
       {Request::SetTags{"nas", {"web"}, {}}},
       refused(Code::Forbidden, proto::ONLY_ADMIN_DEVICES)},
      {"a member as admin",
       member,
       {Request::ListUsers{}},
       refused(Code::Forbidden, proto::ONLY_ADMIN_DEVICES)},
      {"a machine lists the network",
       nas,
       {Request::ListDevices{}},
       refused(Code::Forbidden, AGENTS_CANNOT_LIST_NETWORK)},
      {"a machine reads the rules",
       nas,
       {Request::ListRules{}},
       refused(Code::Forbidden, MACHINES_CANNOT_READ_RULES)},
      {"a machine lists the accounts",
       nas,
       {Request::RunAs{}},
       refused(Code::Forbidden, ONLY_PEOPLES_DEVICES_LIST)},
      {"a computer reports accounts",
       member,
       {Request::RunAsReport{}},
       refused(Code::Forbidden, ONLY_MACHINES_REPORT)},
      {"an update for another network's device",
       ada,
       {Request::Note{{proto::ActivityNote::AskedUpdate{yard_admin->id()}}}},
       refused(Code::NotFound, proto::NO_SUCH_DEVICE)},
      {"an admin removes its own device",
       ada,
       {Request::RemoveDevice{"laptop"}},
       refused(Code::Invalid, ADMIN_CANNOT_REMOVE_ITSELF)},
      {"an admin removes itself",
       ada,
       {Request::RemoveUser{"ada@example.com"}},
       refused(Code::Invalid, CANNOT_REMOVE_YOURSELF)},
      {"an admin drops its own role",
       ada,
       {Request::SetUserRole{"ada@example.com", proto::MemberRole::Member}},
       refused(Code::Invalid, CANNOT_DROP_OWN_ADMIN_ROLE)},
      {"a member's reusable key",
       bo_pc,
       {Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member, true, 600,
                               std::nullopt}},
       refused(Code::Forbidden, ONLY_SINGLE_USE_OWN_KEYS)},
      {"no such device",
       ada,
       {Request::RemoveDevice{"nobody"}},
       refused(Code::NotFound, std::string("device nobody not found"))},
      {"no such key",
       ada,
       {Request::RevokeKey{"ffffffffffff"}},
       refused(Code::NotFound, std::string("join key ffffffffffff not found"))},
      {"a short device age",
       ada,
       {Request::ChangeSettings{{.max_device_age_secs = 60}}},
       refused(Code::Invalid, DEVICE_AGE_TOO_SHORT)},
      {"a short retention",
       ada,
       {Request::ChangeSettings{{.keep_activity_days = 1}}},
       refused(Code::Invalid, fmt::format("activity is kept forever, or for {} days to 100 years",
                                          MIN_KEEP_ACTIVITY_DAYS))},
      {"no map",
       ada,
       {Request::ChangeSettings{{.map_size = 0}}},
       refused(Code::Invalid,
               fmt::format("the connection map shows the whole network up to 1 to {} devices",
                           MAX_MAP_SIZE))},
      {"own relays with a device too old for them",
       ada,
       {Request::SetRelays{{fmt::format("http://localhost:{}", plane_->relay_port)}, false, false}},
       refused(
           Code::Invalid,
           std::string("these devices run a Quorvel too old to reach the control plane through the "
                       "network's own relays: old; update them first, or set the relays anyway"))},
      {"the control plane's relay as the network's own",
       ada,
       {Request::SetRelays{{plane_->relay_url}, false, true}},
       refused(
           Code::Invalid,
           fmt::format(
               "{} is one of the control plane's own relays; a network's own relays must be others",
               plane_->relay_url))},
      {"a password for no account",
       ada,
       {Request::EditRunAs{{proto::RunAsEdit::NewPassword{"web"}}}},
       refused(Code::Invalid, std::string("there is no account web"))},
      {"a sign-in without a sign-in ticket",
       stranger_device,
       {Request::Login{no_key, device_info("guess")}},
       refused(Code::InvalidKey, NOT_A_SIGN_IN_TICKET)},
      {"a sign-in to no network",
       stranger_device,
       {Request::LoginBrowser{std::string(mesh::NETWORK_SIGN_IN_KEY_PREFIX) + "ffffffffffffffff",
                              device_info("guess")}},
       refused(Code::InvalidKey, UNKNOWN_NETWORK)},
      {"a sign-in where none is set up",
       stranger_device,
       {Request::Login{std::string(mesh::NETWORK_SIGN_IN_KEY_PREFIX) + network_id("guard"),
                       device_info("guess")}},
       refused(Code::Invalid, std::string("sign-in is not set up for guard; ask for an invite"))},
      {"a code for an address without an account",
       stranger_device,
       {Request::EmailStart{"nobody@example.org", device_info("guess")}},
       refused(Code::Forbidden, std::string("nobody@example.org has no account, and new accounts "
                                            "are not open to everyone yet"))},
      {"a code nobody asked for",
       stranger_device,
       {Request::EmailFinish{"12345678", device_info("guess")}},
       refused(Code::InvalidKey, CODE_NO_LONGER_WORKS)},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // An EXPECT, so a wrong answer in one row doesn't keep the others from being checked. The
    // request is copied out of the table because the row is const.
    EXPECT_EQ(refusal_in(ask(*refusal.by, refusal.request)), refusal.want);
  }

  // A wrong code while the right one still works.
  const std::string code = emailed_code(*stranger_device, "bo@example.com");
  ASSERT_FALSE(code.empty());
  // Guarantees a code of the same length that differs from the real one. Should "00000000" itself
  // have been sent, "11111111" is tried instead.
  const std::string wrong = code == "00000000" ? "11111111" : "00000000";
  EXPECT_EQ(
      refusal_in(ask(*stranger_device, Request{Request::EmailFinish{wrong, device_info("guess")}})),
      refused(Code::WrongCode, NOT_THE_CODE));

  // Sign-in settings whose provider does not answer are refused before anything is kept; the
  // text ends with the transfer's own failure.
  proto::SsoSettings silent;
  // A port on this machine that was found free, so no provider is expected to answer there and the
  // test needs no outside network.
  silent.issuer = fmt::format("https://127.0.0.1:{}", transport::testing::free_port());
  silent.client_id = "quorvel";
  const proto::ControlError unanswered =
      refusal_in(ask(*ada, Request{Request::SetSso{std::move(silent)}}));
  EXPECT_EQ(unanswered.code, Code::Invalid);
  // The text is a format whose placeholder takes the transfer's failure, which varies, so it is
  // compared up to the first "{}". Without a placeholder find() gives npos and the whole text
  // would be compared.
  const std::string_view opening =
      PROVIDER_DOES_NOT_ANSWER.substr(0, PROVIDER_DOES_NOT_ANSWER.find("{}"));
  EXPECT_TRUE(unanswered.message.starts_with(opening)) << unanswered.message;
  const Reply sso = ask(*ada, Request{Request::Sso{}});
  ASSERT_TRUE(std::holds_alternative<Reply::Sso>(sso.value)) << describe(sso);
  // The settings read back equal those of a network where nothing was set up, so the refused
  // issuer and client id were not kept.
  EXPECT_EQ(sso, (Reply{Reply::Sso{}}));

  // A request of another version of the protocol.
  proto::ControlRequestEnvelope older{3, Request{Request::Whoami{}}};
  // The envelope is sent as it stands, because its version is the point here: 3 where the service
  // speaks 4. The request still gets an ordinary reply with a refusal in it, not a failed
  // transfer.
  auto answered = run(ada->ask(std::move(older)));
  ASSERT_TRUE(answered) << answered.error().chain_text();
  EXPECT_EQ(refusal_in(*answered), refused(Code::UnsupportedVersion,
                                           std::string("control plane speaks version 4, got 3")));

  // A stranger's watch is refused as not enrolled.
  const proto::DeviceInfo guess = device_info("guess");
  auto watch = run(stranger_device->watch(guess));
  // Opening the watch succeeds even for a stranger; the refusal arrives as its first event. Code
  // that opens a watch therefore can't take a successful start for an admission.
  ASSERT_TRUE(watch) << watch.error().chain_text();
  auto event = run(watch->next());
  ASSERT_TRUE(event) << event.error().chain_text();
  EXPECT_EQ(event->value,
            (Event{Event::Refused{refused(Code::NotEnrolled, NOT_ENROLLED_TEXT)}}).value);

  // A stranger that keeps guessing keys runs out of tries.
  std::optional<proto::ControlError> last;
  // The guesses and codes sent earlier may count too, so the test doesn't fix at which turn the
  // limit is reached: it keeps the last of the 11 answers and leaves the others unchecked.
  for (int guessed = 0; guessed < 11; ++guessed) {
    last = refusal_in(ask(*stranger_device, Request{Request::Join{no_key, guess}}));
  }
  EXPECT_EQ(last, refused(Code::Busy, proto::TOO_MANY_REQUESTS));
  // Typed codes draw on the same tries.
  EXPECT_EQ(refusal_in(ask(*stranger_device, Request{Request::EmailFinish{code, guess}})),
            refused(Code::Busy, proto::TOO_MANY_REQUESTS));
}

} // namespace
} // namespace quorvel::control::e2e
