// What the network settings client shows against a running `quorvel_control run`: the
// network's DNS settings as an admin's device reads and changes them, first where the control
// plane keeps them, then, once the device has turned signed rules on, where its signed rules
// do; and the activity pages a console website reads over its session.

#include "console_entry.h"
#include "mesh_devices_fixture.h"

#include "quorvel/mesh/dns/client/dns_client.h"
#include "quorvel/mesh/dns/dns_change.h"
#include "quorvel/mesh/dns/dns_text.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"
#include "quorvel/mesh/website/console_session.h"

#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/exchange.h"

#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

using DnsClientTest = MeshDevicesTest;

proto::DnsServer dns_server_of(std::string_view text) {
  return mesh::parse_dns_server_list(text).value();
}

proto::DnsSettings settings_with_server(proto::DnsSettings settings, std::string_view text) {
  return mesh::apply_dns_change(std::move(settings),
                                {mesh::DnsChange::AddServer{dns_server_of(text), std::nullopt}},
                                base::unix_time_ms())
      .value();
}

// The resolver of this computer in the test: it knows one host.
mesh::HostLookup resolver_knowing_one_host() {
  return [](std::string host) -> asio::awaitable<base::Result<std::vector<proto::IpAddress>>> {
    if (host != "dns.example.net") {
      co_return base::Error("no such host", base::ErrorKind::NotFound);
    }
    co_return std::vector<proto::IpAddress>{*proto::IpAddress::parse("192.0.2.53")};
  };
}

