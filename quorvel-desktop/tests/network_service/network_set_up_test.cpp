/*
 * Runs set_up_private_network against three scripted partners: the service on its pipe, the update
 * helper on another pipe, and a function in place of the elevated install. The fixture's tests
 * script these, call set_up(), then check its result and what the partners recorded in asked_, the
 * helper's requests and the launches. The set-up and both pipe servers share io_, and a manual
 * clock moves only while something waits on it, so time limits run out without real waiting. A
 * partner has to be started before set_up() or from its on_pause, because set_up() runs io_ until
 * nothing is left and closes the listener at its end.
 */
#include "network_service_pipe_fixture.h"

#include "quorvel/desktop/network_service/network_set_up.h"

#include "quorvel/mesh/rules/ticket_text.h"
#include "quorvel/mesh/testing/helper_server_double.h"

#include "quorvel/ip/pipes/pipes.h"

#include "quorvel/sys/thread_name.h"

#include "quorvel/base/clock.h"

#include <boost/asio/post.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Setting up the network service and switching its private network, against a service and an
// update helper that the test scripts and a stand-in for the elevated install.
namespace quorvel::desktop {
namespace network_set_up_test {

using namespace service_pipe;
namespace fs = std::filesystem;
using mesh::testing::HelperStep;
using Answer = proto::HelperAnswer;

const fs::path NET_PROGRAM = "/opt/quorvel/bin/quorvel_net";

// One step in which the helper gives `answer`. The fields left empty belong to other kinds of
// step; the last one, for instance, holds the bytes of a Raw step.
HelperStep helper_answers(Answer answer) {
  return {HelperStep::Kind::Answer, {}, std::move(answer), {}};
}

// What the stand-in for pkexec was asked, and how it answers.
struct Launches {
  // Needed because the install is asked for on a thread of its own, while the test reads the calls
  // from another.
  std::mutex mu;
  // The program, the account and the name of the thread it ran on, per call.
  std::vector<std::vector<std::string>> calls;
  // Exit code 0 stands for an install that worked. A test may put in a function that returns
  // another code, returns an error or throws.
  std::function<base::Result<int>()> answer = [] {
    return base::Result<int>(0);
  };
};

// Takes the status back out of the frame that status_of builds, so that a test can set more of its
// fields before serving it. std::get throws if the frame holds anything but a status reply.
ip::ServiceStatus status_in_network(std::optional<crypto::EndpointId> control) {
  return std::get<ip::ServiceStatus>(std::get<Reply>(status_of(control)).value);
}

// Adds the helper, the manual clock and the recorded launches to the pipe fixture. These members
// are destroyed before those of the base class, so the helper is gone before the io_ whose
// executor it was given.
class NetworkSetUp : public NetworkServicePipeTest {
protected:
  // Binds the helper's pipe below the same folders that place() gives the set-up, which is how the
  // two meet. A failed ASSERT_TRUE leaves only this function, not the test that called it.
  void start_helper(std::vector<HelperStep> script) {
    auto helper = mesh::testing::HelperServerDouble::start(
        io_.get_executor(), sys::pipe_path(ip::HELPER_PIPE, place().folders), std::move(script));
    ASSERT_TRUE(helper) << helper.error().chain_text();
    helper_.emplace(std::move(*helper));
  }

  NetworkSetUpPlace set_up_place() {
    NetworkSetUpPlace set_up;
    set_up.service = place();
    // The service's limits and the pauses between asks must run on clock_, the clock that set_up()
    // advances; place() alone does not set it.
    set_up.service.clock = &clock_;
    set_up.unit_files = {unit_folder_ / "com.quorvel.network.plist",
                         unit_folder_ / "quorvel-network.service"};
    // This value comes back in the helper's SetUpNetwork request, in the recorded launches and in
    // the `--owner 1000` of a failure text.
    set_up.account = "1000";
    // Holds its own share of the launches, so a call stays valid even after a test has put a new
    // object into launches_.
    set_up.elevate = [launches = launches_](const fs::path& program, const std::string& account) {
      std::function<base::Result<int>()> answer;
      {
        std::lock_guard lock(launches->mu);
        launches->calls.push_back({program.string(), account, sys::current_thread_name()});
        // Copied under the lock but called after it is released, so an answer that blocks or
        // throws does so without holding the mutex.
        answer = launches->answer;
      }
      return answer();
    };
    return set_up;
  }