TEST_F(DnsClientTest, AnAdminsDeviceReadsAndChangesTheSettingsBeforeAndAfterTheRulesAreSigned) {
  MeshDevice* ada =
      join_device(command({"network", "create", "named", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);

  // Without signed rules: the control plane's settings and its count of changes.
  auto plain = run(mesh::read_dns_state(ada->asker(), 20s));
  ASSERT_TRUE(plain) << plain.error().chain_text();
  EXPECT_TRUE(plain->settings.servers.empty());
  auto changed = run(mesh::submit_dns_settings(
      ada->asker(), 20s, settings_with_server(plain->settings, "9.9.9.9"), plain->revision));
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_NE(changed->revision, plain->revision);
  EXPECT_EQ(changed->settings.servers, std::vector<proto::DnsServer>{dns_server_of("9.9.9.9")});
  auto read_again = run(mesh::read_dns_state(ada->asker(), 20s));
  ASSERT_TRUE(read_again) << read_again.error().chain_text();
  EXPECT_EQ(*read_again, *changed);
  // Nothing about signed rules was taken in on the way.
  EXPECT_FALSE(ada->keeper->state()->holds_anything());

  // A change made on the settings read before the last one.
  auto stale = run(mesh::submit_dns_settings(
      ada->asker(), 20s, settings_with_server(plain->settings, "1.1.1.1"), plain->revision));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "somebody else changed the DNS settings in the meantime; look at them and try again");
  EXPECT_EQ(run(mesh::read_dns_state(ada->asker(), 20s)).value(), *changed);

  // The first signed version carries the settings over; from then on they are the rules'.
  auto on = run(mesh::turn_on_signed_rules(ada->asker(), 20s, std::nullopt));
  ASSERT_TRUE(on) << on.error().chain_text();
  auto in_rules = run(mesh::read_dns_state(ada->asker(), 20s));
  ASSERT_TRUE(in_rules) << in_rules.error().chain_text();
  EXPECT_EQ(in_rules->settings.servers, changed->settings.servers);
  const std::uint64_t first_version = ada->newest();

  auto signed_change = run(mesh::submit_dns_settings(
      ada->asker(), 20s, settings_with_server(in_rules->settings, "1.1.1.1"), in_rules->revision));
  ASSERT_TRUE(signed_change) << signed_change.error().chain_text();
  EXPECT_EQ(signed_change->settings.servers,
            (std::vector<proto::DnsServer>{dns_server_of("9.9.9.9"), dns_server_of("1.1.1.1")}));
  EXPECT_NE(signed_change->revision, in_rules->revision);
  // A version of its own, signed by this device and taken by the control plane.
  EXPECT_EQ(ada->newest(), first_version + 1);
  EXPECT_EQ(ada->keeper->known()->newest().by, ada->id());
  auto from_plane = run(mesh::sync_rules_with_control(ada->asker(), 20s));
  ASSERT_TRUE(from_plane) << from_plane.error().chain_text();
  EXPECT_EQ((*from_plane)->newest_number(), first_version + 1);
  EXPECT_EQ(run(mesh::read_dns_state(ada->asker(), 20s)).value(), *signed_change);

  auto stale_signed = run(mesh::submit_dns_settings(
      ada->asker(), 20s, settings_with_server(in_rules->settings, "8.8.8.8"), in_rules->revision));
  ASSERT_FALSE(stale_signed);
  EXPECT_EQ(stale_signed.error().message(),
            "somebody else changed the DNS settings in the meantime; look at them and try again");
  EXPECT_EQ(ada->newest(), first_version + 1);

  // A server typed by name: this computer's resolver completes its address.
  auto added = run(mesh::add_dns_server_from_text("tls://dns.example.net", std::nullopt,
                                                  ada->asker(), resolver_knowing_one_host()));
  ASSERT_TRUE(added) << added.error().chain_text();
  EXPECT_EQ(added->settings.servers,
            (std::vector<proto::DnsServer>{dns_server_of("9.9.9.9"), dns_server_of("1.1.1.1"),
                                           dns_server_of("tls://dns.example.net@192.0.2.53")}));
  EXPECT_EQ(ada->newest(), first_version + 2);
  EXPECT_EQ(run(mesh::read_dns_state(ada->asker(), 20s)).value(), *added);

  // A name this computer does not find adds nothing.
  auto unknown = run(mesh::add_dns_server_from_text("dns.nowhere.example", std::nullopt,
                                                    ada->asker(), resolver_knowing_one_host()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "this computer does not find dns.nowhere.example: no such host");
  EXPECT_EQ(ada->newest(), first_version + 2);
}

TEST_F(DnsClientTest, AChangeByAnotherAdminsDeviceMakesTheSignedSettingsReadBeforeItStale) {
  MeshDevice* laptop =
      join_device(command({"network", "create", "shared", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(laptop, nullptr);
  // Ada's desk: a client device of hers with a member's role, which signs once a version of
  // the laptop records its post-quantum key.
  auto desk_key = run(mesh::request_once(
      *laptop->node, laptop->control, 20s,
      Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member, false,
                                     600, "ada@example.com"}}));
  ASSERT_TRUE(desk_key && std::holds_alternative<Reply::JoinKey>(desk_key->value));
  MeshDevice* desk =
      join_device(std::get<Reply::JoinKey>(desk_key->value).ticket.value(), device_info("desk"));
  ASSERT_NE(desk, nullptr);
  ASSERT_TRUE(run(mesh::turn_on_signed_rules(laptop->asker(), 20s, std::nullopt)));
  ASSERT_TRUE(run(mesh::sync_rules_with_control(desk->asker(), 20s)));

  auto read = run(mesh::read_dns_state(laptop->asker(), 20s));
  ASSERT_TRUE(read) << read.error().chain_text();
  auto by_laptop = run(mesh::submit_dns_settings(
      laptop->asker(), 20s, settings_with_server(read->settings, "9.9.9.9"), read->revision));
  ASSERT_TRUE(by_laptop) << by_laptop.error().chain_text();

  // The desk changes the settings after the laptop read them; the laptop's keeper has not
  // seen that version when it hands in its own change.
  auto desk_read = run(mesh::read_dns_state(desk->asker(), 20s));
  ASSERT_TRUE(desk_read) << desk_read.error().chain_text();
  EXPECT_EQ(*desk_read, *by_laptop);
  auto by_desk = run(mesh::submit_dns_settings(desk->asker(), 20s,
                                               settings_with_server(desk_read->settings, "1.1.1.1"),
                                               desk_read->revision));
  ASSERT_TRUE(by_desk) << by_desk.error().chain_text();
  const std::uint64_t desks_version = desk->newest();
  EXPECT_EQ(desk->keeper->known()->newest().by, desk->id());
  EXPECT_LT(laptop->newest(), desks_version);

  auto stale = run(mesh::submit_dns_settings(laptop->asker(), 20s,
                                             settings_with_server(by_laptop->settings, "8.8.8.8"),
                                             by_laptop->revision));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "somebody else changed the DNS settings in the meantime; look at them and try again");
  // Nothing of the laptop's went in; reading again shows the desk's change.
  auto fresh = run(mesh::read_dns_state(laptop->asker(), 20s));
  ASSERT_TRUE(fresh) << fresh.error().chain_text();
  EXPECT_EQ(*fresh, *by_desk);
  EXPECT_EQ(laptop->newest(), desks_version);
}

using ActivityPagesTest = MembersTest;

TEST_F(ActivityPagesTest, AWebsiteReadsTwoPagesOverOneConsoleSession) {
  const std::optional<std::string> ticket =
      command({"network", "create", "pages", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  Member* admin = joined(*ticket, "laptop");
  ASSERT_NE(admin, nullptr);
  ASSERT_NE(joined(command({"key", "create", "pages", "--agent"}).value(), "nas"), nullptr);
  Member* website = new_member(mesh::decode_join_ticket(*ticket).value());
  ASSERT_NE(website, nullptr);
  ASSERT_TRUE(command(
      {"console", "set", "https://console.example", website->node.endpoint.id().to_string()}));

  // The app registers the link and the website enters, each on a console connection of its own.
  const auto console_of = [&](Member& member) -> std::optional<transport::Connection> {
    auto connected = run(mesh::connect_control_before(
        member.node, member.control, proto::CONSOLE_PROTOCOL,
        mesh::control_deadline(base::SystemClock::instance(), Member::LIMIT)));
    if (!connected || !*connected) {
      return std::nullopt;
    }
    return std::move(**connected);
  };
  std::optional<transport::Connection> app = console_of(*admin);
  std::optional<transport::Connection> site = console_of(*website);
  ASSERT_TRUE(app && site);
  const auto asking = [&](transport::Connection& connection) -> ConsoleAsk {
    return [&](proto::ConsoleRequest request) -> std::optional<proto::ConsoleReply> {
      auto reply =
          run(proto::request_control_answer<proto::ConsoleReply>(connection, std::move(request)));
      if (!reply) {
        return std::nullopt;
      }
      return std::move(*reply);
    };
  };
  const std::optional<proto::ConsoleKey> entered =
      enter_console(asking(*app), asking(*site), "198.51.100.4");
  ASSERT_TRUE(entered);

  mesh::ConsoleSession session =
      mesh::ConsoleSession::start(website->node, website->control, *entered, false, Member::LIMIT);
  const proto::AuditQuery first_query{.oldest_first = true, .limit = 2};
  auto first = run(mesh::read_activity_page(session, first_query));
  ASSERT_TRUE(first) << first.error().chain_text();
  ASSERT_EQ(first->entries.size(), 2u);
  ASSERT_TRUE(first->next);
  ASSERT_TRUE(session.link && session.link->connection);
  const transport::Connection used = *session.link->connection;

  const proto::AuditQuery second_query{.after = first->next, .oldest_first = true, .limit = 2};
  auto second = run(mesh::read_activity_page(session, second_query));
  ASSERT_TRUE(second) << second.error().chain_text();
  ASSERT_FALSE(second->entries.empty());
  EXPECT_GT(second->entries.front().id, first->entries.back().id);
  // On the connection of the first page, which stays open for the next.
  ASSERT_TRUE(session.link->connection);
  EXPECT_EQ(*session.link->connection, used);
  EXPECT_FALSE(used.close_reason());

  // The same records as the admin's device reads on the control protocol.
  auto own_first = run(mesh::read_activity_page(admin->target(), first_query));
  ASSERT_TRUE(own_first) << own_first.error().chain_text();
  EXPECT_EQ(own_first->entries, first->entries);
  auto own_second = run(mesh::read_activity_page(admin->target(), second_query));
  ASSERT_TRUE(own_second) << own_second.error().chain_text();
  ASSERT_GE(own_second->entries.size(), second->entries.size());
  EXPECT_EQ(own_second->entries.front(), second->entries.front());

  // Once the website leaves, its session reads nothing more.
  ASSERT_TRUE(asking(*site)({proto::ConsoleRequest::Leave{*entered}}));
  auto after_leaving = run(mesh::read_activity_page(session, first_query));
  ASSERT_FALSE(after_leaving);
  EXPECT_EQ(after_leaving.error().message(), "the console is locked");
}

} // namespace
} // namespace quorvel::control::e2e