  // Runs the set-up while advancing the clock by half a second whenever something waits on it;
  // `on_pause` hears the count of pauses so far. The service and the helper stop at its end.
  base::Result<void> set_up(
      NetworkSetUpMode mode, std::optional<TurnOnSession> session,
      const std::function<void(int)>& on_pause = [](int) {}) {
    // run_pausing moves the clock by one pause per wait, so a limit is reached after as many steps
    // as it has pauses.
    return run_pausing(set_up_private_network(std::move(mode), std::move(session), set_up_place()),
                       clock_, STARTING_SERVICE_PAUSE, on_pause, [&] {
                         // io_.run() returns only when no work is left, and the helper was started
                         // on the same io_. The listener is closed by run_pausing itself.
                         if (helper_) {
                           helper_->stop();
                         }
                       });
  }

  std::size_t launch_count() {
    std::lock_guard lock(launches_->mu);
    return launches_->calls.size();
  }

  base::ManualClock clock_;
  // Not created here, so no unit file exists until a test makes the folder and writes one.
  fs::path unit_folder_ = folder_.path() / "units";
  std::shared_ptr<Launches> launches_ = std::make_shared<Launches>();
  std::optional<mesh::testing::HelperServerDouble> helper_;
};

// No case serves the service's pipe, so every question for its status finds nobody. That is why
// even a helper that reports Done ends in a failure here: the service it set up never starts.
TEST_F(NetworkSetUp, EachWayThatSettingUpFailsEndsWithItsOwnText) {
  // Shared by exit codes 126 and 127: declining and dismissing the prompt end in the same text.
  const std::string no_permission(NO_PERMISSION_NOTHING_CHANGED);
  struct Case {
    const char* name;
    NetworkSetUpMode mode;
    // None: no helper serves its pipe.
    std::optional<HelperStep> helper;
    // What the elevated install gives. Cases with 0 launches still fill it with a success, so an
    // install started by mistake would show in the count.
    std::function<base::Result<int>()> launched;
    std::string failure;
    std::size_t launches;
  };
  const auto exits_with = [](int code) {
    return [code] {
      return base::Result<int>(code);
    };
  };
  // The mode decides who is asked. SkipSetUp asks nobody, HelperOnly asks the helper and never
  // launches, and HelperOrElevate launches once when the helper is absent or refuses. With
  // HelperOnly an unreadable answer counts like an absent helper, while a refusal keeps the
  // helper's own words. The exception's "lost" does not reach the person; the text says "channel
  // closed" instead.
  const Case cases[] = {
      {"no set-up, the service stopped", SkipSetUp{}, helper_answers(Answer{Answer::Done{}}),
       exits_with(0), "The network service does not run.", 0},
      {"no helper, the person declines", HelperOrElevate{NET_PROGRAM}, std::nullopt,
       exits_with(126), no_permission, 1},
      {"the helper refuses, the prompt is dismissed", HelperOrElevate{NET_PROGRAM},
       mesh::testing::helper_refuses("the private network was not set up"), exits_with(127),
       no_permission, 1},
      {"no pkexec", HelperOrElevate{NET_PROGRAM}, std::nullopt,
       [] { return base::Result<int>(base::Error("No such file", base::ErrorKind::NotFound)); },
       "This computer cannot ask for administrator rights: pkexec is not installed.", 1},
      {"the install fails", HelperOrElevate{NET_PROGRAM}, std::nullopt, exits_with(1),
       "The network service could not be set up. To see why, run `sudo quorvel_net install "
       "--owner 1000` in a terminal.",
       1},
      {"the elevation thread ends without an outcome", HelperOrElevate{NET_PROGRAM}, std::nullopt,
       []() -> base::Result<int> { throw std::runtime_error("lost"); },
       "asking for your permission: channel closed", 1},
      {"the helper only, none there", HelperOnly{}, std::nullopt, exits_with(0),
       "Turn it on here to set it up.", 0},
      {"the helper only, its answer too long to read", HelperOnly{},
       HelperStep{HelperStep::Kind::Raw, {}, {}, {0x00, 0x01, 0x00, 0x00, 0x02}}, exits_with(0),
       "Turn it on here to set it up.", 0},
      {"the helper only, it refuses", HelperOnly{},
       mesh::testing::helper_refuses("an update is being installed"), exits_with(0),
       "an update is being installed", 0},
      {"the helper only, it asks for a proof", HelperOnly{},
       helper_answers(Answer{Answer::ProveIdentity{3}}), exits_with(0),
       "the helper answers something else", 0},
      {"the helper only, it never finishes", HelperOnly{},
       HelperStep{HelperStep::Kind::Silent, {}, {}, {}}, exits_with(0),
       "the helper does not finish: deadline has elapsed", 0},
      {"the helper only, the service it set up never starts", HelperOnly{},
       helper_answers(Answer{Answer::Done{}}), exits_with(0),
       "The network service was set up, but does not start.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case starts the launch count at zero.
    launches_ = std::make_shared<Launches>();
    launches_->answer = c.launched;
    // The old helper has to go before start_helper binds the same path again; without this, a case
    // with no helper would also find the one before it.
    helper_.reset();
    if (c.helper) {
      start_helper({*c.helper});
    }
    base::Result<void> done = set_up(c.mode, std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain_text(), c.failure);
    EXPECT_EQ(launch_count(), c.launches);
    if (helper_) {
      // The set-up without it never asks the helper.
      const bool asked = !std::holds_alternative<SkipSetUp>(c.mode);
      // A fatal check, because the next one reads requests()[0]. Exactly one request means that a
      // refused or silent helper is not asked twice.
      ASSERT_EQ(helper_->requests().size(), asked ? 1u : 0u);
      if (asked) {
        EXPECT_EQ(helper_->requests()[0],
                  proto::HelperRequest{proto::HelperRequest::SetUpNetwork{"1000"}});
      }
    }
  }
}

// Three runs in a row that share one unit file: the helper does the work, then the elevated
// install, then nobody because the service starts by itself.
TEST_F(NetworkSetUp, AServiceSetUpByTheHelperOrWithPermissionIsThenTurnedOn) {
  ip::ServiceStatus working = status_in_network(CONTROL);
  working.on = true;
  working.running = true;
  // The ticket function is null, since a service that is on and running in the same network needs
  // no ticket and is only turned on.
  const TurnOnSession session{CONTROL, "ada@example.com", proto::MemberRole::Member, nullptr};
  const auto serve_working = [&] {
    serve([&](const Request&) { return ip::LocalItem<Reply>(Reply{working}); });
  };

  // The helper's Done, though the service answered at once: a unit file and a service that
  // runs are set up all the same.
  fs::create_directories(unit_folder_);
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // set-up looks. It stays there for the two later runs.
  std::ofstream(unit_folder_ / "quorvel-network.service") << "[Unit]\n";
  start_helper({helper_answers(Answer{Answer::Done{}})});
  serve_working();
  base::Result<void> by_helper = set_up(HelperOnly{}, session);
  EXPECT_TRUE(by_helper) << by_helper.error().chain_text();
  EXPECT_EQ(helper_->requests().size(), 1u);
  // Turning on comes last, after the status has been asked for again.
  EXPECT_EQ(asked_, (std::vector<Request>{Request{Request::Status{}}, Request{Request::Status{}},
                                          Request{Request::Status{}}, Request{Request::On{}}}));

  // No helper: the install runs on the thread "elevate" for this person.
  helper_.reset();
  asked_.clear();
  serve_working();
  base::Result<void> elevated = set_up(HelperOrElevate{NET_PROGRAM}, session);
  EXPECT_TRUE(elevated) << elevated.error().chain_text();
  // The exact list also shows that the helper-only run before it launched nothing, since launches_
  // was not renewed in between.
  EXPECT_EQ(launches_->calls,
            (std::vector<std::vector<std::string>>{{NET_PROGRAM.string(), "1000", "elevate"}}));

  // A service of a unit file there that starts within its further asks is not set up again:
  // with no helper, the helper-only set-up would fail.
  asked_.clear();
  // The unit file is still there, but the listener of the last run is closed, so the first asks
  // find no service.
  base::Result<void> started = set_up(HelperOnly{}, session, [&](int pauses) {
    // Equality and not "at least", so that the pipe is bound once and not again at each later
    // pause.
    if (pauses == 2) {
      serve_working();
    }
  });
  EXPECT_TRUE(started) << started.error().chain_text();
  // Only questions that reached a service are recorded, so the asks before the second pause are
  // missing here.
  EXPECT_EQ(asked_, (std::vector<Request>{Request{Request::Status{}}, Request{Request::Status{}},
                                          Request{Request::On{}}}));
}

// A ticket is needed unless the service is in this network and is either running or turned off.
// For example, on = true with running = false joins again, while on = false with running = false
// is just turned on.
TEST_F(NetworkSetUp, AServiceOfNoOtherNetworkIsTurnedOnAndAnyOtherGetsAFreshTicket) {
  ip::ServiceStatus own = status_in_network(CONTROL);
  own.on = true;
  own.running = true;
  own.own_ipv4 = base::Ipv4Address{{100, 64, 0, 3}};
  // Each status is a copy of the one before with one flag changed, so the network and address stay
  // equal and the flag alone decides.
  ip::ServiceStatus cut_off = own;
  cut_off.running = false;
  ip::ServiceStatus off_without_link = cut_off;
  off_without_link.on = false;
  const struct {
    const char* name;
    ip::ServiceStatus status;
    bool join;
  } cases[] = {
      {"its own network, the control plane answers", own, false},
      {"its own network, off", off_without_link, false},
      {"its own network on, its control plane gone", cut_off, true},
      {"another network", status_in_network(OTHER_CONTROL), true},
      {"no network", status_in_network(std::nullopt), true},
  };
  const proto::JoinTicket made{CONTROL, {}, {}, "qvk-abcdefghijklmnopqrstuvwx", std::nullopt};
  // The Join request must carry the text of the very ticket that the invite function hands out.
  const std::string ticket_text = mesh::encode_join_ticket(made).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the decision by itself first, then the whole set-up that rests on it.
    EXPECT_EQ(needs_join(c.status, CONTROL.to_string()), c.join);
    asked_.clear();
    std::vector<std::pair<mesh::InviteRequest, std::chrono::milliseconds>> invites;
    const TurnOnSession session{CONTROL, "ada@example.com", proto::MemberRole::Admin,
                                [&](mesh::InviteRequest request, std::chrono::milliseconds limit)
                                    -> asio::awaitable<base::Result<mesh::IssuedTicket>> {
                                  invites.emplace_back(std::move(request), limit);
                                  co_return mesh::IssuedTicket{made, std::nullopt};
                                }};
    serve([&](const Request&) { return ip::LocalItem<Reply>(Reply{c.status}); });
    base::Result<void> done = set_up(SkipSetUp{}, session);
    EXPECT_TRUE(done) << done.error().chain_text();
    const Request last = c.join ? Request{Request::Join{ticket_text}} : Request{Request::On{}};
    EXPECT_EQ(asked_, (std::vector<Request>{Request{Request::Status{}}, last}));
    // Fatal, because invites[0] is read below. Turning on must not make a ticket at all.
    ASSERT_EQ(invites.size(), c.join ? 1u : 0u);
    if (c.join) {
      const mesh::InviteRequest& invite = invites[0].first;
      // The ticket is for the session's person, keeps that person's role, works once and is valid
      // for 600 seconds, ten minutes. The request for it may take 20 seconds.
      EXPECT_EQ(invite.owner, std::optional<std::string>("ada@example.com"));
      EXPECT_EQ(invite.kind, proto::DeviceKind::Client);
      EXPECT_EQ(invite.role, proto::MemberRole::Admin);
      EXPECT_FALSE(invite.reusable);
      EXPECT_EQ(invite.validity_secs, 600u);
      EXPECT_EQ(invites[0].second, std::chrono::milliseconds(20'000));
    }
  }

  // No ticket: a device of nobody that is no admin's, and a refused invitation.
  const struct {
    const char* name;
    std::optional<std::string> person;
    proto::MemberRole role;
    std::string failure;
  } refused[] = {
      {"a member's device of nobody", std::nullopt, proto::MemberRole::Member,
       "this device belongs to nobody, so it cannot add another one to the network. Ask an admin "
       "for a ticket (`qv key create`), and use it here with `qv network on --ticket <ticket>`"},
      {"the rules refuse", "ada@example.com", proto::MemberRole::Member,
       "getting a ticket for the network service: others keep changing the rules; try again in a "
       "moment"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    const TurnOnSession session{
        CONTROL, c.person, c.role,
        [](mesh::InviteRequest,
           std::chrono::milliseconds) -> asio::awaitable<base::Result<mesh::IssuedTicket>> {
          // Fits the second case only: its text appears there behind "getting a ticket for the
          // network service". The first case fails with a text of its own.
          co_return base::Error(std::string(mesh::OTHERS_KEEP_CHANGING_RULES));
        }};
    // A service in another network forces the way that needs a ticket.
    serve([](const Request&) { return status_of(OTHER_CONTROL); });
    base::Result<void> done = set_up(SkipSetUp{}, session);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain_text(), c.failure);
    // After a failed ticket neither Join nor On is sent, so the service keeps the network it has.
    EXPECT_EQ(asked_, std::vector<Request>{Request{Request::Status{}}});
  }
}

// With no person to own the new device, the admin's role is not passed on: the session says Admin,
// the invitation asks for Member. With a person, as in the test above, Admin stays Admin.
TEST_F(NetworkSetUp, AnAdminsDeviceOfNobodyAddsTheServiceAsAMembersDeviceOfNobody) {
  const proto::JoinTicket made{CONTROL, {}, {}, "qvk-abcdefghijklmnopqrstuvwx", std::nullopt};
  std::vector<mesh::InviteRequest> invites;
  const TurnOnSession session{CONTROL, std::nullopt, proto::MemberRole::Admin,
                              [&](mesh::InviteRequest request, std::chrono::milliseconds)
                                  -> asio::awaitable<base::Result<mesh::IssuedTicket>> {
                                invites.push_back(std::move(request));
                                co_return mesh::IssuedTicket{made, std::nullopt};
                              }};
  serve([](const Request&) { return status_of(OTHER_CONTROL); });
  base::Result<void> done = set_up(SkipSetUp{}, session);
  ASSERT_TRUE(done) << done.error().chain_text();
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0].owner, std::nullopt);
  EXPECT_EQ(invites[0].role, proto::MemberRole::Member);
}

// The last argument tells whether the app runs as root; it only drops the leading pkexec, and the
// other words stay the same. No process is started.
TEST(ElevatedInstallCommand, AsksThroughPkexecUnlessTheAppRunsAsRoot) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(elevated_install_command("/opt/quorvel/quorvel_net", "1000", false),
            (Words{"pkexec", "/opt/quorvel/quorvel_net", "install", "--owner", "1000"}));
  EXPECT_EQ(elevated_install_command("/opt/quorvel/quorvel_net", "1000", true),
            (Words{"/opt/quorvel/quorvel_net", "install", "--owner", "1000"}));
}

} // namespace network_set_up_test
} // namespace quorvel::desktop
